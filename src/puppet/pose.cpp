/*
 * Loads a pose file into groups of part indices, leaving out entries whose part the model lacks
 * and any group left empty, then crossfades each group once per frame. PoseState::update picks the
 * shown entry from the opacities already in the frame, so it must run after motions have written
 * part opacities. It keeps per-group opacities across frames and writes each entry's opacity to
 * its part and its linked parts. A change in the rig's group count or a group's entry count
 * restarts those groups without a fade.
 */
#include "puppet/pose.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "puppet/json_reader.hpp"

namespace puppet {

namespace {

// A part counts as raised above this, so that rounding in a motion's fade-out does not.
constexpr float raised_threshold = 0.001f;

// The entry, or none when the model lacks its part. Its links are read either way, so a broken
// one is an error in any model.
std::optional<PoseEntry> read_entry(const JsonNode& node, const ModelData& model) {
    const std::string id = node["Id"].string();
    std::vector<std::size_t> links;
    if (const auto link_list = node.find("Link")) {
        // Links whose part the model lacks are dropped one by one; the entry itself is kept.
        for (std::size_t i = 0; i < link_list->size(); ++i)
            if (const auto link = model.part_index((*link_list)[i].string()))
                links.push_back(*link);
    }
    const auto part = model.part_index(id);
    if (!part)
        return std::nullopt;
    return PoseEntry{*part, std::move(links)};
}

} // namespace

float hidden_limit(float shown_opacity) {
    if (shown_opacity >= 1.0f - pose_show_through_limit)
        return 0.0f;
    // With the limit at 0.15 and shown at 0.5: 1 - 0.15 / 0.5 = 0.7, and (1 - 0.5) * (1 - 0.7) =
    // 0.15. From shown 0.85 upward the result is 0.
    return 1.0f - pose_show_through_limit / (1.0f - shown_opacity);
}

PoseRig load_pose(const std::filesystem::path& file, const ModelData& model) {
    const JsonFile json(file);
    const JsonNode root = json.root();

    PoseRig rig;
    if (const auto fade = root.find("FadeInTime")) {
        rig.fade_in_time = fade->finite_float();
        if (rig.fade_in_time < 0.0)
            fade->fail("expected a number of seconds at or above 0");
    }
    const JsonNode groups = root["Groups"];
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const JsonNode group = groups[g];
        std::vector<PoseEntry> entries;
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (auto entry = read_entry(group[i], model))
                entries.push_back(std::move(*entry));
        }
        // Empty groups are dropped here, so the rig's group indices, and those of groups_, can
        // differ from the file's.
        if (!entries.empty())
            rig.groups.push_back(std::move(entries));
    }
    return rig;
}

void PoseState::update(const PoseRig& rig, double dt, ModelFrame& frame) {
    if (!(dt > 0.0) || !std::isfinite(dt))
        dt = 0.0;
    // Any change in the group count discards every group's state, not just the new ones.
    if (groups_.size() != rig.groups.size())
        groups_.assign(rig.groups.size(), Group{});

    for (std::size_t g = 0; g < rig.groups.size(); ++g) {
        const std::vector<PoseEntry>& entries = rig.groups[g];
        Group& group = groups_[g];

        // The first raised entry wins, so earlier entries take precedence. When none is raised,
        // shown keeps its last value, which is 0 for a new group.
        const auto raised = std::find_if(entries.begin(), entries.end(), [&](const PoseEntry& e) {
            return frame.part_opacities[e.part] > raised_threshold;
        });
        if (raised != entries.end())
            group.shown = static_cast<std::size_t>(raised - entries.begin());

        if (group.opacities.size() != entries.size()) {
            // The first update, or one after the entry count changed, shows the part fully and
            // hides the rest at once.
            group.opacities.assign(entries.size(), 0.0f);
            group.opacities[group.shown] = 1.0f;
        } else {
            float& shown = group.opacities[group.shown];
            // With fade_in_time 0.5 and 60 frames a second, each frame adds about 0.033, so the
            // part is fully shown after 30 frames.
            shown = rig.fade_in_time > 0.0
                        ? std::min(1.0f, shown + static_cast<float>(dt / rig.fade_in_time))
                        : 1.0f;
            const float limit = hidden_limit(shown);
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (i != group.shown)
                    group.opacities[i] = std::min(group.opacities[i], limit);
        }

        for (std::size_t i = 0; i < entries.size(); ++i) {
            frame.part_opacities[entries[i].part] = group.opacities[i];
            // A part linked from two entries ends up with the later entry's opacity.
            for (std::size_t link : entries[i].links)
                frame.part_opacities[link] = group.opacities[i];
        }
    }
}

void PoseState::reset() {
    groups_.clear();
}

} // namespace puppet
