/*
 * Tests loading a hair physics rig from JSON and the frame-by-frame simulation that turns head
 * angles into hair outputs. One shared five-parameter model serves every test: two head angles the
 * rig reads, and three outputs it writes. The Simulation helper repeats the model's per-frame
 * order: reset the frame to defaults, write the head angles, then call the state's update. The
 * loading tests check parsed fields and that broken texts give errors naming the file and the path
 * inside it. The simulation tests cover rest, settling, swinging, bad inputs and time steps,
 * weighted blending, frame-rate independence, interpolation and reset.
 */
#include "puppet/physics.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "data/rigs/rig_files.hpp"

namespace {

using puppet::PhysicsComponent;

// Used below both as bad head angles and as bad time steps.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// The head parameters hair.physics3.json reads and the three it writes.
puppet::ModelData hair_model() {
    puppet::ModelData model{};
    model.parameters = {{"ParamAngleX", -30.0f, 0.0f, 30.0f},
                        {"ParamAngleZ", -30.0f, 0.0f, 30.0f},
                        {"ParamHairFront", -1.0f, 0.0f, 1.0f},
                        {"ParamHairTip", -1.0f, 0.0f, 1.0f},
                        {"ParamRibbon", -1.0f, 0.0f, 1.0f}};
    return model;
}

// Loaded once and shared by every test and every load_physics call; the indices on the next line
// follow the order of parameters in hair_model, so reordering that list means changing them too.
const puppet::ModelData model = hair_model();
constexpr std::size_t angle_x = 0, angle_z = 1, hair_front = 2, hair_tip = 3, ribbon = 4;
// The parameters the rig writes; hold and the range checks look only at these.
constexpr std::size_t outputs[] = {hair_front, hair_tip, ribbon};

// The hair rig driven frame by frame the way the model's update does: each frame starts from the
// defaults, the head parameters are set, then physics runs.
struct Simulation {
    // Each Simulation loads its own rig, so a test can edit it (as BadInputsNeverReachTheOutputs
    // does with a scale) without touching any other.
    puppet::PhysicsRig rig = puppet::load_physics(test::rig_path("hair.physics3.json"), model);
    // Carries the chain from one run to the next; only state.reset() returns it to its first-frame
    // behaviour.
    puppet::PhysicsState state;
    puppet::ModelFrame frame;

    // Resetting first matters because outputs blend with whatever the frame already holds; without
    // it, last frame's outputs would become this frame's starting values.
    const puppet::ModelFrame& run(double head_x, double head_z, double dt) {
        frame.reset(model);
        frame.parameters[angle_x] = head_x;
        frame.parameters[angle_z] = head_z;
        // Reads the head angles and writes the outputs into the same frame; tests pass dt 0 on the
        // first call to place the chain at rest.
        state.update(rig, model, dt, frame);
        return frame;
    }
    // Runs `seconds` at `fps` with the head held still; returns the largest output change between
    // two frames in that time.
    double hold(double head_x, double head_z, double seconds, double fps = 60.0) {
        // Copies every parameter, though only the output indices are compared, so the first frame
        // is measured against the values already in the frame.
        std::vector<double> before(frame.parameters.begin(), frame.parameters.end());
        double largest = 0.0;
        // The frame count is rounded, e.g. 1 s at 60 fps gives 60 runs and 0.3 s gives 18.
        for (int i = 0; i < std::lround(seconds * fps); ++i) {
            run(head_x, head_z, 1.0 / fps);
            for (std::size_t p : outputs) {
                // The largest absolute one-frame change over all three outputs; a value near zero
                // means the chain has settled.
                largest = std::max(largest, std::abs(frame.parameters[p] - before[p]));
                before[p] = frame.parameters[p];
            }
        }
        return largest;
    }
    [[nodiscard]] double output(std::size_t p) const { return frame.parameters[p]; }
};

// The expected values mirror the contents of hair.physics3.json: two settings, with three and two
// vertices, together giving the VertexCount of 5.
TEST(PhysicsLoading, ReadsEveryField) {
    const puppet::PhysicsRig rig =
        puppet::load_physics(test::rig_path("hair.physics3.json"), model);
    EXPECT_EQ(rig.meta.setting_count, 2u);
    EXPECT_EQ(rig.meta.total_input_count, 4u);
    EXPECT_EQ(rig.meta.total_output_count, 4u);
    EXPECT_EQ(rig.meta.vertex_count, 5u);
    EXPECT_EQ(rig.meta.fps, 60.0f);
    // The step is the reciprocal of Fps: 60 gives 1/60 s.
    EXPECT_DOUBLE_EQ(rig.time_step(), 1.0 / 60.0);
    EXPECT_EQ(rig.meta.gravity.y, -1.0);
    EXPECT_EQ(rig.meta.wind.x, 0.0);
    ASSERT_EQ(rig.meta.dictionary.size(), 2u);
    EXPECT_EQ(rig.meta.dictionary[1].name, "Ribbon");

    ASSERT_EQ(rig.settings.size(), 2u);
    const puppet::PhysicsSetting& hair = rig.settings[0];
    EXPECT_EQ(hair.id, "PhysicsSetting1");
    ASSERT_EQ(hair.inputs.size(), 3u);
    // Source ids are resolved to indices into model.parameters; ParamAngleZ is index 1.
    EXPECT_EQ(hair.inputs[1].parameter, angle_z);
    EXPECT_FLOAT_EQ(hair.inputs[1].weight, 0.6f);
    EXPECT_EQ(hair.inputs[1].type, PhysicsComponent::angle);
    EXPECT_FALSE(hair.inputs[1].reflect);
    // An id the model lacks still loads, with no parameter index, rather than failing.
    EXPECT_EQ(hair.inputs[2].id, "ParamNotInTheModel");
    EXPECT_EQ(hair.inputs[2].parameter, std::nullopt);
    EXPECT_TRUE(rig.settings[1].inputs[0].reflect);

    ASSERT_EQ(hair.outputs.size(), 3u);
    EXPECT_EQ(hair.outputs[1].parameter, hair_tip);
    EXPECT_EQ(hair.outputs[1].vertex_index, 2u);
    EXPECT_FLOAT_EQ(hair.outputs[1].scale, 2.0f);
    EXPECT_FLOAT_EQ(hair.outputs[1].weight, 1.0f);
    EXPECT_TRUE(hair.outputs[1].reflect);
    EXPECT_EQ(hair.outputs[2].parameter, std::nullopt);
    EXPECT_EQ(hair.outputs[2].type, PhysicsComponent::x);

    ASSERT_EQ(hair.vertices.size(), 3u);
    EXPECT_EQ(hair.vertices[2].position.y, 27.0);
    EXPECT_FLOAT_EQ(hair.vertices[1].mobility, 0.95f);
    EXPECT_FLOAT_EQ(hair.vertices[1].delay, 0.9f);
    EXPECT_FLOAT_EQ(hair.vertices[1].acceleration, 1.5f);
    EXPECT_FLOAT_EQ(hair.vertices[2].radius, 12.0f);
    EXPECT_EQ(rig.settings[1].position_normalization.minimum, -8.0f);
    EXPECT_EQ(rig.settings[1].position_normalization.maximum, 12.0f);
    EXPECT_EQ(hair.angle_normalization.maximum, 10.0f);
}

// Each case swaps one exact piece of the good text and expects a part of the message. Paths use
// zero-based array indices, such as /PhysicsSettings/0/Vertices/2/Radius.
TEST(PhysicsLoading, BrokenFilesNameTheFileAndThePath) {
    const std::string good = test::rig_text("hair.physics3.json");
    struct Case {
        const char* name;
        std::string text;
        std::string expected; // a part of the error message
    };
    // An output's VertexIndex must lie from 1 to the setting's vertex count minus 1, so the root
    // (0) is rejected. Setting 0 has three vertices (1 to 2), setting 1 has two (1 to 1). A Scale
    // of 1e39 is above float's largest value, about 3.4e38, so it counts as infinite.
    const Case cases[] = {
        {"not JSON", "{\"Meta\": ", "hair.physics3.json:1:10: not valid JSON: "},
        {"no meta", test::replaced(good, "\"Meta\"", "\"Meat\""),
         "hair.physics3.json: /Meta: missing"},
        {"setting count off",
         test::replaced(good, "\"PhysicsSettingCount\": 2", "\"PhysicsSettingCount\": 3"),
         "/Meta/PhysicsSettingCount: expected 2 (the settings in PhysicsSettings), found 3"},
        {"input count off",
         test::replaced(good, "\"TotalInputCount\": 4", "\"TotalInputCount\": 3"),
         "hair.physics3.json: /Meta/TotalInputCount: expected 4 (the inputs in PhysicsSettings), "
         "found 3"},
        {"output count off",
         test::replaced(good, "\"TotalOutputCount\": 4", "\"TotalOutputCount\": 5"),
         "/Meta/TotalOutputCount: expected 4 (the outputs in PhysicsSettings), found 5"},
        {"vertex count off", test::replaced(good, "\"VertexCount\": 5", "\"VertexCount\": 6"),
         "/Meta/VertexCount: expected 5 (the vertices in PhysicsSettings), found 6"},
        {"count negative", test::replaced(good, "\"VertexCount\": 5", "\"VertexCount\": -5"),
         "/Meta/VertexCount: expected a non-negative integer, found a number"},
        {"zero fps", test::replaced(good, "\"Fps\": 60", "\"Fps\": 0"),
         "hair.physics3.json: /Meta/Fps: expected a number above 0"},
        {"gravity without Y",
         test::replaced(good, "\"Gravity\": {\"X\": 0, \"Y\": -1}", "\"Gravity\": {\"X\": 0}"),
         "/Meta/EffectiveForces/Gravity/Y: missing"},
        {"dictionary name a number", test::replaced(good, "\"Name\": \"Ribbon\"", "\"Name\": 2"),
         "/Meta/PhysicsDictionary/1/Name: expected a string, found a number"},
        {"radius a string", test::replaced(good, "\"Radius\": 12", "\"Radius\": \"12\""),
         "hair.physics3.json: /PhysicsSettings/0/Vertices/2/Radius: expected a number, found a "
         "string"},
        {"negative radius", test::replaced(good, "\"Radius\": 20", "\"Radius\": -20"),
         "/PhysicsSettings/1/Vertices/1/Radius: expected a number at or above 0"},
        {"mobility above 1", test::replaced(good, "\"Mobility\": 0.95", "\"Mobility\": 1.5"),
         "/PhysicsSettings/0/Vertices/1/Mobility: expected a number from 0 to 1"},
        {"zero delay", test::replaced(good, "\"Delay\": 1.2", "\"Delay\": 0"),
         "/PhysicsSettings/1/Vertices/1/Delay: expected a number above 0"},
        {"no vertices", test::replaced(good, "\"Vertices\"", "\"Vertexes\""),
         "/PhysicsSettings/0/Vertices: missing"},
        {"input type Y", test::replaced(good, "\"Type\": \"Angle\"", "\"Type\": \"Y\""),
         "/PhysicsSettings/0/Input/1/Type: expected \"X\" or \"Angle\", found \"Y\""},
        {"reflect a string",
         test::replaced(good, "\"Type\": \"X\", \"Reflect\": false",
                        "\"Type\": \"X\", \"Reflect\": \"no\""),
         "/PhysicsSettings/0/Input/0/Reflect: expected true or false, found a string"},
        {"source not a parameter",
         test::replaced(good, "{\"Target\": \"Parameter\", \"Id\": \"ParamAngleZ\"",
                        "{\"Target\": \"Part\", \"Id\": \"ParamAngleZ\""),
         "/PhysicsSettings/0/Input/1/Source/Target: expected \"Parameter\""},
        {"weight missing", test::replaced(good, "\"Weight\": 40, ", ""),
         "/PhysicsSettings/0/Input/2/Weight: missing"},
        {"vertex index past the chain",
         test::replaced(good, "\"VertexIndex\": 2, \"Scale\": 2",
                        "\"VertexIndex\": 3, \"Scale\": 2"),
         "/PhysicsSettings/0/Output/1/VertexIndex: expected a vertex index from 1 to 2, found 3"},
        {"vertex index of the root",
         test::replaced(good, "\"VertexIndex\": 1, \"Scale\": 0.1",
                        "\"VertexIndex\": 0, \"Scale\": 0.1"),
         "/PhysicsSettings/1/Output/0/VertexIndex: expected a vertex index from 1 to 1, found 0"},
        {"step rate that would stall every update",
         test::replaced(good, "\"Fps\": 60", "\"Fps\": 1e12"),
         "/Meta/Fps: expected a number above 0 and at most 1000"},
        {"scale infinite", test::replaced(good, "\"Scale\": 1.5", "\"Scale\": 1e39"),
         "/PhysicsSettings/0/Output/0/Scale: expected a finite number"},
        {"normalisation out of order", test::replaced(good, "\"Minimum\": -8", "\"Minimum\": 8"),
         "/PhysicsSettings/1/Normalization/Position: expected Minimum <= Default <= Maximum"},
        {"settings not an array", R"({"Meta": {"PhysicsSettingCount": 0, "TotalInputCount": 0,
            "TotalOutputCount": 0, "VertexCount": 0}, "PhysicsSettings": {}})",
         "hair.physics3.json: /PhysicsSettings: expected an array, found an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda discards load_physics's result because only the error that load_error reports
        // is compared.
        const std::string error =
            test::load_error("hair.physics3.json", c.text,
                             [](const auto& path) { (void)puppet::load_physics(path, model); });
        // Matching a part of the message leaves room for extra text around it; the full message is
        // printed when it does not match.
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

// Worked number: 0.6 × 10° = 6°, which is about 0.1047 rad; times 1.5 that gives about 0.157.
// Holding the same inputs for a second afterwards must move nothing, so the first frame already
// started at rest.
TEST(PhysicsSimulation, StartsAtRestForTheFirstInputs) {
    // A head tilt of 30 turns the hanging direction by 60 % of 10 degrees; the first particle's
    // angle from the root's straight down is that, in radians, times Scale 1.5. The tip hangs
    // straight on from it, and the ribbon hangs straight down: neither moves from 0.
    Simulation sim;
    sim.run(0.0, 30.0, 0.0);
    EXPECT_NEAR(sim.output(hair_front), 1.5 * 6.0 * std::numbers::pi / 180.0, 1e-6);
    EXPECT_NEAR(sim.output(hair_tip), 0.0, 1e-9);
    EXPECT_NEAR(sim.output(ribbon), 0.0, 1e-9);
    EXPECT_LT(sim.hold(0.0, 30.0, 1.0), 1e-9);
}

// Expected hair_front: head_z / 3 maps -30..30 onto ±10°, so head_z 30 gives 1.5 × 0.6 × 10° = 9°,
// and -20 gives -6°. head_x leaves the settled value unchanged.
TEST(PhysicsSimulation, ConstantInputsSettle) {
    struct Case {
        const char* name;
        double head_x, head_z;
    };
    const Case cases[] = {
        {"turned right", 30.0, 0.0},       {"turned left", -30.0, 0.0}, {"tilted", 0.0, -20.0},
        {"turned and tilted", 15.0, 30.0}, {"back to rest", 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Simulation sim;
        // Starting at rest elsewhere makes every case, including "back to rest", actually move
        // before it settles.
        sim.run(-20.0, 10.0, 0.0); // start at rest somewhere else
        // 20 s to settle, then 1 s in which no output may change by 1e-6 or more in one frame.
        sim.hold(c.head_x, c.head_z, 20.0);
        EXPECT_LT(sim.hold(c.head_x, c.head_z, 1.0), 1e-6);
        // Settled, a sideways root holds no offset: the hair hangs along its tilted gravity.
        EXPECT_NEAR(sim.output(hair_front), 1.5 * 0.6 * (c.head_z / 3.0) * std::numbers::pi / 180.0,
                    1e-4);
        EXPECT_NEAR(sim.output(hair_tip), 0.0, 1e-4);
        EXPECT_NEAR(sim.output(ribbon), 0.0, 1e-4);
    }
}

TEST(PhysicsSimulation, AStepInputSwingsBothWaysThenSettles) {
    Simulation sim;
    sim.run(0.0, 0.0, 0.0);
    double lowest = 0.0, highest = 0.0;
    // Three seconds at 60 fps: long enough to see the first trailing swing and its overshoot.
    for (int i = 0; i < 3 * 60; ++i) {
        sim.run(30.0, 0.0, 1.0 / 60.0);
        lowest = std::min(lowest, sim.output(hair_front));
        highest = std::max(highest, sim.output(hair_front));
    }
    // The root moved 6 units to +x: the hair first trails to -x, then swings past its rest.
    EXPECT_LT(lowest, -0.1);
    EXPECT_GT(highest, 0.02);
    // With head_z 0 the settled value is 0, as in ConstantInputsSettle.
    sim.hold(30.0, 0.0, 15.0);
    EXPECT_NEAR(sim.output(hair_front), 0.0, 1e-4);
}

// x takes the next bad value each frame and z changes every 7 frames, so every one of the 49 pairs
// appears within 49 frames, repeated over 600. Time steps cycle through 1/90, 2/90 and 3/90 s,
// both shorter and longer than the rig's 1/60 s step.
TEST(PhysicsSimulation, BadInputsNeverReachTheOutputs) {
    const double bad_values[] = {nan, infinity, -infinity, 1e300, -1e300, 1e30, -7e5};
    Simulation sim;
    // With scale 1000, any motion would push the output far past its -1..1 range unless it is
    // clamped.
    sim.rig.settings[0].outputs[0].scale = 1000.0f; // so that the clamping shows
    sim.run(0.0, 0.0, 0.0);
    for (int i = 0; i < 600; ++i) {
        const double x = bad_values[i % std::size(bad_values)];
        const double z = bad_values[(i / 7) % std::size(bad_values)];
        sim.run(x, z, (i % 3 + 1) / 90.0);
        for (std::size_t p : outputs) {
            ASSERT_TRUE(std::isfinite(sim.output(p))) << "frame " << i;
            // The bounds come from the model: -1 and 1 for all three outputs.
            ASSERT_GE(sim.output(p), model.parameters[p].minimum);
            ASSERT_LE(sim.output(p), model.parameters[p].maximum);
        }
    }
}

// NaN counts as the default 0, and out-of-range or infinite values count as the nearer end.
// ASSERT_EQ demands exact equality, so both runs must see identical numbers from the first step
// on.
TEST(PhysicsSimulation, InputsOutsideTheirRangeCountAsTheNearestEnd) {
    struct Case {
        double given;
        double same_as; // ParamAngleX and ParamAngleZ are -30 / 0 / 30
    };
    const Case cases[] = {
        {nan, 0.0},       {45.0, 30.0},    {1e30, 30.0},
        {infinity, 30.0}, {-1e300, -30.0}, {-infinity, -30.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        Simulation given, same_as;
        // Both start at rest at the same angle, so any difference can only come from how the given
        // value is treated.
        given.run(20.0, 0.0, 0.0);
        same_as.run(20.0, 0.0, 0.0);
        for (int i = 0; i < 120; ++i) {
            given.run(c.given, c.given, 1.0 / 60.0);
            same_as.run(c.same_as, c.same_as, 1.0 / 60.0);
            for (std::size_t p : outputs)
                ASSERT_EQ(given.output(p), same_as.output(p)) << "frame " << i;
        }
    }
}

TEST(PhysicsSimulation, BadTimeStepsAdvanceNothing) {
    Simulation sim;
    sim.run(0.0, 0.0, 0.0);
    // A 0.1 s step leaves the chain mid-swing, so a step that did advance it would change the
    // output.
    sim.run(30.0, 0.0, 0.1);
    const double swinging = sim.output(hair_front);
    // Zero is listed too: after the first frame, a step of 0 must advance nothing.
    for (const double dt : {nan, infinity, -infinity, -0.5, 0.0}) {
        SCOPED_TRACE(dt);
        sim.run(30.0, 0.0, dt);
        EXPECT_EQ(sim.output(hair_front), swinging);
    }
}

// Worked number: the frame's 5 is clamped to 1, the ribbon reads 0 at rest, and 1 + 0.8 × (0 − 1)
// = 0.2.
TEST(PhysicsSimulation, OutputsBlendWithTheFrameByTheirWeight) {
    // The ribbon's output has Weight 80: it moves the frame's value 80 % of the way, from
    // whatever earlier steps left (clamped), to what it reads.
    Simulation sim;
    sim.frame.reset(model);
    sim.frame.parameters[ribbon] = 5.0; // out of range, as a motion might leave it
    // update is called directly rather than through run, so the out-of-range value set above is
    // not reset away.
    sim.state.update(sim.rig, model, 0.0, sim.frame);
    EXPECT_NEAR(sim.frame.parameters[ribbon], 0.2, 1e-6);
}

TEST(PhysicsSimulation, TheFrameRateDoesNotChangeTheMotion) {
    // Sampled every 1/15 s, which every rate here reaches exactly.
    const auto trace = [](double fps) {
        Simulation sim;
        sim.run(0.0, 0.0, 0.0);
        std::vector<double> samples;
        // Frames per sample: 60 → 4, 30 → 2, 45 → 3, 75 → 5, 120 → 8, 240 → 16. Each trace then
        // holds 45 samples of three outputs, 135 values.
        const int frames_per_sample = static_cast<int>(std::lround(fps / 15.0));
        for (int i = 1; i <= static_cast<int>(std::lround(3.0 * fps)); ++i) {
            sim.run(30.0, 20.0, 1.0 / fps);
            if (i % frames_per_sample == 0)
                for (std::size_t p : outputs)
                    samples.push_back(sim.output(p));
        }
        return samples;
    };
    // 60 fps matches the rig's Fps, so it serves as the reference that the other rates must match
    // within 1e-6.
    const std::vector<double> reference = trace(60.0);
    for (const double fps : {30.0, 45.0, 75.0, 120.0, 240.0}) {
        SCOPED_TRACE(fps);
        const std::vector<double> samples = trace(fps);
        ASSERT_EQ(samples.size(), reference.size());
        for (std::size_t i = 0; i < samples.size(); ++i)
            ASSERT_NEAR(samples[i], reference[i], 1e-6) << "sample " << i;
    }
}

TEST(PhysicsSimulation, FramesFasterThanStepsStillMoveEveryFrame) {
    // At 144 frames a second and 60 steps, most frames fall between two steps; interpolating
    // between them keeps a swinging output moving every frame instead of stalling and jumping.
    Simulation sim;
    sim.run(0.0, 0.0, 0.0);
    double previous = sim.output(hair_front);
    // 40 frames at 144 fps is about 0.28 s.
    for (int i = 1; i <= 40; ++i) { // less than half a swing
        sim.run(30.0, 0.0, 1.0 / 144.0);
        // Frame 2 ends at about 0.0139 s, before the first step at 1/60 ≈ 0.0167 s; frame 3 ends
        // at about 0.0208 s, past it, so only frames 1 and 2 may repeat a value.
        if (i > 2) { // the first step is due on the third frame
            EXPECT_NE(sim.output(hair_front), previous) << "frame " << i;
        }
        previous = sim.output(hair_front);
    }
}

TEST(PhysicsSimulation, ResetStartsAtRestAgain) {
    Simulation sim;
    sim.run(0.0, 0.0, 0.0);
    // Eighteen frames after the head turns, the hair is clearly swinging, as the assertion below
    // confirms.
    sim.hold(30.0, 0.0, 0.3);
    ASSERT_GT(std::abs(sim.output(hair_front)), 0.01);
    sim.state.reset();
    sim.run(30.0, 0.0, 1.0 / 60.0);
    // After reset, the next run behaves like a first frame: the chain is placed at rest for head_x
    // 30, head_z 0, where hair_front is 0.
    EXPECT_NEAR(sim.output(hair_front), 0.0, 1e-12);
}

} // namespace
