#pragma once
// The animation's time step for each update of a model. Owned by whoever updates it: the model for
// its real-time Update, the render loop for its frames.

#include <algorithm>
#include <chrono>

namespace puppet {

// Real time since the step before: none for the first, and at most a quarter of a second, so that
// a stall (a debugger, a suspended machine) does not fling the animation forward. A pause (nobody
// watching, so nothing drawn) counts as one more step like the last: the avatar carries on from
// where it stopped, as if no time had passed.
class AnimationClock {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr double longest_step = 0.25; // seconds

    // Seconds to advance the animation by at `now`.
    [[nodiscard]] double step(Clock::time_point now) {
        if (before_ == Before::frame)
            last_step_ = std::clamp(Seconds(now - last_).count(), 0.0, longest_step);
        else if (before_ == Before::nothing)
            last_step_ = 0.0;
        last_ = now;
        before_ = Before::frame;
        return last_step_;
    }

    // Updates stop here for a while, until the next step.
    void pause() {
        if (before_ == Before::frame)
            before_ = Before::pause;
    }

  private:
    using Seconds = std::chrono::duration<double>;
    enum class Before { nothing, frame, pause }; // what came before the next step

    Before before_ = Before::nothing;
    Clock::time_point last_{}; // of the last step
    double last_step_ = 0.0;   // seconds
};

} // namespace puppet
