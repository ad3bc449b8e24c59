/*
 * Lists a model's parameters, expressions and non-empty motion groups for clients, and drives one
 * model each frame from client requests and speech. direct() takes the pending requests from a
 * DirectionCell, applies an expression or motion, then computes the frame's parameter values:
 * mouth opening and shape, gaze, and client-sent values. These are set with weights before
 * speech-gesture offsets are added on top. Gaze is a point that follows the request exponentially,
 * with a presence weight that ramps in and out. A sent value is held, then eased out.
 */
#include "render/avatar_director.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "puppet/motion.hpp"
#include "render/render_loop.hpp"

namespace kelvaro {

namespace {

using Seconds = std::chrono::duration<double>;

// How the face turns to look at a point: head and eyes all the way, the body a little.
struct GazeRule {
    std::string_view id;
    // across reads the gaze point's x instead of its y; reach scales how far along the range the
    // parameter goes.
    bool across;
    double reach;
};
constexpr GazeRule gaze_rules[] = {
    {"ParamAngleX", true, 1.0},    {"ParamAngleY", false, 1.0},    {"ParamEyeBallX", true, 1.0},
    {"ParamEyeBallY", false, 1.0}, {"ParamBodyAngleX", true, 0.5},
};

// Seconds for the face to cover most of the way to a new point (about 1 - 1/e of it), and for the
// client's gaze to take over from the model's own, or to hand back.
constexpr double gaze_follow_seconds = 0.12;
// Presence rises linearly from 0 to 1 over 0.3 seconds and falls back over 0.6 seconds.
constexpr double gaze_take_over_seconds = 0.3;
constexpr double gaze_hand_back_seconds = 0.6;

// A parameter's value for a point -1..1 along its range: its default at 0, its ends at -1 and 1.
double along_range(const ModelDescription::Parameter& parameter, double t) {
    // With default 0, minimum -10 and maximum 30, t = 0.5 gives 15 and t = -0.5 gives -5. Each
    // side is scaled separately, so an uneven range still maps t = 0 to the default.
    return t >= 0 ? parameter.default_value + t * (parameter.maximum - parameter.default_value)
                  : parameter.default_value + t * (parameter.default_value - parameter.minimum);
}

} // namespace

ModelDescription describe(const puppet::ModelData& model) {
    ModelDescription description;
    for (const puppet::Parameter& parameter : model.parameters)
        description.parameters.push_back(
            {parameter.id, parameter.minimum, parameter.maximum, parameter.default_value});
    for (const puppet::ExpressionReference& expression : model.expressions)
        description.expressions.push_back(expression.name);
    for (const auto& [name, motions] : model.motion_groups)
        if (!motions.empty())
            description.motion_groups.push_back({name, motions.size()});
    return description;
}

AvatarDirector::AvatarDirector(const ModelDescription& model, unsigned seed)
    : model_(model), mouth_open_(model_.parameter_index(mouth_parameter)),
      mouth_shape_(model_.parameter_index("ParamMouthShape")),
      nod_(model_.parameter_index("ParamAngleY")),
      brow_left_(model_.parameter_index("ParamBrowLY")),
      brow_right_(model_.parameter_index("ParamBrowRY")), mouth_shapes_(seed), gestures_(seed + 1) {
    // Gaze rules for parameters the model lacks are skipped; the other rules still apply.
    for (const GazeRule& rule : gaze_rules)
        if (const auto index = model_.parameter_index(rule.id))
            gaze_parameters_.push_back({*index, rule.across, rule.reach});
}

void AvatarDirector::direct(const MouthLevel& mouth, DirectionCell& cell, puppet::LAppModel& model,
                            Clock::time_point now) {
    // The span passed is a sent value's whole life, held then eased out. frame_values drops a
    // value once that span has passed.
    const DirectionCell::Requests requests = cell.take(now, held_for + eased_over);
    // An outer value means an expression request; an empty inner value means the expression is
    // reset.
    if (requests.expression) {
        if (*requests.expression)
            model.SetExpression(**requests.expression);
        else
            model.ResetExpression();
    }
    if (requests.motion)
        (void)model.StartMotion(requests.motion->group, requests.motion->index);
    const FrameValues frame = frame_values(mouth, requests, now);
    // Values are set before offsets are added, so gestures move the head and brows on top of the
    // mouth, gaze and sent values.
    for (const ParameterValue& value : frame.values)
        model.SetParameterValue(value.parameter, value.value, value.weight);
    for (const ParameterOffset& offset : frame.offsets)
        model.AddParameterValue(offset.parameter, offset.amount);
}

void AvatarDirector::follow_gaze(const DirectionCell::Requests& requests, Clock::time_point now,
                                 double dt) {
    // A gaze request without a point, or one older than gaze_held_for, counts as not looking and
    // starts the hand-back.
    const bool looking =
        requests.gaze && requests.gaze->point && now - requests.gaze->sent_at < gaze_held_for;
    if (looking) {
        // Coming from the model's own gaze, the face starts from the point it is asked to look at
        // and the take-over alone makes the turn smooth.
        const GazePoint target = *requests.gaze->point;
        // At 60 frames a second, 1 - exp(-0.0167 / 0.12) is about 0.13, so each frame covers 13%
        // of the remaining distance.
        const double follow =
            gaze_presence_ == 0.0 ? 1.0 : 1.0 - std::exp(-dt / gaze_follow_seconds);
        gaze_.x += (target.x - gaze_.x) * follow;
        gaze_.y += (target.y - gaze_.y) * follow;
        gaze_presence_ = std::min(1.0, gaze_presence_ + dt / gaze_take_over_seconds);
    } else {
        gaze_presence_ = std::max(0.0, gaze_presence_ - dt / gaze_hand_back_seconds);
    }
}

AvatarDirector::FrameValues AvatarDirector::frame_values(const MouthLevel& mouth,
                                                         const DirectionCell::Requests& requests,
                                                         Clock::time_point now) {
    // The first frame gets dt 0, so the first frame's mouth, gesture and gaze updates all advance
    // by no time.
    const double dt = frame_clock_.step(now);
    FrameValues frame;
    std::vector<ParameterValue>& values = frame.values;
    const MouthShapes::Frame spoken = mouth_shapes_.update(mouth, dt);
    if (mouth_open_)
        values.push_back({*mouth_open_, spoken.open, 1.0});
    if (mouth_shape_)
        values.push_back({*mouth_shape_, spoken.shape, 1.0});
    const SpeechGestures::Offsets gesture = gestures_.update(spoken, dt);
    // head_down is negated onto the nod parameter. Zero amounts and parameters the model lacks add
    // no offset.
    for (const auto& [parameter, amount] :
         {std::pair{nod_, -gesture.head_down}, std::pair{brow_left_, gesture.brows_up},
          std::pair{brow_right_, gesture.brows_up}})
        if (parameter && amount != 0.0)
            frame.offsets.push_back({*parameter, amount});
    follow_gaze(requests, now, dt);
    if (gaze_presence_ > 0.0) {
        const double weight = puppet::eased(static_cast<float>(gaze_presence_));
        for (const GazeParameter& gazed : gaze_parameters_) {
            // Each parameter is given t = gaze coordinate times reach, so with reach 0.5 the body
            // turns half as far along its range as the head.
            const double t = (gazed.across ? gaze_.x : gaze_.y) * gazed.reach;
            values.push_back(
                {gazed.parameter, along_range(model_.parameters[gazed.parameter], t), weight});
        }
    }
    for (const DirectionCell::SentValue& sent : requests.parameters) {
        // fading is at or below 0 while the value is held and runs from 0 to 1 during the
        // ease-out. Halfway through the ease-out it is 0.5 and the weight is 1 - eased(0.5).
        const double fading = Seconds(now - sent.sent_at - held_for) / Seconds(eased_over);
        if (fading >= 1.0)
            continue;
        const double held = fading <= 0.0 ? 1.0 : 1.0 - puppet::eased(static_cast<float>(fading));
        // A sent value replaces mouth or gaze values for the same parameter instead of blending
        // with them. A later sent value for that parameter replaces an earlier one.
        std::erase_if(
            values, [&](const ParameterValue& v) { return v.parameter == sent.setting.parameter; });
        values.push_back({sent.setting.parameter, sent.setting.value, sent.setting.weight * held});
    }
    return frame;
}

} // namespace kelvaro
