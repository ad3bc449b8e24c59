// The built program against clients that cost it more than they should: floods of bad messages
// while nobody reads its output, a client that reads slowly, large messages held on many
// connections, and clients that send as fast as they can. Each is kept to its own cost while an
// ordinary client keeps streaming.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "support/frame_counter.hpp"
#include "support/http_get.hpp"
#include "support/proc_stats.hpp"
#include "support/raw_websocket.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = test::frame_bits;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FrameCounter;

const std::string bad_level = R"({"type": "audio_level", "value": null})";

// The largest message the server takes: an audio level padded with spaces.
std::string largest_message() {
    std::string message = R"({"type": "audio_level", "value": 0.1})";
    message.resize(64 * 1024, ' ');
    return message;
}

// Frames a second the counter gets over the period.
double frame_rate(const FrameCounter& counter, std::chrono::milliseconds period) {
    const int before = counter.count();
    std::this_thread::sleep_for(period);
    return (counter.count() - before) / std::chrono::duration<double>(period).count();
}

class Robustness : public ::testing::Test {
  protected:
    void start(const test::Launch& launch = {}) {
        server_ = std::make_unique<test::ServerProcess>(KELVARO_BINARY, launch);
        ASSERT_NE(port(), 0);
        healthy_ = std::make_unique<FrameCounter>(port());
        ASSERT_TRUE(healthy_->receives(3, 10s)) << healthy_->failure();
    }
    void TearDown() override {
        healthy_.reset();
        if (server_) {
            EXPECT_FALSE(server_->wait_for_exit(0ms).has_value()) << "the server has died";
        }
    }

    [[nodiscard]] unsigned short port() const { return server_->port(); }

    std::unique_ptr<test::ServerProcess> server_;
    std::unique_ptr<FrameCounter> healthy_; // an ordinary client, connected throughout
};

TEST_F(Robustness, AnOutputNobodyReadsHoldsUpNoClient) {
    // A pipe of one page, read by nobody once the start-up line is out: a few lines fill it.
    start({.stdout_capacity = 4096});

    // Each of many clients sends bad messages: more lines than the pipe and the server's queue
    // hold together. The server once wrote them on its one network thread and stopped there.
    {
        std::vector<std::unique_ptr<test::WsClient>> senders;
        for (int i = 0; i < 300; ++i) {
            senders.push_back(std::make_unique<test::WsClient>(port()));
            for (int message = 0; message < 10; ++message)
                senders.back()->send_text(bad_level);
        }
    }

    EXPECT_GE(frame_rate(*healthy_, 2s), 25);
    unsigned status = 0;
    (void)test::http_get("/frame.jpg", port(), &status, 2s);
    EXPECT_EQ(status, 200u);

    // Once the output is read again, the lines it got are whole, and what had to be dropped is
    // counted.
    int errors = 0, dropped_reports = 0;
    while (const auto line = server_->stdout_line(2s)) {
        if (line->starts_with("Error processing message: "))
            ++errors;
        else if (line->starts_with("... ") && line->ends_with(" lines dropped: the output was not "
                                                              "being read"))
            ++dropped_reports;
        else
            EXPECT_TRUE(line->starts_with("... ") &&
                        line->ends_with(" more error lines from one client not shown"))
                << *line;
    }
    EXPECT_GT(errors, 0);
    EXPECT_GE(dropped_reports, 1);
}

TEST_F(Robustness, ErrorLinesOfOneClientAreLimitedAndCounted) {
    start();
    {
        test::WsClient flooder(port());
        for (int message = 0; message < 1000; ++message)
            flooder.send_text(bad_level);
        // Reading meanwhile, so that the server sends on and reads every message.
        for (const auto until = Clock::now() + 6s; Clock::now() < until;)
            (void)flooder.read();
        flooder.close();
    }
    int printed = 0, counted = 0;
    while (const auto line = server_->stdout_line(1s)) {
        if (line->starts_with("Error processing message: ")) {
            ++printed;
            continue;
        }
        constexpr std::string_view ending = " more error lines from one client not shown";
        ASSERT_TRUE(line->starts_with("... ") && line->ends_with(ending)) << *line;
        counted += std::stoi(line->substr(4));
    }
    EXPECT_GE(printed, 5);
    EXPECT_LE(printed, 25) << "in the few seconds that reading the flood took";
    EXPECT_EQ(printed + counted, 1000);
}

// The age of a frame a client receives: how long ago an eager client last saw that picture as
// the latest one. A client that reads slowly gets fewer frames, not older ones.
class FrameAges {
  public:
    explicit FrameAges(unsigned short port) : port_(port), reader_([this] { watch(); }) {}
    ~FrameAges() {
        stop_ = true;
        reader_.join();
    }

    // Nothing when the eager client never saw the picture.
    std::optional<Clock::duration> age_of(const std::string& frame) {
        const std::lock_guard lock(mutex_);
        const auto seen = last_seen_.find(std::hash<std::string>{}(frame));
        if (seen == last_seen_.end())
            return std::nullopt;
        return Clock::now() - seen->second;
    }

  private:
    void watch() {
        test::WsClient eager(port_);
        while (!stop_) {
            const std::string frame = eager.read();
            const std::lock_guard lock(mutex_);
            last_seen_[std::hash<std::string>{}(frame)] = Clock::now();
        }
    }

    unsigned short port_;
    std::mutex mutex_;
    std::map<std::size_t, Clock::time_point> last_seen_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

TEST_F(Robustness, AClientReadingFiveFramesASecondGetsFreshFramesAndStays) {
    start();
    FrameAges ages(port());
    test::WsClient slow(port());
    std::vector<double> ages_ms;
    int unknown = 0;
    const auto until = Clock::now() + 40s;
    while (Clock::now() < until) {
        std::string frame;
        ASSERT_NO_THROW(frame = slow.read(5s)) << "cut off after " << ages_ms.size() << " frames";
        if (const auto age = ages.age_of(frame))
            ages_ms.push_back(std::chrono::duration<double, std::milli>(*age).count());
        else
            ++unknown;
        std::this_thread::sleep_for(200ms); // the work it does with each frame
    }
    ASSERT_GE(ages_ms.size(), 100u);
    std::ranges::sort(ages_ms);
    const double median = ages_ms[ages_ms.size() / 2];
    std::printf(
        "slow reader: %zu frames, age median %.0f ms, 90th %.0f ms, max %.0f ms, %d unseen\n",
        ages_ms.size(), median, ages_ms[ages_ms.size() * 9 / 10], ages_ms.back(), unknown);
    EXPECT_LE(median, 1000);
}

TEST_F(Robustness, LargeMessagesOnManyConnectionsLeaveNoMemoryBehind) {
    start();
    const std::string message = test::client_frame(ws::fin | ws::text, largest_message());
    auto hold_connections = [&](int count) {
        std::vector<std::unique_ptr<test::RawConnection>> connections;
        for (int i = 0; i < count; ++i) {
            connections.push_back(std::make_unique<test::RawConnection>(port()));
            connections.back()->upgrade();
            connections.back()->send(message);
        }
        std::this_thread::sleep_for(1s); // every message read
        return connections;
    };
    (void)hold_connections(20); // the allocator's pools and the server's lazily made parts
    const ProcessSample before = sample_process(server_->pid());
    const auto connections = hold_connections(100);
    const ProcessSample during = sample_process(server_->pid());
    ASSERT_TRUE(before.valid && during.valid);
    const long growth_kb = during.rss_anon_kb - before.rss_anon_kb;
    std::printf("100 connections after a 64 KiB message each: private memory %ld kB more\n",
                growth_kb);
// AddressSanitizer's quarantine keeps freed memory resident, and ThreadSanitizer's shadow grows
// with every allocation.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(growth_kb, 3 * 1024) << "a 64 KiB read buffer kept per connection is 6.4 MB";
#endif
}

struct HeavySenderCase {
    std::string name;
    std::string burst; // sent over and over, as fast as the server takes it
};

std::string many_small_messages() {
    std::string burst;
    for (int i = 0; i < 1000; ++i)
        burst += test::client_frame(ws::fin | ws::text, R"({"type": "audio_level", "value": 0.1})");
    return burst;
}

const HeavySenderCase heavy_sender_cases[] = {
    {"the largest messages", test::client_frame(ws::fin | ws::text, largest_message())},
    {"small messages", many_small_messages()},
};

TEST_F(Robustness, ClientsSendingAllTheyCanLeaveTheOthersTheirFrames) {
    start();
    for (const auto& [name, burst] : heavy_sender_cases) {
        SCOPED_TRACE(name);
        std::atomic<bool> stop{false};
        std::vector<std::thread> senders;
        for (int i = 0; i < 4; ++i)
            senders.emplace_back([&] {
                test::RawConnection connection(port());
                connection.upgrade();
                while (!stop)
                    connection.send(burst, 1h);
            });
        std::this_thread::sleep_for(1s);
        const double rate = frame_rate(*healthy_, 5s);
        stop = true;
        for (auto& sender : senders)
            sender.join();
        std::printf("healthy client beside four senders of %s: %.1f frames/s\n", name.c_str(),
                    rate);
        EXPECT_GE(rate, 28);
    }
}

} // namespace
