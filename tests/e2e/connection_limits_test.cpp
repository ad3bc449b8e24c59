// The built program under connection churn, with its descriptors used up and at its connection
// cap: it keeps serving the clients it has, leaks nothing, and serves new clients again once it
// can.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "support/frame_counter.hpp"
#include "support/proc_stats.hpp"
#include "support/raw_websocket.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace {

#ifdef __SANITIZE_ADDRESS__
// AddressSanitizer keeps freed memory in quarantine, so resident memory says nothing of leaks; and
// UndefinedBehaviorSanitizer's type check probes memory through a pipe, so in a process without a
// free descriptor it reports every virtual call as bad.
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

tcp::endpoint server_endpoint(unsigned short port) {
    return {asio::ip::make_address("127.0.0.1"), port};
}

// Where a churning client lets go of its connection. Every drop is abortive (a reset), as when a
// browser tab is killed, so the server learns of it in the middle of whatever it was doing.
enum class Drop {
    on_connect,         // nothing sent
    mid_request,        // half a request header sent
    after_upgrade,      // a WebSocket, before its first frame
    mid_frame,          // a WebSocket, in the middle of a frame message
    mid_mjpeg,          // an MJPEG stream, in the middle of a part
    after_ws_handshake, // a WebSocket that sends half a message
};
constexpr Drop drop_points[] = {Drop::on_connect, Drop::mid_request, Drop::after_upgrade,
                                Drop::mid_frame,  Drop::mid_mjpeg,   Drop::after_ws_handshake};

// Opens one connection to the server on the port, takes it to its drop point and resets it. False
// when the server did not answer as it should on the way.
asio::awaitable<bool> churn_once(unsigned short port, Drop drop) {
    tcp::socket socket(co_await asio::this_coro::executor);
    if (auto [error] = co_await socket.async_connect(server_endpoint(port), as_result); error)
        co_return false;
    const std::string upgrade_request = test::upgrade_request(port);
    const std::string mjpeg_request =
        "GET /stream.mjpg HTTP/1.1\r\n" + test::host_header(port) + "\r\n";
    std::string received;
    auto send = [&](std::string_view bytes) -> asio::awaitable<bool> {
        auto [error, sent] = co_await asio::async_write(socket, asio::buffer(bytes), as_result);
        co_return !error;
    };
    auto read_header = [&](std::string_view status) -> asio::awaitable<bool> {
        auto [error, size] = co_await asio::async_read_until(socket, asio::dynamic_buffer(received),
                                                             "\r\n\r\n", as_result);
        co_return !error && received.starts_with(status);
    };
    auto read_some_more = [&](std::size_t bytes) -> asio::awaitable<bool> {
        auto [error, size] = co_await asio::async_read(socket, asio::dynamic_buffer(received),
                                                       asio::transfer_at_least(bytes), as_result);
        co_return !error;
    };
    bool answered = true;
    switch (drop) {
    case Drop::on_connect:
        break;
    case Drop::mid_request:
        answered =
            co_await send(std::string_view(upgrade_request).substr(0, upgrade_request.size() / 2));
        break;
    case Drop::after_upgrade:
        answered = co_await send(upgrade_request) && co_await read_header("HTTP/1.1 101");
        break;
    case Drop::mid_frame:
        answered = co_await send(upgrade_request) && co_await read_header("HTTP/1.1 101") &&
                   co_await read_some_more(2000); // of a frame message of tens of kilobytes
        break;
    case Drop::mid_mjpeg:
        answered = co_await send(mjpeg_request) && co_await read_header("HTTP/1.1 200") &&
                   co_await read_some_more(2000);
        break;
    case Drop::after_ws_handshake: // a masked text frame announcing 100 bytes, with 4 of them
        answered = co_await send(upgrade_request) && co_await read_header("HTTP/1.1 101") &&
                   co_await send(std::string_view("\x81\xE4\x01\x02\x03\x04{\"ty", 10));
        break;
    }
    socket.set_option(asio::socket_base::linger(true, 0));
    co_return answered;
}

struct ChurnResult {
    int opened = 0;
    int misanswered = 0;
};

// `total` connections, `parallel` at a time, cycling through the drop points.
ChurnResult churn(unsigned short port, int total, int parallel) {
    asio::io_context io;
    ChurnResult result;
    for (int worker = 0; worker < parallel; ++worker)
        asio::co_spawn(
            io,
            [&, worker]() -> asio::awaitable<void> {
                for (int i = worker; i < total; i += parallel) {
                    if (!co_await churn_once(port, drop_points[i % std::size(drop_points)]))
                        ++result.misanswered;
                    ++result.opened;
                }
            },
            asio::detached);
    io.run_for(5min);
    return result;
}

long wait_for_descriptors(int pid, long target, std::chrono::seconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    long count = open_descriptor_count(pid);
    while (count > target && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        count = open_descriptor_count(pid);
    }
    return count;
}

TEST(ConnectionLimits, TenThousandDroppedConnectionsLeaveNothingBehind) {
    test::ServerProcess server(KELVARO_BINARY);
    ASSERT_NE(server.port(), 0);
    const test::FrameCounter watcher(server.port());
    ASSERT_TRUE(watcher.receives(1, 10s)) << watcher.failure(); // the server listens and draws
    const long descriptors_before = open_descriptor_count(server.pid());
    // A first round settles the allocator's pools and the lazily made parts of the server, so
    // what follows compares like with like.
    EXPECT_EQ(churn(server.port(), 500, 50).misanswered, 0);
    EXPECT_EQ(wait_for_descriptors(server.pid(), descriptors_before, 10s), descriptors_before);
    const ProcessSample before = sample_process(server.pid());
    const int frames_before = watcher.count();

    const ChurnResult result = churn(server.port(), 10'000, 50);

    EXPECT_EQ(result.opened, 10'000);
    EXPECT_EQ(result.misanswered, 0);
    const long descriptors_after = wait_for_descriptors(server.pid(), descriptors_before, 10s);
    EXPECT_EQ(descriptors_after, descriptors_before);
    std::this_thread::sleep_for(1s);
    const ProcessSample after = sample_process(server.pid());
    ASSERT_TRUE(before.valid && after.valid);
    if (!address_sanitizer) {
        EXPECT_LE(after.rss_kb, before.rss_kb * 11 / 10);
    }
    EXPECT_TRUE(watcher.receives(1, 5s)) << watcher.failure();
    EXPECT_GT(watcher.count(), frames_before);
    std::printf("churned %d connections: descriptors %ld before, %ld after; RSS %ld kB before, "
                "%ld kB after (peak %ld kB)\n",
                result.opened, descriptors_before, descriptors_after, before.rss_kb, after.rss_kb,
                after.rss_peak_kb);
}

TEST(ConnectionLimits, WithoutFramesClientsThatLeaveFreeTheirDescriptors) {
    const test::ProgramWithBrokenModel program(KELVARO_BINARY, "kelvaro-no-frames");
    test::ServerProcess server(program.binary().c_str());
    ASSERT_NE(server.port(), 0);
    ASSERT_TRUE(server.stderr_line(10s).has_value()); // the render thread has stopped
    test::WsClient{server.port()};                    // listening now
    std::this_thread::sleep_for(1s);
    const long descriptors_before = open_descriptor_count(server.pid());

    // With no frame to send, only the reader can notice that a client went, cleanly or not.
    for (int i = 0; i < 20; ++i) {
        test::WsClient client(server.port());
        if (i % 2 == 0)
            client.close();
    }
    EXPECT_EQ(wait_for_descriptors(server.pid(), descriptors_before, 10s), descriptors_before);
}

TEST(ConnectionLimits, OutOfDescriptorsItKeepsItsClientsAndServesNewOnesOnceFreed) {
    if (address_sanitizer)
        GTEST_SKIP() << "the sanitizers themselves need descriptors";
    constexpr rlim_t descriptor_limit = 64;
    test::ServerProcess server(KELVARO_BINARY, {.open_file_limit = descriptor_limit});
    ASSERT_NE(server.port(), 0);
    test::WsClient watcher(server.port());
    (void)watcher.read();

    // More connections than descriptors: the server takes what it can, the rest wait in the
    // listen backlog, and each accept then fails for want of a descriptor.
    asio::io_context io;
    std::vector<tcp::socket> hogs;
    for (rlim_t i = 0; i < descriptor_limit + 20; ++i)
        hogs.emplace_back(io).connect(server_endpoint(server.port()));
    EXPECT_EQ(server.stderr_line(5s), "Cannot accept connections: Too many open files; retrying");

    // While it lasts, the main thread rests between attempts rather than spinning on them, and
    // the client it has keeps getting frames.
    const ProcessSample start = sample_process(server.pid());
    for (int i = 0; i < 60; ++i) // about two seconds of frames
        ASSERT_NO_THROW((void)watcher.read(2s));
    const ProcessSample end = sample_process(server.pid());
    const double busy = (end.main_thread_cpu_seconds - start.main_thread_cpu_seconds) /
                        std::chrono::duration<double>(2s).count();
    EXPECT_LT(busy, 0.2) << "of the main thread, while accepts fail";

    hogs.clear();
    test::WsClient newcomer(server.port());
    EXPECT_NO_THROW((void)newcomer.read(10s));
    EXPECT_EQ(server.stderr_line(5s), "Accepting connections again");
    std::printf("main thread busy %.0f %% while out of descriptors\n", busy * 100);
}

// Whether the condition holds within the patience, checked every 20 ms.
bool becomes_true(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
    for (const auto until = std::chrono::steady_clock::now() + patience; !condition();
         std::this_thread::sleep_for(20ms))
        if (std::chrono::steady_clock::now() > until)
            return false;
    return true;
}

constexpr int connection_cap = 8;

test::Launch capped() {
    return {.arguments = {"--max-connections", std::to_string(connection_cap)}};
}

TEST(ConnectionLimits, AtTheCapANewcomerTakesThePlaceOfTheOldestIdleConnection) {
    test::ServerProcess server(KELVARO_BINARY, capped());
    ASSERT_NE(server.port(), 0);
    {
        test::WsClient probe(server.port());
        (void)probe.read(); // drawing now, so the render thread holds all the descriptors it will
    }
    std::this_thread::sleep_for(500ms); // for the probe's connection to go
    // Connections that send nothing, each accepted before the next so that their age is known.
    const long descriptors_before = open_descriptor_count(server.pid());
    std::vector<std::unique_ptr<test::RawConnection>> idle;
    for (int i = 1; i <= connection_cap; ++i) {
        idle.push_back(std::make_unique<test::RawConnection>(server.port()));
        ASSERT_TRUE(becomes_true(
            [&] { return open_descriptor_count(server.pid()) == descriptors_before + i; }, 5s))
            << "connection " << i << " not accepted";
    }

    test::WsClient newcomer(server.port());
    EXPECT_TRUE(newcomer.read().starts_with(test::frame_prefix));
    EXPECT_TRUE(becomes_true([&] { return idle.front()->ended(); }, 5s))
        << "the oldest idle connection is still open";
    for (int i = 1; i < connection_cap; ++i)
        EXPECT_FALSE(idle[static_cast<std::size_t>(i)]->ended()) << "idle connection " << i + 1;
}

TEST(ConnectionLimits, AtTheCapWithAllServedANewcomerGets503UntilOneLeaves) {
    test::ServerProcess server(KELVARO_BINARY, capped());
    ASSERT_NE(server.port(), 0);
    std::vector<std::unique_ptr<test::FrameCounter>> served;
    for (int i = 0; i < connection_cap; ++i)
        served.push_back(std::make_unique<test::FrameCounter>(server.port()));
    for (const auto& client : served)
        ASSERT_TRUE(client->receives(1, 10s)) << client->failure();

    {
        test::RawConnection refused(server.port());
        refused.send(test::upgrade_request(server.port()));
        const std::string reply = refused.read_to_end();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply.substr(0, 40);
    }
    for (const auto& client : served)
        EXPECT_TRUE(client->receives(3, 5s)) << client->failure();

    // The server learns that a client left at its next read or send, a moment later.
    served.pop_back();
    std::string last_failure;
    EXPECT_TRUE(becomes_true(
        [&] {
            try {
                test::WsClient newcomer(server.port());
                return newcomer.read().starts_with(test::frame_prefix);
            } catch (const std::exception& e) {
                last_failure = e.what();
                return false;
            }
        },
        5s))
        << "no newcomer served after a client left: " << last_failure;
}

} // namespace
