#pragma once
// The animation's time step for each frame drawn. Render thread only.

#include <algorithm>
#include <chrono>

namespace kelvaro {

// Real time since the frame before: none for the first frame, and at most a quarter of a second,
// so that a stall (a debugger, a suspended machine) does not fling the animation forward. A pause
// in drawing (nobody watching) counts as one frame: the avatar carries on from where it stopped,
// as if no time had passed.
class AnimationClock {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr double longest_step = 0.25; // seconds

    explicit AnimationClock(Clock::duration frame) : frame_(frame) {}

    // Seconds to advance the animation by for a frame drawn at `now`.
    [[nodiscard]] double step(Clock::time_point now) {
        double seconds = 0.0;
        if (before_ == Before::pause)
            seconds = Seconds(frame_).count();
        else if (before_ == Before::frame)
            seconds = std::clamp(Seconds(now - last_).count(), 0.0, longest_step);
        last_ = now;
        before_ = Before::frame;
        return seconds;
    }

    // Drawing stops here, until the next step.
    void pause() {
        if (before_ == Before::frame)
            before_ = Before::pause;
    }

  private:
    using Seconds = std::chrono::duration<double>;
    enum class Before { nothing, frame, pause }; // what came before the next step

    Clock::duration frame_;
    Before before_ = Before::nothing;
    Clock::time_point last_{}; // of the last step
};

} // namespace kelvaro
