#pragma once
// Pose (*.pose3.json): groups of alternative parts (arms down / arms raised, say) of which one is
// shown at a time, with a short crossfade on a switch. A PoseRig is loaded once and never changes;
// a PoseState holds one model's part opacities between frames. Render thread only.
//
// Each frame, the part a group shows is the first whose opacity in the frame (its default, or what
// a motion's PartOpacity curve set) is above 0; when all are at 0 the group keeps the part it
// showed, initially its first. The shown part's opacity rises by dt / FadeInTime; every other part
// of the group stays at or below hidden_limit(shown opacity). Linked parts copy their part.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "puppet/model_data.hpp"
#include "puppet/model_frame.hpp"

namespace puppet {

// How much of what lies behind a group may show through it while it switches.
inline constexpr float pose_show_through_limit = 0.15f;

// The most opacity the parts a group is switching away from keep while the shown part is at
// `shown_opacity`: as much as lets no more than pose_show_through_limit of what lies behind show
// through both, (1 - shown) * (1 - hidden) <= limit, and 0 once the shown part alone achieves that.
[[nodiscard]] float hidden_limit(float shown_opacity);

struct PoseEntry {
    std::size_t part;               // index into ModelData::parts
    std::vector<std::size_t> links; // parts that copy this one's opacity
};

struct PoseRig {
    double fade_in_time = 0.5;                  // seconds; 0 switches at once
    std::vector<std::vector<PoseEntry>> groups; // entries whose part the model lacks left out
};

// Loads a pose file for `model`. Throws ModelError naming the file and the JSON path.
[[nodiscard]] PoseRig load_pose(const std::filesystem::path& file, const ModelData& model);

// The opacities of every group's parts, between frames.
class PoseState {
  public:
    // Picks each group's shown part from the frame's part opacities, advances the fades by dt
    // seconds (negative or NaN counts as 0) and writes every group part's and linked part's
    // opacity into the frame. The first update after construction or reset() shows each group's
    // part at once, without a fade.
    void update(const PoseRig& rig, double dt, ModelFrame& frame);

    void reset();

  private:
    struct Group {
        std::size_t shown = 0;        // index into the group's entries
        std::vector<float> opacities; // per entry
    };

    std::vector<Group> groups_; // one per rig group; empty until the first update
};

} // namespace puppet
