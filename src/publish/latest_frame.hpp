#pragma once
// The hand-off of drawn frames from the render thread to an encoder thread.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <opencv2/core/mat.hpp>

#include "publish/video_publisher.hpp" // FrameTime

namespace kelvaro {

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

} // namespace kelvaro
