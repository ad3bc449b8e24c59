// The committed character's animation as a viewer sees it: the idle motions' variety and the hair's
// swing, measured on the model the runtime loads.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ranges>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "puppet/animated_model.hpp"
#include "puppet/motion.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kModel = fs::path(SOURCE_DIR) / "resources/Resources/v3/Haru/Haru.model3.json";

constexpr double kFps = 30;
constexpr double kPixelsPerUnit = 0.5; // the 1024-unit canvas in a 512-pixel frame

// The x of each hair mesh's lowest vertex, in frame pixels, frame by frame over a head turn of
// ParamAngleX from 0 to `turn` in 0.2 s, eased, then held for 2.8 s. With `swinging` false the
// hair parameters are held at rest, which leaves only the head's own movement.
std::vector<std::vector<double>> hair_tips(const std::vector<std::string>& meshes, double turn,
                                           bool swinging) {
    puppet::AnimatedModel model(kModel, 1);
    const puppet::ModelData& data = model.data();
    const auto index = [&](const char* id) { return data.parameter_index(id).value(); };
    std::vector<std::size_t> tips;
    model.update(0);
    for (const std::string& id : meshes) {
        const puppet::ArtMesh& mesh = data.meshes.at(data.mesh_index(id).value());
        std::size_t lowest = mesh.first_vertex;
        for (std::size_t v = mesh.first_vertex; v < mesh.first_vertex + mesh.vertex_count(); ++v)
            if (model.deform().positions[2 * v + 1] > model.deform().positions[2 * lowest + 1])
                lowest = v;
        tips.push_back(lowest);
    }
    std::vector<std::vector<double>> xs(meshes.size());
    for (int frame = 0; frame <= 3 * kFps; ++frame) {
        const double x = std::min(frame / kFps / 0.2, 1.0);
        model.latch(index("ParamAngleX"), turn * x * x * (3 - 2 * x), 1.0);
        for (const char* still : {"ParamAngleY", "ParamAngleZ", "ParamBodyAngleX"})
            model.latch(index(still), 0.0, 1.0);
        if (!swinging)
            for (const char* hair : {"ParamHairFront", "ParamHairSide", "ParamHairBack"})
                model.latch(index(hair), 0.0, 1.0);
        model.update(frame == 0 ? 0.0 : 1 / kFps);
        const puppet::DeformedModel& deformed = model.deform();
        for (std::size_t m = 0; m < tips.size(); ++m)
            xs[m].push_back(deformed.positions[2 * tips[m]] * kPixelsPerUnit);
    }
    return xs;
}

// A quick turn leaves each lock of hair behind by a good many pixels; it then swings past its rest
// and is still again about a second after the head stops.
TEST(SampleCharacter, AQuickHeadTurnSwingsTheHairPastItsRestAndItSettles) {
    const struct {
        std::string mesh;
        double least_trail; // pixels, either way; the tucked lock and the bangs swing less
    } cases[] = {{"HairFront", 10}, {"HairSideL", 10}, {"HairSideR", 14}, {"HairBack", 14}};
    std::vector<std::string> meshes;
    for (const auto& c : cases)
        meshes.push_back(c.mesh);
    for (const double turn : {30.0, -30.0}) {
        const auto swung = hair_tips(meshes, turn, true);
        const auto still = hair_tips(meshes, turn, false);
        for (std::size_t m = 0; m < meshes.size(); ++m) {
            SCOPED_TRACE(meshes[m] + ", turning to " + std::to_string(int(turn)));
            // The swing, signed so that trailing behind the turn is positive.
            std::vector<double> swing;
            for (std::size_t f = 0; f < swung[m].size(); ++f)
                swing.push_back((still[m][f] - swung[m][f]) * (turn > 0 ? 1 : -1));
            const auto deepest = std::max_element(swing.begin(), swing.end());
            const double trail = *deepest;
            const double past = -*std::min_element(deepest, swing.end());
            EXPECT_GE(trail, cases[m].least_trail);
            EXPECT_LE(trail, 30.0) << "a lock torn away from the head";
            EXPECT_GE(past, 0.25 * trail) << "no overshoot";
            EXPECT_LE(deepest - swing.begin(), 0.4 * kFps) << "trails too long";
            for (std::size_t f = std::size_t(1.5 * kFps); f < swing.size(); ++f)
                ASSERT_LT(std::abs(swing[f]), 1.0) << "still swinging at " << f / kFps << " s";
        }
    }
}

// Enough idle motions of their own character to keep the head from looking like a loop: each
// starts and ends at rest, holds the head still for a while between moves, and leaves the mouth
// to the clients; some tilt the head well over.
TEST(SampleCharacter, IdleMotionsHoldStillBetweenMovesAndLeaveTheMouthAlone) {
    const puppet::ModelData model = puppet::load_model(kModel);
    const std::vector<puppet::MotionEntry>& idle = model.motion_groups.at("Idle");
    EXPECT_GE(idle.size(), 6u);
    const std::vector<std::string> head = {"ParamAngleX", "ParamAngleY", "ParamAngleZ"};
    int large_tilts = 0;
    for (const puppet::MotionEntry& entry : idle) {
        SCOPED_TRACE(entry.file.filename().string());
        const puppet::Motion motion = puppet::load_motion(entry.file, model);
        double widest_tilt = 0, longest_hold = 0, hold = 0;
        float before[3] = {0, 0, 0};
        for (const puppet::MotionCurve& curve : motion.curves) {
            EXPECT_NE(curve.id, "ParamMouthOpenY");
            EXPECT_NE(curve.id, "ParamMouthForm");
            EXPECT_NEAR(curve.value_at(0), 0.0f, 1e-3f) << curve.id;
            EXPECT_NEAR(curve.value_at(motion.duration), 0.0f, 1e-3f) << curve.id;
        }
        // Held: the head turns less than 1.5 units a second. Only holds that end before the
        // motion's last second count, which leaves out the rest it ends on.
        for (float t = 0.5f; t < motion.duration - 1.0f; t += 1.0f / 30) {
            bool moving = false;
            for (std::size_t h = 0; h < head.size(); ++h) {
                float now = 0;
                for (const puppet::MotionCurve& curve : motion.curves)
                    if (curve.id == head[h])
                        now = curve.value_at(t);
                moving = moving || std::abs(now - before[h]) * 30 > 1.5f;
                before[h] = now;
                if (head[h] == "ParamAngleZ")
                    widest_tilt = std::max(widest_tilt, double(std::abs(now)));
            }
            hold = moving ? 0 : hold + 1.0 / 30;
            longest_hold = std::max(longest_hold, hold);
        }
        EXPECT_GE(longest_hold, 0.5);
        large_tilts += widest_tilt >= 10;
    }
    EXPECT_GE(large_tilts, 2);
}

// The mouth at rest and its parameters set, as the runtime deforms it: each mesh's vertices.
struct MouthPose {
    double open, shape, form;
};
std::vector<std::pair<double, double>> mouth_vertices(const MouthPose& pose, const char* mesh) {
    puppet::AnimatedModel model(kModel, 1);
    const puppet::ModelData& data = model.data();
    const auto set = [&](const char* id, double value) {
        model.latch(data.parameter_index(id).value(), value, 1.0);
    };
    set("ParamMouthOpenY", pose.open);
    set("ParamMouthShape", pose.shape);
    set("ParamMouthForm", pose.form);
    for (const char* still : {"ParamAngleX", "ParamAngleY", "ParamAngleZ", "ParamBodyAngleX"})
        set(still, 0.0);
    model.update(0);
    const puppet::ArtMesh& art = data.meshes.at(data.mesh_index(mesh).value());
    const puppet::DeformedModel& deformed = model.deform();
    std::vector<std::pair<double, double>> points;
    for (std::size_t v = art.first_vertex; v < art.first_vertex + art.vertex_count(); ++v)
        points.emplace_back(deformed.positions[2 * v], deformed.positions[2 * v + 1]);
    return points;
}

// Rounded vowels narrow the mouth, spread ones widen it, at the openings the speech gives them.
TEST(SampleCharacter, TheMouthTakesTheShapeOfEachVowel) {
    const auto width = [](const MouthPose& pose) {
        const auto points = mouth_vertices(pose, "MouthInside");
        const auto [left, right] = std::ranges::minmax(points | std::views::keys);
        return right - left;
    };
    const double u = width({0.4, -1, 0}), o = width({0.8, -0.7, 0}), a = width({1, 0, 0}),
                 i = width({0.45, 1, 0});
    EXPECT_LT(u, 0.75 * a);
    EXPECT_LT(u, o);
    EXPECT_LT(o, a);
    EXPECT_LT(a, i);
}

// The corners of the upper lip rise in a smile and fall in a frown, open or closed: at the frown's
// open mouth they sit below the middle of the lip.
TEST(SampleCharacter, TheMouthSmilesAndFrownsAtEveryOpening) {
    // How far the lip's corners lie below its middle (y grows downwards).
    const auto corners_below_middle = [](const MouthPose& pose) {
        const auto points = mouth_vertices(pose, "LipUpper");
        const auto [left, right] = std::ranges::minmax(points | std::views::keys);
        // The mesh's top edge, which follows the line: at its ends and in its middle.
        const double middle_x = (left + right) / 2, near = 0.1 * (right - left);
        double corner_y = 1e9, middle_y = 1e9;
        for (const auto& [x, y] : points) {
            if (x < left + near || x > right - near)
                corner_y = std::min(corner_y, y);
            else if (std::abs(x - middle_x) < near)
                middle_y = std::min(middle_y, y);
        }
        return corner_y - middle_y;
    };
    for (const double open : {0.0, 0.5, 1.0}) {
        SCOPED_TRACE(open);
        const double smile = corners_below_middle({open, 0, 1});
        const double neutral = corners_below_middle({open, 0, 0});
        const double frown = corners_below_middle({open, 0, -1});
        EXPECT_LT(smile + 4, neutral);
        EXPECT_LT(neutral + 4, frown);
    }
    EXPECT_GT(corners_below_middle({1, 0, -1}), 0.0);
}

} // namespace
