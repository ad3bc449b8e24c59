#pragma once
// The shared avatar state: the only values that the render thread and the main thread share.
//
// mouth: the mouth level and the client that set it last. Written by every connection handler on
//   the main thread, read once per frame by the render thread. The last write wins; the value is
//   never clamped here. When the client that set it last goes away, the mouth closes.
// directions: what clients ask of the avatar beyond the mouth (parameters, expression, motion,
//   gaze). Written by the connection handlers, taken once per frame by the render thread.
// model_description: the loaded model as clients see it, published once by the render thread
//   after loading, read by the main thread to check requests and to answer /model.json.
// frame_encoded: the latest frame record, its JPEG bytes and their Base64 text, both made once per
//   frame. The render thread replaces the whole reference once per frame; each frame sender (a
//   WebSocket client, an MJPEG stream, a single JPEG request) takes one snapshot per cycle and
//   sends from it. A published record is never changed, and is freed when its last holder lets go.
// audience: how many frame senders are waiting for frames. Counted up and down by the senders on
//   the main thread; with drawing paused while nobody watches, the render thread sleeps on it.
// render_status: how the render thread is doing, for /health and the viewer: the frames it has
//   published, and whether it stopped or failed, with the failure's description. Written by the
//   render thread (its end by the function that runs it), read by the main thread.
//
// Every lock here is held only to copy or swap a few values, never across any other work.
// (Snapshot references are swapped under a mutex rather than held in std::atomic<shared_ptr>:
// libstdc++ 12's releases its inner lock with relaxed order after a load, a data race by the
// memory model, which ThreadSanitizer reports. The mutex costs the same here.)
//
// The cells are allocated once and never destroyed: the process may exit while the render thread
// is still publishing, and a static destructor must not pull a cell from under it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "avatar_direction.hpp"

namespace kelvaro {

// One drawn frame in the two forms clients take it in.
struct EncodedFrame {
    std::string jpeg; // the quality-80 JPEG: MJPEG parts and /frame.jpg
    std::string text; // its Base64: the WebSocket frame message
    std::chrono::steady_clock::time_point drawn_at{}; // when drawing it began
};

using FrameRecord = std::shared_ptr<const EncodedFrame>;

// A reference to an immutable value that one thread replaces and others take snapshots of.
template <typename T> class SnapshotCell {
  public:
    using Reference = std::shared_ptr<const T>;

    void store(Reference value) {
        const std::lock_guard lock(mutex_);
        value_.swap(value);
    } // the previous value, now in `value`, is released after the lock
    [[nodiscard]] Reference load() const {
        const std::lock_guard lock(mutex_);
        return value_;
    }

  private:
    mutable std::mutex mutex_;
    Reference value_;
};

using FrameCell = SnapshotCell<EncodedFrame>;

// Who sent a message: each WebSocket connection has its own number; 0 is nobody in particular.
using ClientId = std::uint64_t;

// The mouth level, and the vowel hint sent with it, with the client that set them.
class MouthCell {
  public:
    void set(MouthLevel level, ClientId client) {
        const std::lock_guard lock(mutex_);
        level_ = level;
        client_ = client;
    }
    // The client is gone: if its level is the one that stands, the mouth closes.
    void release(ClientId client) {
        const std::lock_guard lock(mutex_);
        if (client_ == client && client != 0) {
            level_ = {};
            client_ = 0;
        }
    }
    [[nodiscard]] MouthLevel level() const {
        const std::lock_guard lock(mutex_);
        return level_;
    }

  private:
    mutable std::mutex mutex_;
    MouthLevel level_;
    ClientId client_ = 0;
};

// What clients have asked of the avatar, waiting for the render thread. Parameter values and the
// gaze carry the time they were last sent, so that the render thread can hold them a while and
// then let go; an expression and a motion are one-off requests, taken once (a newer one before
// the next frame replaces an older one).
class DirectionCell {
  public:
    using Clock = std::chrono::steady_clock;

    struct SentValue {
        ParameterValue setting;
        Clock::time_point sent_at;
    };
    struct Gaze {
        std::optional<GazePoint> point; // none: let go
        Clock::time_point sent_at;
    };
    struct Requests {
        std::vector<SentValue> parameters;
        std::optional<std::optional<std::string>> expression; // a change to this, or to none
        std::optional<MotionRequest> motion;
        std::optional<Gaze> gaze; // the last one sent, if any was
    };

    void set_parameters(std::span<const ParameterValue> values, Clock::time_point now) {
        const std::lock_guard lock(mutex_);
        for (const ParameterValue& value : values) {
            const auto same =
                std::ranges::find(requests_.parameters, value.parameter,
                                  [](const SentValue& v) { return v.setting.parameter; });
            if (same != requests_.parameters.end())
                *same = {value, now};
            else
                requests_.parameters.push_back({value, now});
        }
    }
    void set_expression(std::optional<std::string> name) {
        const std::lock_guard lock(mutex_);
        requests_.expression = std::move(name);
    }
    void start_motion(MotionRequest motion) {
        const std::lock_guard lock(mutex_);
        requests_.motion = std::move(motion);
    }
    void look_at(std::optional<GazePoint> point, Clock::time_point now) {
        const std::lock_guard lock(mutex_);
        requests_.gaze = Gaze{point, now};
    }

    // Render thread, once per frame: the values sent within `kept` of now and the gaze, and the
    // one-off requests, which are then gone. Older values are forgotten.
    [[nodiscard]] Requests take(Clock::time_point now, Clock::duration kept) {
        const std::lock_guard lock(mutex_);
        std::erase_if(requests_.parameters,
                      [&](const SentValue& value) { return now - value.sent_at > kept; });
        Requests taken;
        taken.parameters = requests_.parameters;
        taken.gaze = requests_.gaze;
        taken.expression = std::exchange(requests_.expression, std::nullopt);
        taken.motion = std::exchange(requests_.motion, std::nullopt);
        return taken;
    }

  private:
    std::mutex mutex_;
    Requests requests_;
};

// The frame senders waiting for frames: WebSocket clients, MJPEG streams and single-frame
// requests. The render thread may sleep while there are none, and wakes as one arrives.
class Audience {
  public:
    void arrive() {
        {
            const std::lock_guard lock(mutex_);
            ++viewers_;
        }
        someone_came_.notify_one();
    }
    void leave() {
        const std::lock_guard lock(mutex_);
        --viewers_;
    }
    // Render thread: true at once while someone watches, else as soon as someone arrives; false
    // when `patience` has passed with nobody.
    [[nodiscard]] bool wait_for_viewer(std::chrono::steady_clock::duration patience) {
        std::unique_lock lock(mutex_);
        return someone_came_.wait_for(lock, patience, [this] { return viewers_ > 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable someone_came_;
    std::size_t viewers_ = 0; // guarded by mutex_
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

inline MouthCell& current_mouth_open = *new MouthCell;
inline DirectionCell& directions = *new DirectionCell;
inline SnapshotCell<ModelDescription>& model_description = *new SnapshotCell<ModelDescription>;
inline FrameCell& frame_encoded = *new FrameCell;
inline Audience& audience = *new Audience;
inline RenderStatus& render_status = *new RenderStatus;

// One viewer in the audience for as long as it lives.
class Watching {
  public:
    Watching() { audience.arrive(); }
    ~Watching() { audience.leave(); }
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;
};

inline void set_mouth_open(double level, ClientId client = 0,
                           std::optional<Vowel> vowel = std::nullopt) {
    current_mouth_open.set({level, vowel}, client);
}
[[nodiscard]] inline MouthLevel mouth_open() {
    return current_mouth_open.level();
}

// Render thread: the JPEG and its Base64 text, of a frame whose drawing began at `drawn_at`,
// become the latest frame together, in one step.
inline void publish_frame(std::span<const std::uint8_t> jpeg, std::string text,
                          std::chrono::steady_clock::time_point drawn_at) {
    frame_encoded.store(std::make_shared<const EncodedFrame>(
        EncodedFrame{std::string(jpeg.begin(), jpeg.end()), std::move(text), drawn_at}));
    render_status.count_frame();
}

// A snapshot of the latest frame, or null while none exists. An empty text counts as none.
[[nodiscard]] inline FrameRecord latest_frame() {
    FrameRecord frame = frame_encoded.load();
    return frame && !frame->text.empty() ? frame : nullptr;
}

} // namespace kelvaro
