/*
 * Loads a model and every file its setting file names, then on each update rebuilds the frame from
 * scratch and layers onto it, in order, motions, blink, eye darts, expression, breath, outside
 * additions and latches, physics and pose. Latched parameters are written again after pose.
 * Additions and latches collect between updates and are spent by the next one.
 */
#include "puppet/animated_model.hpp"

#include <random>
#include <utility>

namespace puppet {

// Each random user gets its own seed offset (blink seed, idle +1, motion pick +2, darts +3) so
// their streams differ. eye_blink_, eye_darts_ and breath_ read model_, which is already filled
// because the class declares it before them.
AnimatedModel::AnimatedModel(const std::filesystem::path& setting_file, std::uint32_t seed)
    : model_(load_model(setting_file)), random_(seed + 2), eye_blink_(model_, seed),
      eye_darts_(model_, seed + 3), breath_(model_) {
    // Idle motions exist only for a non-empty "Idle" group; that group is still loaded below like
    // any other, so start_motion can play one of its motions once.
    if (const auto idle_group = model_.motion_groups.find("Idle");
        idle_group != model_.motion_groups.end() && !idle_group->second.empty())
        idle_.emplace(idle_group->second, model_, std::mt19937(seed + 1));
    for (const auto& [name, entries] : model_.motion_groups) {
        std::vector<GroupMotion>& group = motion_groups_[name];
        for (const MotionEntry& entry : entries) {
            Motion motion = load_motion(entry.file, model_);
            // Forced to play once, whatever its file says, so a started motion always comes to an
            // end.
            motion.loop = false;
            group.push_back({std::make_shared<const Motion>(std::move(motion)), entry.fades});
        }
    }
    for (const ExpressionReference& reference : model_.expressions)
        expressions_.emplace_back(reference.name, std::make_shared<const Expression>(
                                                      load_expression(reference.file, model_)));
    if (model_.physics)
        physics_rig_ = load_physics(*model_.physics, model_);
    if (model_.pose)
        pose_rig_ = load_pose(*model_.pose, model_);
    latched_.resize(model_.parameters.size());
    latched_values_.resize(model_.parameters.size());
    added_.resize(model_.parameters.size());
    frame_.reset(model_);
}

void AnimatedModel::latch(std::size_t parameter, double value, double weight) {
    // at() throws std::out_of_range for an index past the parameters; a second latch of one
    // parameter before the update replaces the first.
    latched_.at(parameter) = Latched{value, weight};
}

void AnimatedModel::add(std::size_t parameter, double amount) {
    added_.at(parameter) += amount;
}

void AnimatedModel::update(double seconds) {
    frame_.reset(model_);
    if (idle_)
        idle_->update(motions_);
    const bool eyes_animated = motions_.update(static_cast<float>(seconds), frame_).drove_eyes;
    // Blinking is skipped while a motion drives the eyes, so the two don't fight over the same
    // parameters.
    if (!eyes_animated)
        eye_blink_.update(seconds, frame_);
    eye_darts_.update(seconds, frame_);
    expression_.update(seconds, frame_);
    breath_.update(seconds, frame_);
    apply_latched();
    if (physics_rig_)
        physics_.update(*physics_rig_, model_, seconds, frame_);
    if (pose_rig_)
        pose_.update(*pose_rig_, seconds, frame_);
    // Physics and pose may write a latched parameter too; the value set from outside wins.
    for (std::size_t i = 0; i < frame_.parameters.size(); ++i) {
        if (latched_[i])
            frame_.parameters[i] = latched_values_[i];
        latched_[i].reset();
    }
}

void AnimatedModel::apply_latched() {
    for (std::size_t i = 0; i < frame_.parameters.size(); ++i) {
        // Additions go in before the latch, so a latch of weight 1 overrides them; exchange also
        // zeroes each one for the next update.
        frame_.parameters[i] += std::exchange(added_[i], 0.0);
        if (!latched_[i])
            continue;
        const auto [value, weight] = *latched_[i];
        double& current = frame_.parameters[i];
        // From 0.2 toward 1.0 at weight 0.5 this gives 0.6; that blended result, not the raw
        // value, is what update() restores after pose.
        current = weight >= 1.0 ? value : current + (value - current) * weight;
        latched_values_[i] = current;
    }
}

void AnimatedModel::start_expression(std::string_view name) {
    // With several expressions of one name, each is started in turn, so the last one listed ends
    // up showing.
    for (const auto& [expression_name, expression] : expressions_)
        if (expression_name == name)
            expression_.start(expression);
}

void AnimatedModel::stop_expression() {
    expression_.start(nullptr);
}

bool AnimatedModel::start_motion(std::string_view group_name, std::optional<std::size_t> index) {
    const auto group = motion_groups_.find(group_name);
    if (group == motion_groups_.end() || group->second.empty())
        return false;
    const std::vector<GroupMotion>& motions = group->second;
    if (!index)
        index = std::uniform_int_distribution<std::size_t>(0, motions.size() - 1)(random_);
    if (*index >= motions.size())
        return false;
    motions_.start(motions[*index].motion, motions[*index].fades);
    return true;
}

const DeformedModel& AnimatedModel::deform() {
    drawn_values_.resize(frame_.parameters.size());
    for (std::size_t i = 0; i < frame_.parameters.size(); ++i)
        drawn_values_[i] = model_.parameters[i].drawn(frame_.parameters[i]);
    puppet::deform(model_, drawn_values_, frame_.part_opacities, frame_.model_opacity, deformed_);
    return deformed_;
}

} // namespace puppet
