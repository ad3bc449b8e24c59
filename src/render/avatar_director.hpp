#pragma once
// What clients asked of the avatar, turned into what the model does this frame. The mouth follows
// the speech level through an envelope; parameter values stand while they are sent and ease back
// into the model's own animation after; the gaze is followed smoothly, as a face follows a cursor,
// and let go; expressions and motions are passed on. Owned and used by the render thread.

#include <chrono>
#include <optional>
#include <vector>

#include "avatar_direction.hpp"
#include "avatar_state.hpp"
#include "puppet/ambient.hpp"
#include "puppet/lapp_model.hpp"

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

    explicit AvatarDirector(const ModelDescription& model);

    // Hands the mouth level and the requests waiting in `cell` to the model: called once per
    // frame, before the model's update.
    void direct(double mouth_level, DirectionCell& cell, puppet::LAppModel& model,
                Clock::time_point now);

    // The parameter values for a frame at `now`, from the mouth level and what was taken: the
    // mouth and the gaze first, then the values sent, which win over them.
    [[nodiscard]] std::vector<ParameterValue> frame_values(double mouth_level,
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
    std::optional<std::size_t> mouth_; // the mouth's opening parameter, if the model has one
    puppet::MouthEnvelope mouth_envelope_;
    std::vector<GazeParameter> gaze_parameters_; // those the model has
    GazePoint gaze_{0.0, 0.0};                   // where the face looks now
    double gaze_presence_ = 0.0;                 // 0: the model's own gaze, 1: the client's
    std::optional<Clock::time_point> last_frame_;
};

} // namespace kelvaro
