#pragma once
// An ordinary WebSocket client on a thread of its own, for the end-to-end tests: connected for as
// long as it lives, it reads and counts every frame message while the test does other things.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "support/ws_client.hpp"

namespace test {

inline constexpr std::string_view frame_prefix = R"({"type": "frame", )";

// An ordinary client on a thread of its own, connected for as long as this lives, that reads and
// counts every frame message.
class FrameCounter {
  public:
    explicit FrameCounter(unsigned short port)
        : port_(port), reader_([this] { read_until_stopped(); }) {}
    ~FrameCounter() {
        stop_ = true;
        reader_.join();
    }
    FrameCounter(const FrameCounter&) = delete;
    FrameCounter& operator=(const FrameCounter&) = delete;

    [[nodiscard]] int count() const { return count_; }

    // Whether `more` frames arrive within the timeout.
    [[nodiscard]] bool receives(int more, std::chrono::milliseconds timeout) const {
        const int target = count_ + more;
        for (const auto until = std::chrono::steady_clock::now() + timeout; count_ < target;
             std::this_thread::sleep_for(std::chrono::milliseconds(10)))
            if (broken_ || std::chrono::steady_clock::now() > until)
                return false;
        return true;
    }

    // Why the client stopped reading, once it has.
    [[nodiscard]] std::string failure() const { return broken_ ? failure_ : std::string(); }

  private:
    void read_until_stopped() {
        try {
            test::WsClient client(port_);
            while (!stop_)
                if (client.read().starts_with(frame_prefix))
                    ++count_;
        } catch (const std::exception& e) {
            failure_ = e.what();
            broken_ = true;
        }
    }

    unsigned short port_;
    std::atomic<int> count_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> broken_{false};
    std::string failure_; // written once, before broken_ is set
    std::thread reader_;  // last, so that it starts after everything it uses
};

} // namespace test
