#pragma once
// What clients asked of the avatar, turned into what the model does this frame. The mouth follows
// the speech level and vowel (speech.hpp), with nods and brow lifts on emphasis; parameter values
// stand while they are sent and ease back into the model's own animation after; the gaze is
// followed smoothly, as a face follows a cursor, and let go; expressions and motions are passed on.
// Owned and used by the render thread.

#include <chrono>
#include <optional>
#include <vector>

#include "avatar_direction.hpp"
#include "avatar_state.hpp"
#include "puppet/animation_clock.hpp"
#include "puppet/lapp_model.hpp"
#include "render/speech.hpp"

namespace kelvaro {

using namespace std::chrono_literals;

// The loaded model as clients see it.
[[nodiscard]] ModelDescription describe(const puppet::ModelData& model);

class AvatarDirector {
  public:
    using Clock = DirectionCell::Clock;

    static constexpr Clock::duration held_for = 1s; // a value stands this long after it is sent
    static constexpr Clock::duration eased_over = 500ms; // then fades into the model's animation
    static constexpr Clock::duration gaze_held_for = 1s; // the gaze is let go after this silence

    // A parameter moved by this much from where the model's own animation has it.
    struct ParameterOffset {
        std::size_t parameter;
        double amount;
    };
    struct FrameValues {
        std::vector<ParameterValue> values; // set over the model's animation, by weight
        std::vector<ParameterOffset> offsets;
    };

    explicit AvatarDirector(const ModelDescription& model, unsigned seed = 7);

    // Hands the mouth level and the requests waiting in `cell` to the model: called once per
    // frame, before the model's update.
    void direct(const MouthLevel& mouth, DirectionCell& cell, puppet::LAppModel& model,
                Clock::time_point now);

    // The parameter values for a frame at `now`, from the mouth level and what was taken: the
    // mouth and the gaze first, then the values sent, which win over them; and the gestures of
    // speech, added to the model's own animation.
    [[nodiscard]] FrameValues frame_values(const MouthLevel& mouth,
                                           const DirectionCell::Requests& requests,
                                           Clock::time_point now);

  private:
    // A parameter the gaze moves, and how far toward its ends a full look to one side takes it.
    struct GazeParameter {
        std::size_t parameter;
        bool across; // follows x, else y
        double reach;
    };

    void follow_gaze(const DirectionCell::Requests& requests, Clock::time_point now, double dt);

    const ModelDescription model_;
    // The parameters speech moves, those the model has.
    std::optional<std::size_t> mouth_open_, mouth_shape_, nod_, brow_left_, brow_right_;
    MouthShapes mouth_shapes_;
    SpeechGestures gestures_;
    std::vector<GazeParameter> gaze_parameters_; // those the model has
    GazePoint gaze_{0.0, 0.0};                   // where the face looks now
    double gaze_presence_ = 0.0;                 // 0: the model's own gaze, 1: the client's
    puppet::AnimationClock frame_clock_;         // steps of the eases: mouth, gestures, gaze
};

} // namespace kelvaro
