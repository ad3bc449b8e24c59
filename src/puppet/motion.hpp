#pragma once
// Motions: keyframed curves from *.motion3.json files, played with eased fades into a ModelFrame,
// and the idle group that keeps the model moving when nothing else plays. Loaded motions are
// immutable and may be shared; players and the idle scheduler belong to the render thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "puppet/model_data.hpp"
#include "puppet/model_frame.hpp"

namespace puppet {

enum class CurveTarget {
    parameter,       // the parameter with the curve's id
    part_opacity,    // the part with the curve's id
    model_opacity,   // ModelFrame::model_opacity
    model_eye_blink, // scales every parameter of the EyeBlink group
    model_lip_sync,  // adds to every parameter of the LipSync group
    model_other,     // a Model id this runtime does not know: no effect
};

struct CurvePoint {
    float time;
    float value;
};

// The segment type codes of the file.
enum class SegmentType : std::uint8_t { linear = 0, bezier = 1, stepped = 2, inverse_stepped = 3 };

struct CurveSegment {
    SegmentType type;
    std::size_t start; // index of its start point; it ends 1 point later, or 3 for a Bezier

    [[nodiscard]] std::size_t end() const { return start + (type == SegmentType::bezier ? 3 : 1); }
};

struct MotionCurve {
    CurveTarget target;
    std::string id;
    // What the curve writes: one parameter or one part index, or the group's parameter indices
    // for EyeBlink and LipSync. Empty when the model has no such id: the curve has no effect.
    std::vector<std::size_t> targets;
    FadeTimes fades;
    std::vector<CurvePoint> points; // the first point, then each segment's points in turn
    std::vector<CurveSegment> segments;
    bool restricted_beziers = false; // Bezier handles sit at 1/3 and 2/3 of their segment's time
    bool drives_eyes = false;        // targets an EyeBlink group parameter, or is Model/EyeBlink

    // The value at a time in seconds: the first value before the first point, the last after
    // the last one.
    [[nodiscard]] float value_at(float time) const;
};

struct MotionEvent {
    float time;
    std::string value;
};

struct Motion {
    float duration; // seconds, above 0
    bool loop = false;
    FadeTimes fades;
    std::vector<MotionCurve> curves; // in file order, those without effect included
    std::vector<MotionEvent> events; // the file's UserData, in file order
    bool drives_eyes = false;        // some curve does

    // The time the curves are read at, for a playing time in seconds since the start: looping
    // motions wrap it by their duration.
    [[nodiscard]] float curve_time(double playing_time) const;
};

// Loads a *.motion3.json for the given model. Throws ModelError naming the file, the JSON path and
// what was expected.
[[nodiscard]] Motion load_motion(const std::filesystem::path& file, const ModelData& model);

// The fade times a motion plays with: its own where it has them, else the entry's, else the
// default. Negative and NaN times count as not given.
[[nodiscard]] FadeTimes resolved_fades(const Motion& motion, FadeTimes entry);

// 0 to 1 along a half cosine wave as x goes from 0 to 1; clamped outside.
[[nodiscard]] float eased(float x);

enum class MotionHandle : std::uint64_t {};

struct MotionUpdate {
    bool drove_eyes = false; // automatic eye blink stays off for this frame
};

// Plays motions over each other. Starting one fades out all that play (a crossfade); each one is
// dropped once its fade-out is over or, when it does not loop, at its end.
class MotionPlayer {
  public:
    MotionHandle start(std::shared_ptr<const Motion> motion, FadeTimes entry_fades = {});

    // Moves every motion on by dt seconds and blends them, oldest first, into a frame that holds
    // the model's defaults.
    [[nodiscard]] MotionUpdate update(float dt, ModelFrame& frame);

    // The playing time of a motion that plays and has not been faded out by a newer one.
    [[nodiscard]] std::optional<double> running_time(MotionHandle handle) const;
    [[nodiscard]] bool empty() const { return playing_.empty(); }

  private:
    struct Playing {
        std::shared_ptr<const Motion> motion;
        MotionHandle handle;
        FadeTimes fades;   // resolved: both set
        double time = 0.0; // playing time; double so that hours of looping stay exact
        std::optional<double> stopped_at; // when a newer motion started
        double end;                       // when it is dropped: infinite while it loops unstopped
    };

    static void stop(Playing& playing);
    static void apply(const Playing& playing, ModelFrame& frame);

    std::vector<Playing> playing_; // oldest first
    std::uint64_t next_handle_ = 0;
};

// Keeps one of the Idle group's motions playing. They are dealt from a shuffled bag: every motion
// plays once before any plays again, and a new bag never opens with the one that just played, so
// none repeats back to back and each comes round within twice the group's size. The next one
// starts as the current one begins to fade out (a non-looping motion fades out by its end, a
// looping one after one pass), so they crossfade. While a motion started elsewhere plays, it waits
// until all are over.
class IdleMotions {
  public:
    // Loads the group's files; throws ModelError for a broken one.
    IdleMotions(std::span<const MotionEntry> group, const ModelData& model, std::mt19937 random);

    // Call before MotionPlayer::update, each frame.
    void update(MotionPlayer& player);

    // The group index of the idle motion started last.
    [[nodiscard]] std::optional<std::size_t> current() const { return current_; }

  private:
    struct Idle {
        std::shared_ptr<const Motion> motion;
        FadeTimes fades;
    };

    void start_next(MotionPlayer& player);

    std::vector<Idle> motions_;
    std::mt19937 random_;
    std::vector<std::size_t> bag_; // group indices still to play this round, the next one last
    std::optional<std::size_t> current_;
    MotionHandle handle_{};
    double next_at_ = 0.0; // the current motion's running time at which the next one starts
};

} // namespace puppet
