/*
 * A one-frame, latest-wins hand-off under one mutex and condition variable: offer overwrites the
 * slot and marks it fresh, take waits for a fresh frame or closing and swaps buffers, and close
 * wakes every waiter.
 */
#include "publish/latest_frame.hpp"

namespace kelvaro {

void LatestFrame::offer(const cv::Mat& bgr, FrameTime drawn_at) {
    {
        const std::lock_guard lock(mutex_);
        if (closed_)
            return;
        bgr.copyTo(frame_); // into the buffer the encoder last gave back, of the same size
        drawn_at_ = drawn_at;
        fresh_ = true;
    }
    // Notified after the lock is released, so the woken encoder need not block on the mutex.
    changed_.notify_one();
}

bool LatestFrame::take(cv::Mat& bgr, FrameTime& drawn_at, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // closed_ is checked even when the wait succeeded, so a frame still waiting at close is
    // dropped.
    if (!changed_.wait_for(lock, timeout, [this] { return fresh_ || closed_; }) || closed_)
        return false;
    cv::swap(frame_, bgr);
    drawn_at = drawn_at_;
    fresh_ = false;
    return true;
}

bool LatestFrame::closed_within(std::chrono::steady_clock::duration pause) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, pause, [this] { return closed_; });
}

void LatestFrame::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool LatestFrame::closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
}

} // namespace kelvaro
