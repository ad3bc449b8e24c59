#pragma once
// The streaming server: runs on the main thread's single-threaded io_context. Every connection
// starts with one HTTP request. A WebSocket upgrade gets a handler that reads its messages and a
// frame sender that streams the latest frame to it; any other request is answered over HTTP
// (http_responder.hpp). Both are screened first (request_guard.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "stream/frame_pacing.hpp"

namespace kelvaro {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

inline constexpr const char* listen_host = "localhost"; // every loopback address it resolves to
inline constexpr unsigned short listen_port = 8765;
inline constexpr std::size_t max_incoming_message = 1 << 20;   // larger ones close with 1009
inline constexpr std::uint32_t max_request_header = 16 * 1024; // larger ones are answered 431
inline constexpr std::chrono::seconds request_deadline{30};    // to send a whole request header

// Prints the start-up line, listens on the loopback host and serves until the listener closes,
// which nothing in the program does. Throws when it cannot listen (the port is taken, say).
boost::asio::awaitable<void> main_server();

// Serves one accepted connection: its requests are read and answered one after another until one
// ends it, or becomes a WebSocket or an MJPEG stream. The listener runs one per connection; the
// HTTP fuzz target drives it directly.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

// Serves one accepted, handshaken connection until it closes.
boost::asio::awaitable<void> websocket_handler(std::shared_ptr<WebSocket> connection);

// Sends the latest frame, waits for the send, pauses 1/30 s, and again; ends at the first failed
// send.
boost::asio::awaitable<void> send_frames(std::shared_ptr<WebSocket> connection);

} // namespace kelvaro
