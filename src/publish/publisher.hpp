#pragma once
// Publishing the avatar as H.264 video: to an RTMP server, an SRT listener or a file. Each target
// has a Publisher, with an encoder thread of its own; the render thread hands it every drawn frame
// through a slot that holds only the latest, so that a slow encoder or a slow network drops frames
// and never holds up drawing or the WebSocket clients.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "avatar_state.hpp"
#include "settings.hpp"

namespace kelvaro {

// A target that can never be published to, such as a file whose extension names no format.
class PublishError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using FrameTime = std::chrono::steady_clock::time_point;

// The latest drawn frame, waiting for one encoder thread. The render thread offers each frame,
// replacing any the encoder has not taken yet; the encoder takes it by swapping buffers, so that
// after the first frames neither side allocates.
class LatestFrame {
  public:
    // Render thread: copies `bgr` into the slot.
    void offer(const cv::Mat& bgr, FrameTime drawn_at);
    // Encoder thread: swaps the latest frame into `bgr` and returns true, once one is there that
    // it has not taken yet; false as soon as the slot is closed or `timeout` has passed.
    [[nodiscard]] bool take(cv::Mat& bgr, FrameTime& drawn_at, std::chrono::milliseconds timeout);
    // Waits until the slot is closed or `pause` has passed; true when closed.
    [[nodiscard]] bool closed_within(std::chrono::steady_clock::duration pause);
    void close();
    [[nodiscard]] bool closed() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    cv::Mat frame_;      // guarded by mutex_
    FrameTime drawn_at_; // guarded by mutex_
    bool fresh_ = false; // guarded by mutex_: frame_ has not been taken
    bool closed_ = false;
};

// One target, published for as long as this lives: it counts as a viewer, so that the render loop
// draws at its full rate. Connects, encodes and writes on a thread of its own; when the target
// cannot be reached or fails, it says so on standard error and tries again after 1, 2, 4 … 30 s,
// starting the video afresh, with a keyframe. Destroying it ends the video properly (a file gets
// its index) and waits for the thread.
class Publisher {
  public:
    // Throws PublishError when the target can never work (no format for a file's extension).
    Publisher(std::string target, const Settings& settings);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Render thread: the frame just drawn, upright 8-bit BGR of the settings' size.
    void offer(const cv::Mat& bgr, FrameTime drawn_at) { latest_.offer(bgr, drawn_at); }

  private:
    void publish(); // the encoder thread's body

    const std::string target_; // as given: never printed, it may hold a stream key
    const std::string shown_;  // as logs show it
    const Settings& settings_;
    const Watching watching_;
    LatestFrame latest_;
    std::thread thread_; // last: it starts once everything above exists
};

// Every publisher the settings name. Made by main before the render thread starts; the render
// thread offers it each frame, and main stops it as the process ends.
class Publishers {
  public:
    explicit Publishers(const Settings& settings);

    // Render thread.
    void offer(const cv::Mat& bgr, FrameTime drawn_at);
    // Ends every video properly; later offers are ignored. Main thread, once.
    void stop();

  private:
    std::mutex mutex_; // held by an offer and by stop, so that stop never frees what is in use
    std::vector<std::unique_ptr<Publisher>> publishers_;
};

} // namespace kelvaro
