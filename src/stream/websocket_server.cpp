#include "stream/websocket_server.hpp"

#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>

#include "avatar_state.hpp"
#include "stream/http_responder.hpp"
#include "stream/message.hpp"
#include "stream/request_guard.hpp"

namespace kelvaro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long an accept loop rests after a failed accept, such as running out of descriptors.
constexpr std::chrono::milliseconds accept_retry_pause{100};

void apply(const MessageOutcome& outcome) {
    if (const auto* set = std::get_if<SetMouth>(&outcome))
        set_mouth_open(set->level);
    else if (const auto* rejected = std::get_if<Rejected>(&outcome))
        std::cout << "Error processing message: " << rejected->reason << std::endl;
}

asio::awaitable<void> read_messages(WebSocket& connection) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [error, size] = co_await connection.async_read(buffer, as_result);
        if (error)
            co_return; // closed or broken off: either way this client is done
        const auto data = buffer.cdata();
        apply(interpret_message({static_cast<const char*>(data.data()), data.size()},
                                connection.got_text() ? MessageKind::text : MessageKind::binary));
        buffer.consume(buffer.size());
    }
}

asio::awaitable<boost::system::error_code> send_frame_message(WebSocket& connection,
                                                              const EncodedFrame& frame) {
    auto [error, sent] =
        co_await connection.async_write(frame_message_buffers(frame.text), as_result);
    co_return error;
}

// What a request that could not be read is answered, if anything: nothing when the client went
// away or took too long, since then no one is listening.
std::optional<Refusal> refusal_for(const boost::system::error_code& error) {
    if (error == http::error::header_limit)
        return Refusal{http::status::request_header_fields_too_large,
                       "The request header is too large."};
    const auto& parse_errors = http::make_error_code(http::error::bad_target).category();
    if (error.category() != parse_errors || error == http::error::end_of_stream ||
        error == http::error::partial_message)
        return std::nullopt;
    return Refusal{http::status::bad_request, "The request could not be read."};
}

asio::awaitable<void> accept_websocket(beast::tcp_stream stream, const HttpRequest& request) {
    stream.expires_never(); // the WebSocket keeps its own timeouts, and the sender its deadline
    auto connection = std::make_shared<WebSocket>(std::move(stream));
    connection->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    connection->auto_fragment(false); // one frame per message: fragments cost a round trip each
    connection->read_message_max(max_incoming_message);
    auto [error] = co_await connection->async_accept(request, as_result); // any request path
    if (!error)
        co_await websocket_handler(std::move(connection));
}

} // namespace

asio::awaitable<void> serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true)); // Nagle would hold back the tail of every frame
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    beast::flat_buffer buffer; // may hold the start of the next request
    for (;;) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(max_request_header);
        parser.body_limit(boost::none); // a body of any announced size is refused alike, unread
        stream->expires_after(request_deadline);
        if (auto [error, size] =
                co_await http::async_read_header(*stream, buffer, parser, as_result);
            error) {
            if (const auto refusal = refusal_for(error))
                co_await refuse(*stream, *refusal);
            co_return;
        }
        const bool has_body = !parser.is_done();
        const HttpRequest request = parser.release();
        if (const auto refusal = screen_request(request, has_body)) {
            co_await refuse(*stream, *refusal, request.version());
            co_return;
        }
        if (websocket::is_upgrade(request)) {
            co_await accept_websocket(std::move(*stream), request);
            co_return;
        }
        if (!co_await answer_http(stream, request))
            co_return;
    }
}

namespace {

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer retry(executor);
    bool failing = false; // said once per run of failed accepts, and once when they end
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(as_result);
        if (error == asio::error::operation_aborted)
            co_return; // the listener was closed
        if (error) {
            if (!failing)
                std::cerr << "Cannot accept connections: " << error.message() << "; retrying"
                          << std::endl;
            failing = true;
            retry.expires_after(accept_retry_pause);
            co_await retry.async_wait(as_result);
            continue;
        }
        if (failing)
            std::cerr << "Accepting connections again" << std::endl;
        failing = false;
        asio::co_spawn(executor, serve(std::move(socket)), [](std::exception_ptr failure) {
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    std::cerr << "Connection failed: " << e.what() << std::endl;
                }
            }
        });
    }
}

asio::awaitable<void> accept_on_all(std::span<tcp::acceptor> acceptors) {
    if (acceptors.size() == 1)
        co_await accept_connections(acceptors.front());
    else
        co_await (accept_connections(acceptors.front()) && accept_on_all(acceptors.subspan(1)));
}

// One listening socket per loopback address of the host name. An address family the machine does
// not have (no IPv6, say) is skipped; any other failure, such as the port being taken, is fatal.
std::vector<tcp::acceptor> listen(const asio::any_io_executor& executor,
                                  const tcp::resolver::results_type& endpoints) {
    std::vector<tcp::acceptor> acceptors;
    std::vector<tcp::endpoint> bound;
    for (const auto& entry : endpoints) {
        const tcp::endpoint endpoint = entry.endpoint();
        if (!endpoint.address().is_loopback() || std::ranges::count(bound, endpoint) > 0)
            continue;
        tcp::acceptor acceptor(executor);
        boost::system::error_code error;
        acceptor.open(endpoint.protocol(), error);
        if (error == asio::error::address_family_not_supported)
            continue;
        if (!error && endpoint.address().is_v6())
            acceptor.set_option(asio::ip::v6_only(true), error);
        if (!error)
            acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error)
            acceptor.bind(endpoint, error);
        if (error == boost::system::errc::address_not_available && endpoint.address().is_v6())
            continue;
        if (!error)
            acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (error)
            throw std::runtime_error("cannot listen on " + endpoint.address().to_string() +
                                     " port " + std::to_string(endpoint.port()) + ": " +
                                     error.message());
        bound.push_back(endpoint);
        acceptors.push_back(std::move(acceptor));
    }
    if (acceptors.empty())
        throw std::runtime_error(std::string("no loopback address found for ") + listen_host);
    return acceptors;
}

} // namespace

asio::awaitable<void> main_server() {
    std::cout << "Starting WebSocket server on ws://" << listen_host << ':' << listen_port
              << std::endl;
    const auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    const auto endpoints = co_await resolver.async_resolve(listen_host, std::to_string(listen_port),
                                                           asio::use_awaitable);
    std::vector<tcp::acceptor> acceptors = listen(executor, endpoints);
    co_await accept_on_all(acceptors);
}

asio::awaitable<void> websocket_handler(std::shared_ptr<WebSocket> connection) {
    // Whichever ends first ends the other: the reader when the client goes (also while there is no
    // frame to send, so no send could notice), the sender when a send fails.
    co_await (read_messages(*connection) || send_frames(connection));
}

asio::awaitable<void> send_frames(std::shared_ptr<WebSocket> connection) {
    co_await pace_frames(std::move(connection), send_frame_message);
}

} // namespace kelvaro
