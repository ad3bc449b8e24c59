/*
 * Tests the pose rig loader and the per-frame pose state, using arms.pose3.json and an eight-part
 * model whose part indices are the constants below. Loading keeps only entries whose part the
 * model has, along with their links, and reports a malformed file by its name and a JSON path.
 * Each update starts a fresh frame from the model's defaults and lets the given arm opacities
 * stand in for what motions set; PoseState::update then poses that frame and keeps the fade
 * progress between calls. The first update shows one part per group at once. Later switches fade
 * the new part in over fade_in_time and hold the others under hidden_limit, and linked parts copy
 * their entry's opacity.
 */
#include "puppet/pose.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "data/rigs/rig_files.hpp"

namespace {

using puppet::ModelFrame;
using puppet::PoseRig;
using puppet::PoseState;

// Indices into model.parts, in the order posed_model pushes the ids. hand_a and hand_b are the
// links of arms A and B, and body is linked only from an entry whose part the model lacks.
constexpr std::size_t arm_a = 0, arm_b = 1, arm_c = 2, hand_a = 3, hand_b = 4, body = 5, hat_1 = 6,
                      hat_2 = 7;
// The arm group's parts in group order; posed writes arm_opacities through this array, so those
// vectors hold at most three values.
constexpr std::size_t arms[] = {arm_a, arm_b, arm_c};

// The parts arms.pose3.json names, all at opacity 1 unless a test says otherwise.
puppet::ModelData posed_model(std::vector<float> opacities = {}) {
    puppet::ModelData model{};
    const char* ids[] = {"PartArmA",  "PartArmB", "PartArmC", "PartHandA",
                         "PartHandB", "PartBody", "PartHat1", "PartHat2"};
    // Parts past the end of `opacities` get 1, so {0, 0, 0.3f} changes only the three arms.
    for (std::size_t i = 0; i < std::size(ids); ++i)
        model.parts.push_back({ids[i], std::nullopt, i < opacities.size() ? opacities[i] : 1.0f});
    return model;
}

// Defined before rig because load_pose reads it, and namespace-scope objects in one file are
// initialised in order of definition.
const puppet::ModelData model = posed_model();
const PoseRig rig = puppet::load_pose(test::rig_path("arms.pose3.json"), model);

// The frame after one pose update, starting from the model's defaults with the arms' opacities
// set as a motion would (none set when `arm_opacities` is empty).
ModelFrame posed(PoseState& state, double dt, const std::vector<float>& arm_opacities = {},
                 const puppet::ModelData& from = model) {
    ModelFrame frame;
    // Only the state carries progress between calls, so every call starts the frame from the
    // defaults again and only the fade moves on.
    frame.reset(from);
    for (std::size_t i = 0; i < arm_opacities.size(); ++i)
        frame.part_opacities[arms[i]] = arm_opacities[i];
    state.update(rig, dt, frame);
    return frame;
}

TEST(PoseLoading, ReadsGroupsAndLeavesOutPartsTheModelLacks) {
    EXPECT_NEAR(rig.fade_in_time, 0.4, 1e-6);
    ASSERT_EQ(rig.groups.size(), 2u); // the third names only a missing part
    const auto& arm_group = rig.groups[0];
    ASSERT_EQ(arm_group.size(), 3u); // PartAlsoNotInTheModel left out, with its link
    EXPECT_EQ(arm_group[0].part, arm_a);
    EXPECT_EQ(arm_group[0].links, std::vector<std::size_t>{hand_a});
    EXPECT_EQ(arm_group[1].links, std::vector<std::size_t>{hand_b});
    EXPECT_EQ(arm_group[2].part, arm_c);
    EXPECT_TRUE(arm_group[2].links.empty());
    ASSERT_EQ(rig.groups[1].size(), 2u);
    EXPECT_EQ(rig.groups[1][1].part, hat_2);
}

TEST(PoseLoading, FadeInTimeDefaultsToHalfASecond) {
    std::optional<PoseRig> loaded;
    // The file leaves out FadeInTime. The lambda stores the loaded rig, which is read only after
    // the load has reported no error.
    const std::string error = test::load_error(
        "plain.pose3.json", R"({"Groups": [[{"Id": "PartHat1"}, {"Id": "PartHat2"}]]})",
        [&](const auto& path) { loaded = puppet::load_pose(path, model); });
    ASSERT_EQ(error, "");
    EXPECT_DOUBLE_EQ(loaded->fade_in_time, 0.5);
}

TEST(PoseLoading, BrokenFilesNameTheFileAndThePath) {
    const std::string good = test::rig_text("arms.pose3.json");
    struct Case {
        const char* name;
        std::string text;
        std::string expected; // a part of the error message
    };
    // Most cases break one thing in the good file by text replacement, and the expected text is
    // matched as a substring. JSON syntax errors give file:line:column; the others give the file
    // and the JSON pointer of the bad value.
    const Case cases[] = {
        {"not JSON", "{\"Groups\": [", "arms.pose3.json:1:13: not valid JSON: "},
        {"not an object", "[[]]", "arms.pose3.json: /: expected an object"},
        {"no groups", test::replaced(good, "\"Groups\"", "\"Group\""),
         "arms.pose3.json: /Groups: missing"},
        {"a group that is not an array",
         R"({"Groups": [[{"Id": "PartArmA"}], {"Id": "PartHat1"}]})",
         "arms.pose3.json: /Groups/1: expected an array, found an object"},
        {"an entry that is not an object", R"({"Groups": [["PartArmA"]]})",
         "arms.pose3.json: /Groups/0/0: expected an object, found a string"},
        {"id a number", test::replaced(good, "\"Id\": \"PartHat2\"", "\"Id\": 2"),
         "arms.pose3.json: /Groups/1/1/Id: expected a string, found a number"},
        {"link not an array",
         test::replaced(good, "\"Link\": [\"PartHandB\"]", "\"Link\": \"PartHandB\""),
         "/Groups/0/1/Link: expected an array, found a string"},
        {"broken link of a part the model lacks", test::replaced(good, "[\"PartBody\"]", "[5]"),
         "/Groups/0/2/Link/0: expected a string, found a number"},
        {"negative fade-in", test::replaced(good, "\"FadeInTime\": 0.4", "\"FadeInTime\": -0.4"),
         "arms.pose3.json: /FadeInTime: expected a number of seconds at or above 0"},
    };
    // The broken-link case shows that links are still checked on an entry that is dropped because
    // its part is missing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = test::load_error("arms.pose3.json", c.text, [](const auto& path) {
            (void)puppet::load_pose(path, model);
        });
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

TEST(PoseHiddenLimit, LetsNoMoreThanTheLimitShowThrough) {
    // Each expected value keeps (1 - shown) × (1 - hidden), the light passing both parts, at l.
    // With shown at 0.5, 1 - hidden must be 2l, so hidden is 1 - 2l; once shown reaches 1 - l, the
    // hidden part must be fully out.
    const float l = puppet::pose_show_through_limit;
    struct Case {
        float shown;
        float expected;
    };
    const Case cases[] = {
        {0.0f, 1.0f - l},
        {0.5f, 1.0f - 2.0f * l},
        {0.8f, 1.0f - 5.0f * l},
        {1.0f - l, 0.0f},
        {0.9f, 0.0f},
        {1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_NEAR(puppet::hidden_limit(c.shown), c.expected, 1e-6);
    }
}

TEST(PoseState, TheFirstUpdateShowsOnePartPerGroupAtOnce) {
    struct Case {
        const char* name;
        std::vector<float> defaults; // part opacities, in the order of the constants above
        std::size_t shown_arm;
        std::size_t shown_hat;
    };
    // The shown part is the first in its group whose default is above a small threshold (0.0005
    // counts as zero), or the first part when none is. It is shown at 1 even when its default is
    // only 0.3.
    const Case cases[] = {
        {"all at 1: the first", {}, arm_a, hat_1},
        {"the first at 0", {0, 1, 1, 1, 1, 1, 0, 1}, arm_b, hat_2},
        {"only the last above 0", {0, 0, 0.3f}, arm_c, hat_1},
        {"all at 0: the first", {0, 0, 0, 0, 0, 0, 0, 0}, arm_a, hat_1},
        {"barely above 0 is rounding", {0.0005f, 0.8f, 0, 0, 0, 0, 1, 1}, arm_b, hat_1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoseState state;
        const ModelFrame frame = posed(state, 1.0 / 60.0, {}, posed_model(c.defaults));
        for (std::size_t arm : arms)
            EXPECT_EQ(frame.part_opacities[arm], arm == c.shown_arm ? 1.0f : 0.0f) << arm;
        // Linked hands take their arm's opacity, whichever arm is shown.
        EXPECT_EQ(frame.part_opacities[hand_a], frame.part_opacities[arm_a]);
        EXPECT_EQ(frame.part_opacities[hand_b], frame.part_opacities[arm_b]);
        EXPECT_EQ(frame.part_opacities[hat_1], c.shown_hat == hat_1 ? 1.0f : 0.0f);
        EXPECT_EQ(frame.part_opacities[hat_2], c.shown_hat == hat_2 ? 1.0f : 0.0f);
    }
}

TEST(PoseState, TheShownPartFadesInOverFadeInTime) {
    // From arm A fully shown to arm B, in steps of 0.05 s with FadeInTime 0.4.
    struct Step {
        double time;
        float b;
        float a;
    };
    // b rises linearly as time / 0.4, so 0.1 s gives 0.25. Each a is the hidden limit for that b:
    // (1 - 0.25)(1 - 0.8) = 0.15, and 0.5 × 0.3 and 0.25 × 0.6 give the same product.
    const Step steps[] = {
        {0.1, 0.25f, 0.8f},
        {0.2, 0.5f, 0.7f},
        {0.3, 0.75f, 0.4f},
        {0.4, 1.0f, 0.0f},
    };
    // The first update, with every arm at its default, shows arm A at once, so the fade starts
    // from A fully shown.
    PoseState state;
    (void)posed(state, 0.0);
    ModelFrame frame;
    double time = 0.0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.time);
        // time carries over between rows, so each row runs two more 0.05 s updates; the 1e-9
        // margin stops the accumulated sum from allowing a third.
        for (; time < step.time - 1e-9; time += 0.05)
            frame = posed(state, 0.05, {0, 1, 0});
        EXPECT_NEAR(frame.part_opacities[arm_b], step.b, 1e-5);
        EXPECT_NEAR(frame.part_opacities[arm_a], step.a, 1e-5);
        EXPECT_EQ(frame.part_opacities[arm_c], 0.0f);
    }
}

TEST(PoseState, SwitchesKeepTheInvariantsAndSettleOnOnePart) {
    struct Phase {
        double seconds;
        std::vector<float> arm_opacities; // what motions leave for arms A, B, C; empty: none
        std::size_t shown;                // the arm the group shows meanwhile
    };
    struct Case {
        const char* name;
        std::vector<Phase> phases;
    };
    // Among raised arms the first in group order is shown, so A lowered to 0.5 still wins over B.
    // When no arm is raised, the shown one stays.
    const Case cases[] = {
        {"A to B", {{0.5, {}, arm_a}, {1.0, {0, 1, 0}, arm_b}}},
        {"to C before B is in",
         {{0.1, {}, arm_a}, {0.2, {0, 1, 0}, arm_b}, {1.0, {0, 0, 1}, arm_c}}},
        {"back to A while B fades in",
         {{0.1, {}, arm_a}, {0.15, {0, 1, 0}, arm_b}, {1.0, {1, 0, 0}, arm_a}}},
        {"nothing raised keeps B", {{0.6, {0, 1, 0}, arm_b}, {1.0, {0, 0, 0}, arm_b}}},
        {"two raised: the first wins", {{0.6, {0, 1, 1}, arm_b}}},
        {"A is lowered before B counts", {{0.5, {0.5f, 1, 0}, arm_a}, {1.0, {0, 1, 0}, arm_b}}},
    };
    const float limit = puppet::pose_show_through_limit;
    // The same cases run at three step sizes. The last, 0.13 s, is about a third of the 0.4 s
    // fade, so the invariants must hold even for coarse steps.
    for (const double dt : {1.0 / 60.0, 1.0 / 30.0, 0.13}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at dt " + std::to_string(dt));
            PoseState state;
            ModelFrame frame = posed(state, dt);
            for (const Phase& phase : c.phases) {
                for (double t = 0.0; t < phase.seconds; t += dt) {
                    // The previous frame lets each arm that is not shown be checked never to rise.
                    const ModelFrame before = frame;
                    frame = posed(state, dt, phase.arm_opacities);
                    const auto opacity = [&](std::size_t part) {
                        return frame.part_opacities[part];
                    };
                    const float shown = opacity(phase.shown);
                    // The product of every arm's transparency. With the shown arm at 0.5, one
                    // other at its limit 1 - 2l and the third at 0, it is 0.5 × 2l = l.
                    double show_through = 1.0;
                    for (std::size_t arm : arms) {
                        show_through *= 1.0 - opacity(arm);
                        if (arm != phase.shown) {
                            // ASSERT ends the whole test at the first frame that breaks an
                            // invariant.
                            ASSERT_LE(opacity(arm), puppet::hidden_limit(shown) + 1e-6)
                                << "arm " << arm << " at " << t << " s into a phase";
                            ASSERT_LE(opacity(arm), before.part_opacities[arm])
                                << "arm " << arm << " rose at " << t << " s into a phase";
                        }
                    }
                    ASSERT_LE(show_through, limit + 1e-6) << t << " s into a phase";
                    ASSERT_EQ(opacity(hand_a), opacity(arm_a));
                    ASSERT_EQ(opacity(hand_b), opacity(arm_b));
                    ASSERT_EQ(opacity(body), 1.0f); // its entry's part is missing: not posed
                }
            }
            // Every last phase lasts at least 0.6 s, longer than the 0.4 s fade, so the last shown
            // arm ends fully in and the other arms fully out. The hats keep hat 1 because no
            // motion touches them.
            const std::size_t settled = c.phases.back().shown;
            for (std::size_t arm : arms)
                EXPECT_EQ(frame.part_opacities[arm], arm == settled ? 1.0f : 0.0f) << arm;
            EXPECT_EQ(frame.part_opacities[hat_1], 1.0f);
            EXPECT_EQ(frame.part_opacities[hat_2], 0.0f);
        }
    }
}

TEST(PoseState, ZeroFadeInTimeSwitchesAtOnce) {
    PoseRig instant = rig;
    instant.fade_in_time = 0.0;
    PoseState state;
    ModelFrame frame;
    frame.reset(model);
    state.update(instant, 0.0, frame);
    frame.reset(model);
    // With no fade time, lowering A makes B, the first raised arm, fully shown in the very next
    // update, and B's linked hand follows.
    frame.part_opacities[arm_a] = 0.0f;
    state.update(instant, 1.0 / 60.0, frame);
    EXPECT_EQ(frame.part_opacities[arm_a], 0.0f);
    EXPECT_EQ(frame.part_opacities[arm_b], 1.0f);
    EXPECT_EQ(frame.part_opacities[hand_b], 1.0f);
}

TEST(PoseState, BadTimeStepsAdvanceNothing) {
    PoseState state;
    (void)posed(state, 0.0);
    ASSERT_NEAR(posed(state, 0.1, {0, 1, 0}).part_opacities[arm_b], 0.25f, 1e-6);
    // After 0.1 s of fade, B stands at 0.25. NaN, infinite and negative steps must each leave it
    // there.
    for (const double dt : {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), -1.0}) {
        SCOPED_TRACE(dt);
        EXPECT_NEAR(posed(state, dt, {0, 1, 0}).part_opacities[arm_b], 0.25f, 1e-6);
    }
}

TEST(PoseState, ResetShowsAtOnceAgain) {
    PoseState state;
    (void)posed(state, 0.0);
    (void)posed(state, 0.1, {0, 1, 0});
    // After reset, the next update acts as a first one: it shows the raised arm B at once instead
    // of fading it in from A.
    state.reset();
    const ModelFrame frame = posed(state, 0.1, {0, 1, 0});
    EXPECT_EQ(frame.part_opacities[arm_b], 1.0f);
    EXPECT_EQ(frame.part_opacities[arm_a], 0.0f);
}

} // namespace
