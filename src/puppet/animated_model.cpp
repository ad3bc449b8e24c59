#include "puppet/animated_model.hpp"

#include <random>

namespace puppet {

AnimatedModel::AnimatedModel(const std::filesystem::path& setting_file, std::uint32_t seed)
    : model_(load_model(setting_file)), eye_blink_(model_, seed), breath_(model_) {
    if (const auto idle_group = model_.motion_groups.find("Idle");
        idle_group != model_.motion_groups.end() && !idle_group->second.empty())
        idle_.emplace(idle_group->second, model_, std::mt19937(seed + 1));
    for (const ExpressionReference& reference : model_.expressions)
        expressions_.emplace_back(reference.name, std::make_shared<const Expression>(
                                                      load_expression(reference.file, model_)));
    if (model_.physics)
        physics_rig_ = load_physics(*model_.physics, model_);
    if (model_.pose)
        pose_rig_ = load_pose(*model_.pose, model_);
    latched_.resize(model_.parameters.size());
    frame_.reset(model_);
}

void AnimatedModel::latch(std::size_t parameter, double value, double weight) {
    latched_.at(parameter) = Latched{value, weight};
}

void AnimatedModel::update(double seconds) {
    frame_.reset(model_);
    if (idle_)
        idle_->update(motions_);
    const bool eyes_animated = motions_.update(static_cast<float>(seconds), frame_).drove_eyes;
    if (!eyes_animated)
        eye_blink_.update(seconds, frame_);
    expression_.update(seconds, frame_);
    breath_.update(seconds, frame_);
    if (physics_rig_)
        physics_.update(*physics_rig_, model_, seconds, frame_);
    if (pose_rig_)
        pose_.update(*pose_rig_, seconds, frame_);
    // Values set from outside go last, so that they win over anything the model animates itself.
    for (std::size_t i = 0; i < frame_.parameters.size(); ++i) {
        if (!latched_[i])
            continue;
        const auto [value, weight] = *latched_[i];
        double& current = frame_.parameters[i];
        current = weight >= 1.0 ? value : current + (value - current) * weight;
        latched_[i].reset();
    }
}

void AnimatedModel::start_expression(std::string_view name) {
    for (const auto& [expression_name, expression] : expressions_)
        if (expression_name == name)
            expression_.start(expression);
}

const DeformedModel& AnimatedModel::deform() {
    drawn_values_.resize(frame_.parameters.size());
    for (std::size_t i = 0; i < frame_.parameters.size(); ++i)
        drawn_values_[i] = model_.parameters[i].drawn(frame_.parameters[i]);
    puppet::deform(model_, drawn_values_, frame_.part_opacities, frame_.model_opacity, deformed_);
    return deformed_;
}

} // namespace puppet
