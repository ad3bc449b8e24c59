// Fuzzes one connection to the server: the input is everything a client sends. It goes over a real
// loopback TCP connection (to an ephemeral port, never the server's) into kelvaro::serve, the
// function the listener runs for every accepted connection, so the request parser with its limits,
// the request guard, the HTTP answers and, after an upgrade, the WebSocket reader all see it.
//
// Each input gets an io_context of its own. The client sends, reads the answer (up to a cap) until
// nothing is left to run but timers, which only a WebSocket or an MJPEG stream waits for, pacing
// frames to a client that would never stop reading. Then the client resets the connection, the
// server is run until it has seen that, and destroying the context ends what is left. The client
// never sends a FIN: every connection it ended first would sit in TIME_WAIT for a minute, and a
// run of thousands a second soon has no loopback port left to connect from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "avatar_state.hpp"
#include "stream/frame_pacing.hpp"
#include "stream/websocket_server.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t answer_cap = 1 << 20; // more than the largest viewer file

// The server's side: one accepted connection, served.
asio::awaitable<void> accept_and_serve(tcp::acceptor& acceptor) {
    const kelvaro::Settings settings;
    kelvaro::ServerContext server(settings);
    co_await kelvaro::serve(co_await acceptor.async_accept(asio::use_awaitable), server);
}

// The client's side: everything it sends, then what comes back until the connection ends or the
// cap is reached.
asio::awaitable<void> talk(tcp::socket& client, tcp::endpoint server, std::string_view request,
                           std::string& answer) {
    co_await client.async_connect(server, asio::use_awaitable);
    client.set_option(asio::socket_base::linger(true, 0)); // closing resets
    if (auto [error, sent] =
            co_await asio::async_write(client, asio::buffer(request), kelvaro::as_result);
        error)
        co_return; // refused and reset before the whole request was read
    char chunk[16 * 1024];
    while (answer.size() < answer_cap) {
        auto [error, size] =
            co_await client.async_read_some(asio::buffer(chunk), kelvaro::as_result);
        answer.append(chunk, size);
        if (error)
            co_return;
    }
}

// Runs what is ready until only timers are left. The loopback delivers every byte before a send
// returns, so nothing is left in flight then.
void run_until_idle(asio::io_context& io) {
    while (io.poll() > 0) {
    }
}

void rethrow(const std::exception_ptr& failure) {
    if (failure)
        std::rethrow_exception(failure); // from io_context::poll, and on to the fuzzer as a crash
}

// The /frame.jpg and MJPEG answers need a frame. The render thread is not running here: it counts
// as stopped, so that they take this one rather than wait for a newer one.
bool publish_a_frame() {
    static constexpr std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
    kelvaro::publish_frame(jpeg, "/9j/2Q==", std::chrono::steady_clock::now());
    kelvaro::render_status.stop();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    [[maybe_unused]] static const bool published = publish_a_frame();
    // Nothing here blocks: libFuzzer's timeout alarm would interrupt a blocking connect or accept.
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    std::string answer;
    tcp::socket client(io);
    asio::co_spawn(io, accept_and_serve(acceptor), rethrow);
    asio::co_spawn(io,
                   talk(client, acceptor.local_endpoint(),
                        {reinterpret_cast<const char*>(data), size}, answer),
                   rethrow);
    run_until_idle(io);
    client.close();
    run_until_idle(io);
    // Whatever came back is HTTP.
    if (!answer.empty() && !answer.starts_with("HTTP/1."))
        std::abort();
    return 0;
}
