// The Python example, docs/examples/drive_avatar.py, run by Debian's python3 against the built
// program: it goes through its steps and ends well, the program takes every message it sends, and
// a viewer beside it sees her smile and then let go.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "support/frame_decoding.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view frame_prefix = R"({"type": "frame", "data": ")";

// The example, run with the program's port. Its first line, "Smiling", stands in for the start-up
// line that the test harness waits for.
test::ServerProcess run_example(unsigned short port) {
    return test::ServerProcess(
        PYTHON3, {.arguments = {DRIVE_AVATAR_EXAMPLE, std::to_string(port)}, .port = std::nullopt});
}

// Everything the example wrote on its standard error, once it has ended.
std::string error_output(test::ServerProcess& example) {
    std::string text;
    while (const auto line = example.stderr_line(1s))
        text += *line + '\n';
    return text;
}

// A viewer on a thread of its own that notes, for every frame it receives, when it arrived and how
// much of her irises it shows.
class IrisWatcher {
  public:
    explicit IrisWatcher(unsigned short port)
        : client_(port), reader_([this] { read_until_stopped(); }) {}
    ~IrisWatcher() {
        stop_ = true;
        reader_.join();
    }
    IrisWatcher(const IrisWatcher&) = delete;
    IrisWatcher& operator=(const IrisWatcher&) = delete;

    // The most iris shown by a frame that arrived between the two times: her eyes open, whatever
    // blink falls in between. -1 when no frame arrived then.
    [[nodiscard]] int most_iris(Clock::time_point from, Clock::time_point to) const {
        const std::scoped_lock lock(mutex_);
        int most = -1;
        for (const auto& [arrived, iris] : frames_)
            if (arrived >= from && arrived <= to)
                most = std::max(most, iris);
        return most;
    }

    // Whether a frame arrives within the timeout: the program draws none until its model is
    // loaded, which takes a while in a sanitized build.
    [[nodiscard]] bool receives_a_frame(std::chrono::seconds timeout) const {
        for (const auto until = Clock::now() + timeout; Clock::now() < until;
             std::this_thread::sleep_for(50ms)) {
            const std::scoped_lock lock(mutex_);
            if (!frames_.empty())
                return true;
        }
        return false;
    }

    [[nodiscard]] std::string failure() const {
        const std::scoped_lock lock(mutex_);
        return failure_;
    }

  private:
    void read_until_stopped() {
        try {
            while (!stop_) {
                const std::string message = client_.read();
                const auto arrived = Clock::now();
                if (!message.starts_with(frame_prefix))
                    continue;
                const cv::Mat frame = test::decode_frame(std::string_view(message).substr(
                    frame_prefix.size(), message.size() - frame_prefix.size() - 2));
                const int iris = frame.empty() ? -1 : test::iris_pixels(frame);
                const std::scoped_lock lock(mutex_);
                frames_.emplace_back(arrived, iris);
            }
        } catch (const std::exception& e) {
            const std::scoped_lock lock(mutex_);
            failure_ = e.what();
        }
    }

    test::WsClient client_;
    mutable std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, int>> frames_;
    std::string failure_;
    std::atomic<bool> stop_{false};
    std::thread reader_; // last, so that it starts after everything it uses
};

TEST(PythonExample, SmilesLooksLeftNodsAndLetsGoWithEveryMessageTaken) {
    test::ServerProcess server(KELVARO_BINARY);
    ASSERT_NE(server.port(), 0) << server.startup_line().value_or("no start-up line");
    const IrisWatcher viewer(server.port());
    ASSERT_TRUE(viewer.receives_a_frame(30s)) << viewer.failure();
    const auto watching = Clock::now();
    std::this_thread::sleep_for(1200ms); // her own animation, with a blink or none
    const int neutral = viewer.most_iris(watching, Clock::now());
    ASSERT_GT(neutral, 0) << viewer.failure();

    test::ServerProcess example = run_example(server.port());
    const auto smiling = Clock::now();
    ASSERT_EQ(example.startup_line(), "Smiling");
    std::vector<Clock::time_point> steps;
    for (const char* step : {"Looking left", "Nodding", "Letting go"}) {
        EXPECT_EQ(example.stdout_line(10s), step);
        steps.push_back(Clock::now());
    }
    const auto status = example.wait_for_exit(10s);
    ASSERT_TRUE(status.has_value()) << "the example is still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << error_output(example);

    // The expression fades in over half a second; the look to the left comes a second after it.
    const int smiled = viewer.most_iris(smiling + 700ms, steps[0]);
    ASSERT_GT(smiled, 0) << "no frame while she smiled, " << viewer.failure();
    EXPECT_LT(smiled, neutral * 8 / 10) << "neutral " << neutral;
    // Let go, the expression fades out over half a second.
    const auto let_go = steps[2];
    std::this_thread::sleep_until(let_go + 1500ms);
    const int after = viewer.most_iris(let_go + 900ms, let_go + 1500ms);
    EXPECT_GT(after, (smiled + neutral) / 2) << "neutral " << neutral << ", smiled " << smiled;

    while (const auto line = server.stdout_line(300ms))
        EXPECT_FALSE(line->starts_with("Error processing message")) << *line;
}

TEST(PythonExample, SaysSoWhenNothingListensOnThePort) {
    // A port the system had free a moment ago, and nothing listens on now.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const unsigned short port = acceptor.local_endpoint().port();
    acceptor.close();

    test::ServerProcess example = run_example(port);
    EXPECT_FALSE(example.startup_line().has_value());
    const auto status = example.wait_for_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_EQ(example.stderr_line(1s), "Kelvaro is not running on localhost:" +
                                           std::to_string(port) + " (start it with: make run)");
}

} // namespace
