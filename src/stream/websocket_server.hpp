#pragma once
// The streaming server: runs on the main thread's single-threaded io_context. Every connection
// starts with one HTTP request. A WebSocket upgrade gets a handler that reads its messages and a
// frame sender that streams the latest frame to it; any other request is answered over HTTP
// (http_responder.hpp). Both are screened first (request_guard.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "stream/frame_pacing.hpp"
#include "stream/server_context.hpp"

namespace boost::beast {

// A WebSocket's closing handshake ends with the TCP connection under the read buffer.
template <typename TeardownHandler>
void async_teardown(role_type role, buffered_read_stream<tcp_stream, flat_buffer>& stream,
                    TeardownHandler&& handler) {
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}
inline void teardown(role_type role, buffered_read_stream<tcp_stream, flat_buffer>& stream,
                     system::error_code& error) {
    teardown(role, stream.next_layer(), error);
}

} // namespace boost::beast

namespace kelvaro {

// The connection under a WebSocket starts with what was read past the upgrade request: a client
// may send its first message in the same packet.
using UpgradedStream =
    boost::beast::buffered_read_stream<boost::beast::tcp_stream, boost::beast::flat_buffer>;
using WebSocket = boost::beast::websocket::stream<UpgradedStream>;

inline constexpr std::uint32_t max_request_header = 16 * 1024; // larger ones are answered 431
inline constexpr std::chrono::seconds request_deadline{30};    // to send a whole request header

// What one client may make the network thread do. Client messages are small JSON objects, a few
// hundred bytes; a connection that sends more than its budget is read from more slowly, so that
// it cannot take the thread from the frame senders.
inline constexpr std::size_t max_incoming_message = 64 * 1024; // larger ones close with 1009
inline constexpr double input_bytes_per_second = 256 * 1024;
inline constexpr double input_messages_per_second = 240;
inline constexpr double error_lines_per_second = 5; // the rest are counted, not printed

// What the kernel may hold of a client's frames: a couple of frames, so that a slow client gets
// fewer frames, never old ones. The low-water mark keeps unsent bytes below it before a send is
// taken, so that a send finishes when the frame is on its way rather than queued.
inline constexpr int send_buffer_bytes = 64 * 1024;
inline constexpr int unsent_low_water_bytes = 16 * 1024;

// Prints the start-up line, listens on the loopback host at the settings' port and serves until
// the listener closes, which nothing in the program does. Throws when it cannot listen (the port
// is taken, say). With port 0 the system picks a free port, and the line names it.
boost::asio::awaitable<void> main_server(const Settings& settings);

// Serves one accepted connection: its requests are read and answered one after another until one
// ends it, or becomes a WebSocket or an MJPEG stream. The listener runs one per connection; the
// HTTP fuzz target drives it directly.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, ServerContext& server);

// Serves one accepted, handshaken connection until it closes; `pause` is the frame sender's.
boost::asio::awaitable<void> websocket_handler(std::shared_ptr<WebSocket> connection,
                                               std::chrono::nanoseconds pause);

// Sends the latest frame, waits for the send, pauses, and again; ends at the first failed send.
boost::asio::awaitable<void> send_frames(std::shared_ptr<WebSocket> connection,
                                         std::chrono::nanoseconds pause);

} // namespace kelvaro
