#pragma once
// What keeps a model alive when nothing else moves it: eye blinks at natural, random intervals,
// and breathing with a slight sway of head and body; and the envelope that turns a speech level
// into a mouth that moves like one. Per model, render thread only.

#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "puppet/model_frame.hpp"

namespace puppet {

// Closes and opens the eyes of the setting file's EyeBlink group now and then: mostly every two to
// six seconds, now and again twice in a row.
class EyeBlink {
  public:
    EyeBlink(const ModelData& model, unsigned seed);

    // Advances by dt seconds and scales the eye parameters by how open the eyes are.
    void update(double dt, ModelFrame& frame);

  private:
    [[nodiscard]] double openness() const;
    void schedule_next();

    std::vector<std::size_t> eyes_;
    std::mt19937 random_;
    enum class Phase { open, closing, closed, opening } phase_ = Phase::open;
    double time_in_phase_ = 0;
    double open_for_ = 0; // how long the eyes stay open this time
};

// Eye darts: the gaze jumps to a nearby point in one or two frames, as eyes do, and rests there
// for half a second to three seconds before the next jump; every few jumps it comes back to the
// middle. Added to ParamEyeBallX/Y over whatever the motions set.
class EyeDarts {
  public:
    static constexpr double jump_seconds = 0.05;
    static constexpr double shortest_rest = 0.5;
    static constexpr double longest_rest = 3.0;

    EyeDarts(const ModelData& model, unsigned seed);

    void update(double dt, ModelFrame& frame);

  private:
    struct Point {
        double x, y;
    };

    void jump();

    std::optional<std::size_t> across_, up_; // ParamEyeBallX, ParamEyeBallY
    std::mt19937 random_;
    Point from_{0, 0}, to_{0, 0};
    double time_ = 0;     // since the current jump began
    double rest_for_ = 0; // after it ends, until the next
};

// Breathing and a slight sway: ParamBreath rises and falls once every four seconds or so, while
// ParamAngleX/Y/Z and ParamBodyAngleX drift, each along a sum of slow sines whose periods share no
// common beat, so that the sway never visibly repeats. Added to whatever the model's motions set.
class Breath {
  public:
    static constexpr double breath_period = 3.9; // seconds

    explicit Breath(const ModelData& model);

    void update(double dt, ModelFrame& frame);

  private:
    struct Wave {
        std::size_t parameter;
        double offset, amplitude, period; // value += offset + amplitude * sin(2 pi t / period)
    };
    std::vector<Wave> waves_;
    double time_ = 0;
};

// The mouth's opening from the speech level clients send, a few dozen times a second: it opens at
// once, so that lip-sync adds no delay, and closes over about a tenth of a second, so that a level
// that drops for one message between syllables shows as a mouth closing a little, not slamming
// shut and open again.
class MouthEnvelope {
  public:
    static constexpr double closing_seconds = 0.1; // from wide open to shut

    // The opening (0..1) for a frame dt seconds after the last, from the level now standing.
    // Levels outside 0..1 count as their nearest end; NaN as 0.
    double update(double level, double dt);

  private:
    double opening_ = 0.0;
};

} // namespace puppet
