#include "stream/websocket_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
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
#include "stream/console_log.hpp"
#include "stream/http_responder.hpp"
#include "stream/message.hpp"
#include "stream/request_guard.hpp"
#include "stream/token_bucket.hpp"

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

// A read buffer that grew beyond this for a large message is given back after it.
constexpr std::size_t kept_read_buffer = 4096;

using Clock = std::chrono::steady_clock;

// The error lines of one connection: a few a second are printed, the rest counted and reported
// with the next one printed, or when the connection ends, so that a flood cannot fill a disk.
class ErrorLines {
  public:
    ErrorLines() = default;
    ErrorLines(const ErrorLines&) = delete;
    ErrorLines& operator=(const ErrorLines&) = delete;
    ~ErrorLines() { report_unprinted(); }

    void print(std::string_view reason) {
        if (!allowance_.try_take(1, Clock::now())) {
            ++unprinted_;
            return;
        }
        report_unprinted();
        console().write(Output::standard_output,
                        std::string(rejected_message_prefix).append(reason));
    }

  private:
    void report_unprinted() {
        if (unprinted_ > 0)
            console().write(Output::standard_output,
                            "... " + std::to_string(std::exchange(unprinted_, 0)) +
                                " more error lines from one client not shown");
    }

    TokenBucket allowance_{error_lines_per_second, error_lines_per_second, Clock::now()};
    std::size_t unprinted_ = 0;
};

// One client's messages, applied to the shared avatar state. When the client goes, so does its
// mouth level, if it was the last one set: a client that dies mid-word leaves no gaping mouth.
// Parameter values and the gaze need no such care, as the avatar lets go of them when they are no
// longer sent.
class ClientDirections {
  public:
    ClientDirections() : client_(++clients_so_far) {}
    ClientDirections(const ClientDirections&) = delete;
    ClientDirections& operator=(const ClientDirections&) = delete;
    ~ClientDirections() { current_mouth_open.release(client_); }

    void act_on(MessageOutcome outcome, ErrorLines& error_lines) const {
        std::visit(
            [&](auto& message) {
                using Message = std::decay_t<decltype(message)>;
                const auto now = DirectionCell::Clock::now();
                if constexpr (std::is_same_v<Message, SetMouth>)
                    set_mouth_open(message.level, client_, message.vowel);
                else if constexpr (std::is_same_v<Message, SetParameters>)
                    directions.set_parameters(message.values, now);
                else if constexpr (std::is_same_v<Message, SetExpression>)
                    directions.set_expression(std::move(message.name));
                else if constexpr (std::is_same_v<Message, StartMotion>)
                    directions.start_motion(std::move(message.motion));
                else if constexpr (std::is_same_v<Message, LookAt>)
                    directions.look_at(message.point, now);
                else if constexpr (std::is_same_v<Message, Rejected>)
                    error_lines.print(message.reason);
            },
            outcome);
    }

  private:
    static inline ClientId clients_so_far = 0; // network thread only
    const ClientId client_;
};

// What a client's input costs: its bytes and its messages, each against a budget a second. Reading
// waits while either is spent.
class InputBudget {
  public:
    [[nodiscard]] Clock::duration charge(std::size_t bytes) {
        const auto now = Clock::now();
        return std::max(bytes_.take(static_cast<double>(bytes), now), messages_.take(1, now));
    }

  private:
    TokenBucket bytes_{input_bytes_per_second, input_bytes_per_second, Clock::now()};
    TokenBucket messages_{input_messages_per_second, input_messages_per_second, Clock::now()};
};

asio::awaitable<void> read_messages(WebSocket& connection) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    InputBudget budget;
    ErrorLines error_lines;
    const ClientDirections client;
    beast::flat_buffer buffer;
    for (;;) {
        auto [error, size] = co_await connection.async_read(buffer, as_result);
        if (error)
            co_return; // closed or broken off: either way this client is done
        const auto data = buffer.cdata();
        const auto model = model_description.load(); // none until the render thread has loaded it
        client.act_on(
            interpret_message({static_cast<const char*>(data.data()), data.size()},
                              connection.got_text() ? MessageKind::text : MessageKind::binary,
                              model.get()),
            error_lines);
        buffer.consume(buffer.size());
        if (buffer.capacity() > kept_read_buffer)
            buffer.shrink_to_fit();
        if (const auto wait = budget.charge(size); wait > Clock::duration::zero()) {
            pause.expires_after(wait);
            if (auto [cancelled] = co_await pause.async_wait(as_result); cancelled)
                co_return;
        }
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

// TCP_NOTSENT_LOWAT as a socket option for Asio.
struct UnsentLowWater {
    int bytes;
    template <typename Protocol> int level(const Protocol&) const { return IPPROTO_TCP; }
    template <typename Protocol> int name(const Protocol&) const { return TCP_NOTSENT_LOWAT; }
    template <typename Protocol> const int* data(const Protocol&) const { return &bytes; }
    template <typename Protocol> std::size_t size(const Protocol&) const { return sizeof bytes; }
};

// `already_read`: what the client sent after its upgrade request, kept for the WebSocket.
asio::awaitable<void> accept_websocket(beast::tcp_stream stream, const HttpRequest& request,
                                       beast::flat_buffer& already_read,
                                       std::chrono::nanoseconds pause) {
    stream.expires_never(); // the WebSocket keeps its own timeouts, and the sender its deadline
    auto connection = std::make_shared<WebSocket>(std::move(stream));
    auto& read_ahead = connection->next_layer().buffer();
    read_ahead.commit(
        asio::buffer_copy(read_ahead.prepare(already_read.size()), already_read.data()));
    connection->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    connection->auto_fragment(false); // one frame per message: fragments cost a round trip each
    connection->read_message_max(max_incoming_message);
    auto [error] = co_await connection->async_accept(request, as_result); // any request path
    if (!error)
        co_await websocket_handler(std::move(connection), pause);
}

} // namespace

asio::awaitable<void> serve(tcp::socket socket, ServerContext& server) {
    boost::system::error_code ignored; // a connection already gone fails at its first read
    socket.set_option(tcp::no_delay(true), ignored); // Nagle would hold back every frame's tail
    socket.set_option(asio::socket_base::send_buffer_size(send_buffer_bytes), ignored);
    socket.set_option(UnsentLowWater{unsent_low_water_bytes}, ignored);
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    ConnectionTable::Entry entry(server.connections, *stream);
    beast::flat_buffer buffer; // may hold the start of the next request
    for (;;) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(max_request_header);
        parser.body_limit(boost::none); // a body of any announced size is refused alike, unread
        stream->expires_after(request_deadline);
        entry.set_waiting(true);
        auto [error, size] = co_await http::async_read_header(*stream, buffer, parser, as_result);
        entry.set_waiting(false);
        if (error) {
            if (const auto refusal = refusal_for(error))
                co_await refuse(*stream, *refusal);
            co_return;
        }
        const bool has_body = !parser.is_done();
        const HttpRequest request = parser.release();
        if (const auto refusal = screen_request(request, has_body, server.access)) {
            co_await refuse(*stream, *refusal, request.version());
            co_return;
        }
        if (websocket::is_upgrade(request)) {
            co_await accept_websocket(std::move(*stream), request, buffer,
                                      server.settings.frame_interval());
            co_return;
        }
        if (!co_await answer_http(stream, request, server))
            co_return;
    }
}

namespace {

void report_failure(std::exception_ptr failure) {
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            console().write(Output::standard_error, std::string("Connection failed: ") + e.what());
        }
    }
}

asio::awaitable<void> refuse_for_now(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Named rather than a braced temporary inside the co_await: GCC 12 destroys such a temporary
    // twice when the coroutine resumes, a double free that ended the process after every refusal.
    const Refusal refusal{http::status::service_unavailable,
                          "Too many connections; try again shortly."};
    co_await refuse(stream, refusal);
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, ServerContext& server) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer retry(executor);
    bool failing = false; // said once per run of failed accepts, and once when they end
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(as_result);
        if (error == asio::error::operation_aborted)
            co_return; // the listener was closed
        if (error) {
            if (!failing)
                console().write(Output::standard_error,
                                "Cannot accept connections: " + error.message() + "; retrying");
            failing = true;
            retry.expires_after(accept_retry_pause);
            co_await retry.async_wait(as_result);
            continue;
        }
        if (failing)
            console().write(Output::standard_error, "Accepting connections again");
        failing = false;
        if (server.connections.make_room())
            asio::co_spawn(executor, serve(std::move(socket), server), report_failure);
        else
            asio::co_spawn(executor, refuse_for_now(std::move(socket)), report_failure);
    }
}

asio::awaitable<void> accept_on_all(std::span<tcp::acceptor> acceptors, ServerContext& server) {
    if (acceptors.size() == 1)
        co_await accept_connections(acceptors.front(), server);
    else
        co_await (accept_connections(acceptors.front(), server) &&
                  accept_on_all(acceptors.subspan(1), server));
}

// A listening socket on the endpoint; nothing, with no error, when the machine lacks the address
// family (no IPv6, say).
std::optional<tcp::acceptor> open_acceptor(const asio::any_io_executor& executor,
                                           const tcp::endpoint& endpoint,
                                           boost::system::error_code& error) {
    tcp::acceptor acceptor(executor);
    acceptor.open(endpoint.protocol(), error);
    if (!error && endpoint.address().is_v6())
        acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error)
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error == asio::error::address_family_not_supported ||
        (error == boost::system::errc::address_not_available && endpoint.address().is_v6())) {
        error.clear();
        return std::nullopt;
    }
    if (error)
        return std::nullopt;
    return acceptor;
}

// One listening socket on each loopback address, 127.0.0.1 and [::1], whatever the hosts file
// makes of "localhost": a browser may try either, and another program must not take the one left
// free. With port 0 the first gets a free port from the system and the second the same one; should
// another program hold that one on the second address, another port is tried. Any other failure,
// such as the port being taken, is fatal.
std::vector<tcp::acceptor> listen(const asio::any_io_executor& executor, unsigned short port) {
    constexpr int tries_for_a_free_port = 10;
    for (int tries = 1;; ++tries) {
        std::vector<tcp::acceptor> acceptors;
        unsigned short bound_port = port;
        boost::system::error_code error;
        asio::ip::address failed;
        for (const auto& address : {asio::ip::address(asio::ip::address_v4::loopback()),
                                    asio::ip::address(asio::ip::address_v6::loopback())}) {
            auto acceptor = open_acceptor(executor, {address, bound_port}, error);
            if (error) {
                failed = address;
                break;
            }
            if (acceptor) {
                bound_port = acceptor->local_endpoint().port();
                acceptors.push_back(std::move(*acceptor));
            }
        }
        if (!error)
            return acceptors;
        if (port == 0 && error == asio::error::address_in_use && tries < tries_for_a_free_port)
            continue;
        const std::string shown = failed.is_v6() ? "[::1]" : failed.to_string();
        throw std::runtime_error("cannot listen on " + shown + " port " +
                                 std::to_string(bound_port) + ": " + error.message());
    }
}

// Listening beyond loopback, on every address the configured host resolves to (0.0.0.0: every
// IPv4 interface; "::": every IPv6 one).
std::vector<tcp::acceptor> listen(const asio::any_io_executor& executor, const std::string& host,
                                  unsigned short port) {
    tcp::resolver resolver(executor);
    const auto resolved = resolver.resolve(host, std::to_string(port), tcp::resolver::passive);
    std::vector<tcp::acceptor> acceptors;
    std::vector<tcp::endpoint> bound;
    for (const auto& entry : resolved) {
        tcp::endpoint endpoint = entry.endpoint();
        if (!acceptors.empty())
            endpoint.port(acceptors.front().local_endpoint().port()); // port 0: one for all
        if (std::ranges::count(bound, endpoint) > 0)
            continue;
        boost::system::error_code error;
        if (auto acceptor = open_acceptor(executor, endpoint, error)) {
            bound.push_back(endpoint);
            acceptors.push_back(std::move(*acceptor));
        } else if (error) {
            throw std::runtime_error("cannot listen on " + host + " port " +
                                     std::to_string(endpoint.port()) + ": " + error.message());
        }
    }
    if (acceptors.empty())
        throw std::runtime_error("cannot listen on " + host + ": no address to listen on");
    return acceptors;
}

} // namespace

asio::awaitable<void> main_server(const Settings& settings) {
    const auto say_starting = [&settings](unsigned short port) {
        // A URL writes an IPv6 address in brackets, or its colons would run into the port's.
        const bool ipv6 = settings.host.find(':') != std::string::npos;
        std::cout << "Starting WebSocket server on ws://" << (ipv6 ? "[" : "") << settings.host
                  << (ipv6 ? "]" : "") << ':' << port << std::endl;
        for (const std::string& target : settings.publish)
            console().write(Output::standard_output, "Publishing to " + shown_target(target));
    };
    // Said before listening, so that it comes first even when listening fails; a port the system
    // picks is known only after.
    if (settings.port != 0)
        say_starting(settings.port);
    const auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::acceptor> acceptors = settings.loopback_only()
                                               ? listen(executor, settings.port)
                                               : listen(executor, settings.host, settings.port);
    if (settings.port == 0)
        say_starting(acceptors.front().local_endpoint().port());
    ServerContext server(settings);
    co_await accept_on_all(acceptors, server);
}

asio::awaitable<void> websocket_handler(std::shared_ptr<WebSocket> connection,
                                        std::chrono::nanoseconds pause) {
    // Whichever ends first ends the other: the reader when the client goes (also while there is no
    // frame to send, so no send could notice), the sender when a send fails.
    co_await (read_messages(*connection) || send_frames(connection, pause));
}

asio::awaitable<void> send_frames(std::shared_ptr<WebSocket> connection,
                                  std::chrono::nanoseconds pause) {
    co_await pace_frames(std::move(connection), send_frame_message, pause);
}

} // namespace kelvaro
