#pragma once
// The shared avatar state: the only values that the render thread and the main thread share.
//
// current_mouth_open: written by every connection handler on the main thread, read once per frame
//   by the render thread. The last write wins; the value is never clamped here.
// frame_encoded: the latest frame record, its JPEG bytes and their Base64 text, both made once per
//   frame. The render thread replaces the whole reference once per frame; each frame sender (a
//   WebSocket client, an MJPEG stream, a single JPEG request) takes one snapshot per cycle and
//   sends from it. A published record is never changed, and is freed when its last holder lets go.
//   The reference is swapped under a lock held only to copy or swap one pointer. (libstdc++ 12's
//   std::atomic<std::shared_ptr> releases its inner lock with relaxed order after a load: a data
//   race by the memory model, which ThreadSanitizer reports. The mutex costs the same here.)
// render_status: how the render thread is doing, for /health and the viewer: the frames it has
//   published, and whether it stopped or failed, with the failure's description. Written by the
//   render thread (its end by the function that runs it), read by the main thread.
//
// Both cells are allocated once and never destroyed: the process may exit while the render thread
// is still publishing, and a static destructor must not pull a cell from under it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace kelvaro {

// One drawn frame in the two forms clients take it in.
struct EncodedFrame {
    std::string jpeg; // the quality-80 JPEG: MJPEG parts and /frame.jpg
    std::string text; // its Base64: the WebSocket frame message
};

using FrameRecord = std::shared_ptr<const EncodedFrame>;

class FrameCell {
  public:
    void store(FrameRecord frame) {
        const std::lock_guard lock(mutex_);
        frame_.swap(frame);
    } // the previous frame, now in `frame`, is released after the lock
    [[nodiscard]] FrameRecord load() const {
        const std::lock_guard lock(mutex_);
        return frame_;
    }

  private:
    mutable std::mutex mutex_;
    FrameRecord frame_;
};

enum class RenderState { drawing, stopped, failed };

class RenderStatus {
  public:
    struct Snapshot {
        RenderState state;
        std::uint64_t frames;
        std::string error; // empty unless failed
    };

    void count_frame() { frames_.fetch_add(1, std::memory_order_relaxed); }
    void stop() { state_.store(RenderState::stopped); }
    void fail(std::string error) {
        {
            const std::lock_guard lock(mutex_);
            error_ = std::move(error);
        }
        state_.store(RenderState::failed);
    }
    [[nodiscard]] Snapshot snapshot() const {
        Snapshot snapshot{state_.load(), frames_.load(std::memory_order_relaxed), {}};
        if (snapshot.state == RenderState::failed) {
            const std::lock_guard lock(mutex_);
            snapshot.error = error_;
        }
        return snapshot;
    }

  private:
    std::atomic<RenderState> state_{RenderState::drawing};
    std::atomic<std::uint64_t> frames_{0};
    mutable std::mutex mutex_;
    std::string error_; // guarded by mutex_, written once
};

inline std::atomic<double>& current_mouth_open = *new std::atomic<double>(0.0);
inline FrameCell& frame_encoded = *new FrameCell;
inline RenderStatus& render_status = *new RenderStatus;

inline void set_mouth_open(double level) {
    current_mouth_open.store(level);
}
[[nodiscard]] inline double mouth_open() {
    return current_mouth_open.load();
}

// Render thread: the JPEG and its Base64 text become the latest frame together, in one step.
inline void publish_frame(std::span<const std::uint8_t> jpeg, std::string text) {
    frame_encoded.store(std::make_shared<const EncodedFrame>(
        EncodedFrame{std::string(jpeg.begin(), jpeg.end()), std::move(text)}));
    render_status.count_frame();
}

// A snapshot of the latest frame, or null while none exists. An empty text counts as none.
[[nodiscard]] inline FrameRecord latest_frame() {
    FrameRecord frame = frame_encoded.load();
    return frame && !frame->text.empty() ? frame : nullptr;
}

} // namespace kelvaro
