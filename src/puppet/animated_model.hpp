#pragma once
// A loaded model with everything that animates it, and no GL: the setting file and every file it
// names, the idle motions and those started from outside, eye blink and darts, expressions, breath,
// physics and pose, run in that order by update(). Values set from outside go in before physics,
// which swings the hair after them, and are set again after pose, so that they stand as set.
// LAppModel draws one; the model fuzz target runs one alone. Owned and touched by one thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "puppet/ambient.hpp"
#include "puppet/deform.hpp"
#include "puppet/expression.hpp"
#include "puppet/model_data.hpp"
#include "puppet/model_frame.hpp"
#include "puppet/motion.hpp"
#include "puppet/physics.hpp"
#include "puppet/pose.hpp"

namespace puppet {

class AnimatedModel {
  public:
    // Loads the setting file and every file it names; throws ModelError naming the bad file.
    // `seed` starts the random choices (idle motion, blink intervals).
    AnimatedModel(const std::filesystem::path& setting_file, std::uint32_t seed);

    [[nodiscard]] const ModelData& data() const { return model_; }
    [[nodiscard]] const ModelFrame& frame() const { return frame_; }

    // Latches a value for the next update: weight 1 replaces the parameter's value, a smaller
    // weight blends with it.
    void latch(std::size_t parameter, double value, double weight);
    // Adds to the parameter's animated value in the next update, before physics.
    void add(std::size_t parameter, double amount);
    // Advances the animation by this many seconds, then applies the latched values.
    void update(double seconds);
    // Fades in the expression of this name; an unknown name changes nothing.
    void start_expression(std::string_view name);
    // Fades out whatever expression shows.
    void stop_expression();
    // Plays a motion of a setting file group once, over the idle ones, which wait for it; without
    // an index, one of the group at random. False, and nothing plays, for an unknown group or
    // index.
    bool start_motion(std::string_view group, std::optional<std::size_t> index);
    // The mesh vertices, opacities and draw orders of the current frame.
    const DeformedModel& deform();

  private:
    struct Latched {
        double value;
        double weight;
    };
    struct GroupMotion {
        std::shared_ptr<const Motion> motion; // made to play once
        FadeTimes fades;
    };

    void apply_latched();

    ModelData model_;
    ModelFrame frame_;
    MotionPlayer motions_;
    std::map<std::string, std::vector<GroupMotion>, std::less<>> motion_groups_;
    std::mt19937 random_;             // picks a group's motion when none is named
    std::optional<IdleMotions> idle_; // when the setting file has an "Idle" group
    EyeBlink eye_blink_;
    EyeDarts eye_darts_;
    std::vector<std::pair<std::string, std::shared_ptr<const Expression>>> expressions_; // by name
    ExpressionPlayer expression_;
    Breath breath_;
    std::optional<PhysicsRig> physics_rig_;
    PhysicsState physics_;
    std::optional<PoseRig> pose_rig_;
    PoseState pose_;
    std::vector<std::optional<Latched>> latched_; // per parameter, until the next update
    std::vector<double> latched_values_;          // what the latched ones came to, this update
    std::vector<double> added_;                   // per parameter, until the next update
    std::vector<float> drawn_values_;
    DeformedModel deformed_;
};

} // namespace puppet
