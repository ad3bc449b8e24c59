/*
 * Tests motion loading and playback against a fixed six-parameter, two-part test model.
 * load_motion reads motion3 JSON into curves of linear, Bezier, stepped and inverse-stepped
 * segments. MotionPlayer writes those curves into a ModelFrame with fades and crossfades,
 * IdleMotions picks idle motions at random, and AnimatedModel starts group motions from a setting
 * file. Motion files go into a temporary MotionFolder. Each step resets the frame to model
 * defaults, then calls player.update(dt, frame), which also reports whether the eyes were driven.
 */
#include "puppet/motion.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "puppet/animated_model.hpp"
#include "support/fixture_model.hpp"

namespace {

using puppet::FadeTimes;
using puppet::ModelFrame;
using puppet::Motion;
using puppet::MotionPlayer;

// Eye parameters open by default, a mouth, three free parameters, two parts.
puppet::ModelData test_model() {
    // Parameters are id, minimum, default and maximum, so the eye-open parameters default to 1 and
    // the rest to 0. The EyeBlink group also names a parameter the model lacks, so tests can check
    // that unknown ids are skipped.
    puppet::ModelData model{};
    model.parameters = {{"ParamX", 0, 0, 1},        {"ParamY", 0, 0, 1},
                        {"ParamZ", 0, 0, 1},        {"ParamEyeLOpen", 0, 1, 1},
                        {"ParamEyeROpen", 0, 1, 1}, {"ParamMouthOpenY", 0, 0, 1}};
    model.parts = {{"PartArm", std::nullopt, 1.0f}, {"PartHat", std::nullopt, 1.0f}};
    model.groups = {{"EyeBlink", {"ParamEyeLOpen", "ParamEyeROpen", "ParamNotInModel"}},
                    {"LipSync", {"ParamMouthOpenY"}}};
    return model;
}

// Shared by every test and by MotionFolder::load, so curve ids resolve against these indices.
// ParamX and ParamY come first, which lets the crossfade test read them as frame.parameters[0] and
// [1].
const puppet::ModelData model = test_model();

// Dereferencing the optional index assumes id is a parameter of the test model.
double parameter(const ModelFrame& frame, std::string_view id) {
    return frame.parameters.at(*model.parameter_index(id));
}

// Motion files in a fresh temporary folder, removed again at the end.
class MotionFolder {
  public:
    // Names the folder after a random number so separate runs do not share files.
    MotionFolder()
        : directory_(std::filesystem::temp_directory_path() /
                     ("kelvaro-motion-" + std::to_string(std::random_device{}()))) {
        std::filesystem::create_directories(directory_);
    }
    ~MotionFolder() { std::filesystem::remove_all(directory_); }
    // Copying is deleted because each copy's destructor would call remove_all on the same folder.
    MotionFolder(const MotionFolder&) = delete;
    MotionFolder& operator=(const MotionFolder&) = delete;

    std::filesystem::path write(const std::string& name, std::string_view json) const {
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before the path is returned and read.
        std::ofstream(directory_ / name, std::ios::binary) << json;
        return directory_ / name;
    }
    // Loading throws ModelError on a broken file, which tests with broken JSON catch. The result
    // is a shared_ptr because MotionPlayer::start takes one.
    std::shared_ptr<const Motion> load(const std::string& name, std::string_view json) const {
        return std::make_shared<const Motion>(puppet::load_motion(write(name, json), model));
    }

  private:
    std::filesystem::path directory_;
};

// A curve holding one value from time 0 to 1: one segment, two points.
struct Constant {
    std::string target;
    std::string id;
    float value;
    // Spliced directly before "Segments", so a non-empty value must end with a comma to keep the
    // JSON valid.
    std::string fades = ""; // the curve's own fade members, each followed by a comma
};

// Each curve is the first point (0, v) and one linear segment (type 0) to (1, v), so the Meta
// counts are n curves, n segments and 2n points, the totals the loader checks. For example, value
// 0.7 becomes "Segments": [0, 0.700000, 0, 1, 0.700000], because std::to_string prints six
// decimals.
std::string constant_motion(const std::vector<Constant>& curves,
                            std::string_view meta = R"("Duration": 4, "Fps": 30)") {
    std::string json = R"({"Version": 3, "Meta": {)" + std::string(meta) +
                       ", \"CurveCount\": " + std::to_string(curves.size()) +
                       ", \"TotalSegmentCount\": " + std::to_string(curves.size()) +
                       ", \"TotalPointCount\": " + std::to_string(2 * curves.size()) +
                       "}, \"Curves\": [";
    for (std::size_t i = 0; i < curves.size(); ++i) {
        const Constant& c = curves[i];
        const std::string value = std::to_string(c.value);
        json += std::string(i ? ", " : "") + R"({"Target": ")" + c.target + R"(", "Id": ")" + c.id +
                "\", " + c.fades + "\"Segments\": [0, " + value + ", 0, 1, " + value + "]}";
    }
    return json + "]}";
}

struct Played {
    ModelFrame frame;
    bool drove_eyes;
};

// Starts the motion on a fresh player and moves it on by `seconds` in one step.
Played play(std::shared_ptr<const Motion> motion, float seconds, FadeTimes entry = {}) {
    MotionPlayer player;
    player.start(std::move(motion), entry);
    ModelFrame frame;
    // reset fills the frame with the model's defaults; update then writes the motion's values on
    // top.
    frame.reset(model);
    const bool drove_eyes = player.update(seconds, frame).drove_eyes;
    return {frame, drove_eyes};
}

// --- Decoding and sampling ---------------------------------------------------------------------

// Each segment type, a chain of mixed segments and a zero-length segment. The Bezier curves have
// their handles at 1/3 and 2/3 of the time (where both readings agree), both at the end time, and
// both before the start (clamped to it).
constexpr std::string_view sampling_curves = R"("CurveCount": 8, "TotalSegmentCount": 16,
 "TotalPointCount": 32},
 "Curves": [
  {"Target": "Parameter", "Id": "ParamX", "Segments": [0,0, 0,1,10, 0,3,20]},
  {"Target": "Parameter", "Id": "ParamX", "Segments": [0,1, 2,1,5, 2,2,7]},
  {"Target": "Parameter", "Id": "ParamX", "Segments": [0,1, 3,1,5, 3,2,7]},
  {"Target": "Parameter", "Id": "ParamX", "Segments": [0,0, 1,1,0,2,1,3,1]},
  {"Target": "Parameter", "Id": "ParamX", "Segments": [0,0, 1,1,0,1,0,1,1]},
  {"Target": "Parameter", "Id": "ParamX", "Segments": [0,0, 1,-5,1,-5,1,1,1]},
  {"Target": "Parameter", "Id": "ParamX", "Segments": [1,0, 0,2,1, 2,3,0, 3,4,2, 1,5,2,5,2,6,2]},
  {"Target": "Parameter", "Id": "ParamX", "Segments": [0,0, 0,1,1, 0,1,3, 0,2,3]}]})";

std::string sampling_motion(bool restricted) {
    // Duration 7 lies past the chain's last point at 6. The Meta object opened here is closed
    // inside sampling_curves.
    return std::string(R"({"Version": 3, "Meta": {"Duration": 7, "Fps": 30, )") +
           "\"AreBeziersRestricted\": " + (restricted ? "true" : "false") + ", " +
           std::string(sampling_curves);
}

struct SamplingCase {
    const char* name;
    std::size_t curve;
    float time;
    float unrestricted;
    float restricted; // where the handles are read as sitting at 1/3 and 2/3
};

// Worked example for curve 3 at t = 0.75: the handles sit at thirds, so s = 0.25 and the value is
// 3(1-s)s^2 * 1 + s^3 = 0.140625 + 0.015625 = 0.15625. In restricted mode, time is read as linear
// in s: curve 4 at 0.875 gives 0.875^3 = 0.669921875, and curve 5 at 0.125 gives 1 - 0.875^3 =
// 0.330078125.
const SamplingCase sampling_cases[] = {
    {"linear, before the first point", 0, -1.0f, 0.0f, 0.0f},
    {"linear, at the first point", 0, 0.0f, 0.0f, 0.0f},
    {"linear, inside the first segment", 0, 0.5f, 5.0f, 5.0f},
    {"linear, at an inner point", 0, 1.0f, 10.0f, 10.0f},
    {"linear, inside the second segment", 0, 2.0f, 15.0f, 15.0f},
    {"linear, at the last point", 0, 3.0f, 20.0f, 20.0f},
    {"linear, after the last point", 0, 4.0f, 20.0f, 20.0f},
    {"stepped holds the start value", 1, 0.5f, 1.0f, 1.0f},
    {"stepped, at its end point", 1, 1.0f, 5.0f, 5.0f},
    {"stepped, the next segment holds", 1, 1.5f, 5.0f, 5.0f},
    {"stepped, at the last point", 1, 2.0f, 7.0f, 7.0f},
    {"inverse stepped, at its start point", 2, 0.0f, 1.0f, 1.0f},
    {"inverse stepped jumps at once", 2, 0.01f, 5.0f, 5.0f},
    {"inverse stepped, at its end point", 2, 1.0f, 5.0f, 5.0f},
    {"inverse stepped, the next segment", 2, 1.5f, 7.0f, 7.0f},
    {"Bezier, handles at thirds, a quarter in", 3, 0.75f, 0.15625f, 0.15625f},
    {"Bezier, handles at thirds, halfway", 3, 1.5f, 0.5f, 0.5f},
    // Time 1 - (1 - s)^3 reaches 0.875 at s = 0.5; the value is s^3.
    {"Bezier, handles at the end time", 4, 0.875f, 0.125f, 0.669921875f},
    // Clamped handles give time s^3, 0.125 at s = 0.5; the value is 1 - (1 - s)^3.
    {"Bezier, handles before the start", 5, 0.125f, 0.875f, 0.330078125f},
    {"chain, before a later first point", 6, 0.5f, 0.0f, 0.0f},
    {"chain, linear", 6, 1.5f, 0.5f, 0.5f},
    {"chain, stepped", 6, 2.5f, 1.0f, 1.0f},
    {"chain, stepped end", 6, 3.0f, 0.0f, 0.0f},
    {"chain, inverse stepped", 6, 3.5f, 2.0f, 2.0f},
    {"chain, after the last point", 6, 7.0f, 2.0f, 2.0f},
    {"zero-length segment, at its time", 7, 1.0f, 1.0f, 1.0f},
    {"zero-length segment, just after", 7, 1.5f, 3.0f, 3.0f},
};

TEST(MotionCurves, SampleEachSegmentType) {
    const MotionFolder folder;
    const auto unrestricted = folder.load("free.motion3.json", sampling_motion(false));
    const auto restricted = folder.load("restricted.motion3.json", sampling_motion(true));
    for (const SamplingCase& c : sampling_cases) {
        SCOPED_TRACE(c.name);
        // curves.at throws if a case names a curve index the file lacks, instead of reading past
        // the end.
        EXPECT_NEAR(unrestricted->curves.at(c.curve).value_at(c.time), c.unrestricted, 1e-5);
        EXPECT_NEAR(restricted->curves.at(c.curve).value_at(c.time), c.restricted, 1e-5);
    }
}

TEST(MotionCurves, DecodeMixedSegments) {
    const MotionFolder folder;
    const auto motion = folder.load("mixed.motion3.json", sampling_motion(false));
    // Curve 6 numbers its points (1,0), (2,1), (3,0), (4,2), then handles (5,2), (5,2) and the end
    // (6,2). Segments share end points, so 1 first point and 1+1+1+3 segment points make 7.
    const puppet::MotionCurve& chain = motion->curves.at(6);
    using puppet::SegmentType;
    ASSERT_EQ(chain.segments.size(), 4u);
    EXPECT_EQ(chain.segments[0].type, SegmentType::linear);
    EXPECT_EQ(chain.segments[1].type, SegmentType::stepped);
    EXPECT_EQ(chain.segments[2].type, SegmentType::inverse_stepped);
    EXPECT_EQ(chain.segments[3].type, SegmentType::bezier);
    EXPECT_EQ(chain.segments[3].start, 3u); // each segment starts at the previous one's end point
    ASSERT_EQ(chain.points.size(), 7u);
    EXPECT_EQ(chain.points[4].time, 5.0f); // the first handle
    EXPECT_EQ(chain.points[6].time, 6.0f);
}

// --- Playback ----------------------------------------------------------------------------------

TEST(MotionPlayback, LoopingWrapsTimeAndNonLoopingEnds) {
    const MotionFolder folder;
    // Both fades are 0, so the frame holds the raw curve value: linear from 0 at 0 s to 1 at 2 s,
    // that is time / 2.
    const auto motion = [&](bool loop) {
        return folder.load(loop ? "loop.motion3.json" : "once.motion3.json",
                           R"({"Meta": {"Duration": 2, "Fps": 30, "Loop": )" +
                               std::string(loop ? "true" : "false") +
                               R"(, "FadeInTime": 0, "FadeOutTime": 0, "CurveCount": 1,
 "TotalSegmentCount": 1, "TotalPointCount": 2},
 "Curves": [{"Target": "Parameter", "Id": "ParamX", "Segments": [0, 0, 0, 2, 1]}]})");
    };
    // Looping wraps time modulo 2 even within one large update: 2.5 becomes 0.5 (0.25), 3.0
    // becomes 1.0 (0.5), 100.5 becomes 0.5. Once a non-looping motion is over it stops writing, so
    // the reset frame keeps the default 0.
    const struct {
        bool loop;
        float time;
        double expected;
    } cases[] = {
        {true, 0.5f, 0.25},  {true, 2.5f, 0.25},  {true, 3.0f, 0.5},  {true, 100.5f, 0.25},
        {false, 0.5f, 0.25}, {false, 1.5f, 0.75}, {false, 2.5f, 0.0}, // over: back to the default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.loop ? "loop" : "once") << " at " << c.time);
        EXPECT_NEAR(parameter(play(motion(c.loop), c.time).frame, "ParamX"), c.expected, 1e-5);
    }
}

TEST(MotionPlayback, FadeWeightsAtKeyTimes) {
    const MotionFolder folder;
    // ParamX fades with the motion (in 1 s, out 2 s); ParamY has its own fades (in 0.5 s, out 1 s);
    // ParamZ only its own fade-out (1 s). Each curve's value is 1, so the parameter is its weight.
    const auto motion = folder.load(
        "fades.motion3.json",
        constant_motion({{"Parameter", "ParamX", 1.0f},
                         {"Parameter", "ParamY", 1.0f, R"("FadeInTime": 0.5, "FadeOutTime": 1,)"},
                         {"Parameter", "ParamZ", 1.0f, R"("FadeOutTime": 1,)"}},
                        R"("Duration": 4, "Fps": 30, "FadeInTime": 1, "FadeOutTime": 2)"));
    const double quarter = puppet::eased(0.25f); // about 0.146
    // At 0.25 s ParamX is a quarter through the motion's 1 s fade-in, ParamY halfway through its
    // own 0.5 s fade-in, and ParamZ, with no fade-in of its own, uses the motion's. At 3.0 s
    // ParamX is halfway through the motion's 2 s fade-out, while the 1 s fade-outs of ParamY and
    // ParamZ have not begun. At 4.0 s everything is back to default 0.
    const struct {
        float time;
        double x, y, z;
    } cases[] = {
        {0.25f, quarter, 0.5, quarter},
        {0.5f, 0.5, 1.0, 0.5},
        {1.0f, 1.0, 1.0, 1.0},
        {2.0f, 1.0, 1.0, 1.0},
        {3.0f, 0.5, 1.0, 1.0},
        {3.5f, quarter, 0.5, 0.5},
        {3.75f, puppet::eased(0.125f), quarter, quarter},
        {4.0f, 0.0, 0.0, 0.0}, // over
    };
    MotionPlayer player;
    player.start(motion);
    float now = 0.0f;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "at " << c.time);
        // Each step needs a freshly reset frame, because update writes onto whatever the frame
        // holds.
        ModelFrame frame;
        frame.reset(model);
        (void)player.update(c.time - now, frame);
        now = c.time;
        EXPECT_NEAR(parameter(frame, "ParamX"), c.x, 1e-5);
        EXPECT_NEAR(parameter(frame, "ParamY"), c.y, 1e-5);
        EXPECT_NEAR(parameter(frame, "ParamZ"), c.z, 1e-5);
    }
    // After the motion's end at 4 s the player holds nothing more to play.
    EXPECT_TRUE(player.empty());
}

TEST(MotionPlayback, FadeTimesFallBackFromMotionToEntryToDefault) {
    const MotionFolder folder;
    // FadeTimes is {in, out}. With the entry's {0.5, 2.0}, fade-in is complete at 0.5 s, while at
    // 3.5 s only 0.5 of the 2 s fade-out remains, giving eased(0.25). Unset, negative or NaN
    // values fall through to the next source, and last to 1 s, where 0.5 s into a fade gives 0.5.
    const struct {
        const char* name;
        FadeTimes entry;
        std::string motion_fades;
        double weight_at_half_second; // fading in
        double weight_at_end_less_half_second;
    } cases[] = {
        {"none given: 1 s", {}, "", 0.5, 0.5},
        {"the entry's", {0.5f, 2.0f}, "", 1.0, puppet::eased(0.25f)},
        {"the motion's over the entry's",
         {2.0f, 2.0f},
         R"(, "FadeInTime": 0.5, "FadeOutTime": 0.5)",
         1.0,
         1.0},
        {"negative in the motion means not given",
         {0.5f, 0.5f},
         R"(, "FadeInTime": -1, "FadeOutTime": -1)",
         1.0,
         1.0},
        {"NaN in the entry means not given", {NAN, NAN}, "", 0.5, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reloads the same file name with its own Meta, and play builds a fresh player
        // each time.
        const auto motion = folder.load(
            "entry.motion3.json", constant_motion({{"Parameter", "ParamX", 1.0f}},
                                                  R"("Duration": 4, "Fps": 30)" + c.motion_fades));
        EXPECT_NEAR(parameter(play(motion, 0.5f, c.entry).frame, "ParamX"), c.weight_at_half_second,
                    1e-5);
        EXPECT_NEAR(parameter(play(motion, 3.5f, c.entry).frame, "ParamX"),
                    c.weight_at_end_less_half_second, 1e-5);
    }
}

TEST(MotionPlayback, StartingAMotionCrossfadesWithoutAJump) {
    const MotionFolder folder;
    // The old motion moves ParamX from 0 to 1 over 4 s and holds ParamY at 1 with a fade-out of its
    // own, longer than the motion's; the new one holds ParamX at 0.2 and leaves ParamY alone, so
    // ParamY shows the old curve's weight.
    const auto old_motion =
        folder.load("old.motion3.json", R"({"Meta": {"Duration": 4, "Fps": 30, "FadeInTime": 0.5,
 "FadeOutTime": 1, "CurveCount": 2, "TotalSegmentCount": 2, "TotalPointCount": 4},
 "Curves": [{"Target": "Parameter", "Id": "ParamX", "Segments": [0, 0, 0, 4, 1]},
            {"Target": "Parameter", "Id": "ParamY", "FadeOutTime": 2,
             "Segments": [0, 1, 0, 4, 1]}]})");
    const auto new_motion = folder.load(
        "new.motion3.json", constant_motion({{"Parameter", "ParamX", 0.2f}},
                                            R"("Duration": 4, "Fps": 30, "FadeInTime": 1)"));

    // 1/1024 is exact in binary, so switch_step * dt lands exactly on the intended times, and 1024
    // steps make one second.
    constexpr float dt = 1.0f / 1024.0f;
    constexpr int second = 1024;          // steps
    constexpr double largest_step = 0.01; // fades alone move at most ~0.006 a step here
    // Switching makes the old ParamY curve fade out over its own 2 s. Half a second later 1.5 of 2
    // s remain, so eased(0.75). Switching at 3.5 s leaves the old motion ending at 4 s, so its
    // weight is 0 half a second later.
    const struct {
        const char* name;
        int switch_step;
        bool again_half_a_second_later; // while the old one still fades out
        double old_weight_half_a_second_later;
    } cases[] = {
        {"while the old one fades in", second / 4, false, puppet::eased(0.75f)},
        {"while the old one plays fully", 2 * second, false, puppet::eased(0.75f)},
        {"while the old one fades out by itself", 3 * second + second / 2, false, 0.0},
        {"twice in a row", 2 * second, true, puppet::eased(0.75f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MotionPlayer player;
        player.start(old_motion);
        ModelFrame frame;
        std::vector<double> before;
        for (int step = 0; step < c.switch_step + 2 * second; ++step) {
            // A second start half a second after the first must not restart the first motion's
            // fade-out; the twice-in-a-row case expects the same old weight as a single switch.
            if (step == c.switch_step ||
                (c.again_half_a_second_later && step == c.switch_step + second / 2)) {
                player.start(new_motion);
                frame.reset(model);
                (void)player.update(0.0f, frame);
                // A zero-length update right after start must leave the frame exactly as the
                // previous step did: starting alone must not move anything.
                EXPECT_EQ(frame.parameters, before) << "the frame a new motion starts in";
            }
            frame.reset(model);
            (void)player.update(dt, frame);
            if (!before.empty()) {
                EXPECT_LE(std::abs(parameter(frame, "ParamX") - before[0]), largest_step)
                    << "step " << step;
                EXPECT_LE(std::abs(parameter(frame, "ParamY") - before[1]), largest_step)
                    << "step " << step;
            }
            before = frame.parameters;
            // The switch step already advanced dt after its zero update, so after step switch_step
            // + 511 exactly 512 * dt = 0.5 s have passed since the switch.
            if (step + 1 == c.switch_step + second / 2) {
                EXPECT_NEAR(parameter(frame, "ParamY"), c.old_weight_half_a_second_later, 1e-3);
            }
        }
        // The loop runs two seconds past the switch, longer than the new 1 s fade-in and the old
        // fade-outs, so only the new motion's 0.2 remains.
        EXPECT_NEAR(parameter(frame, "ParamX"), 0.2, 1e-6) << "the new motion alone";
        EXPECT_EQ(parameter(frame, "ParamY"), 0.0) << "the old motion is over";
    }
}

struct TargetCase {
    const char* name;
    std::vector<Constant> curves;
    // part_opacities follows model.parts order: PartArm, then PartHat.
    std::map<std::string, double> parameters; // the others keep their defaults
    std::vector<float> part_opacities = {1.0f, 1.0f};
    float model_opacity = 1.0f;
};

const std::string half_faded_in = R"("FadeInTime": 1,)"; // weight 0.5 at 0.5 s

const TargetCase target_cases[] = {
    {"Parameter sets its value", {{"Parameter", "ParamX", 0.7f}}, {{"ParamX", 0.7}}},
    {"Parameter, half faded in", {{"Parameter", "ParamX", 0.8f, half_faded_in}}, {{"ParamX", 0.4}}},
    {"Parameter the model lacks", {{"Parameter", "ParamNotInModel", 1.0f}}, {}},
    {"PartOpacity", {{"PartOpacity", "PartHat", 0.25f}}, {}, {1.0f, 0.25f}},
    {"PartOpacity, half faded in",
     {{"PartOpacity", "PartHat", 0.0f, half_faded_in}},
     {},
     {1.0f, 0.5f}},
    {"PartOpacity the model lacks", {{"PartOpacity", "PartNotInModel", 0.0f}}, {}},
    {"Model Opacity", {{"Model", "Opacity", 0.3f}}, {}, {1.0f, 1.0f}, 0.3f},
    {"Model EyeBlink scales the eye-open parameters",
     {{"Model", "EyeBlink", 0.25f}},
     {{"ParamEyeLOpen", 0.25}, {"ParamEyeROpen", 0.25}}},
    {"Model EyeBlink scales the motion's own eye values, wherever it is in the file",
     {{"Model", "EyeBlink", 0.5f}, {"Parameter", "ParamEyeLOpen", 0.8f}},
     {{"ParamEyeLOpen", 0.4}, {"ParamEyeROpen", 0.5}}},
    {"Model EyeBlink, half faded in",
     {{"Model", "EyeBlink", 0.0f, half_faded_in}},
     {{"ParamEyeLOpen", 0.5}, {"ParamEyeROpen", 0.5}}},
    {"Model LipSync adds to the mouth", {{"Model", "LipSync", 0.3f}}, {{"ParamMouthOpenY", 0.3}}},
    {"Model LipSync adds to the motion's own mouth value",
     {{"Model", "LipSync", 0.3f}, {"Parameter", "ParamMouthOpenY", 0.2f}},
     {{"ParamMouthOpenY", 0.5}}},
    {"a Model id this runtime does not know", {{"Model", "Wobble", 1.0f}}, {}},
};

TEST(MotionPlayback, EachTargetWritesItsPartOfTheFrame) {
    const MotionFolder folder;
    for (const TargetCase& c : target_cases) {
        SCOPED_TRACE(c.name);
        const auto motion =
            folder.load("target.motion3.json",
                        constant_motion(c.curves, R"("Duration": 4, "Fps": 30, "FadeInTime": 0)"));
        // Curves aimed at ids the model lacks still load as curves; they simply write nothing.
        EXPECT_EQ(motion->curves.size(), c.curves.size()) << "curves without effect are kept";
        const ModelFrame frame = play(motion, 0.5f).frame;
        for (const puppet::Parameter& p : model.parameters) {
            const auto expected = c.parameters.find(p.id);
            EXPECT_NEAR(parameter(frame, p.id),
                        expected == c.parameters.end() ? p.default_value : expected->second, 1e-5)
                << p.id;
        }
        // Every frame field is checked, so a target must not leak into parameters, parts or model
        // opacity it does not name.
        ASSERT_EQ(frame.part_opacities.size(), c.part_opacities.size());
        for (std::size_t i = 0; i < c.part_opacities.size(); ++i)
            EXPECT_NEAR(frame.part_opacities[i], c.part_opacities[i], 1e-5) << model.parts[i].id;
        EXPECT_FLOAT_EQ(frame.model_opacity, c.model_opacity);
    }
}

TEST(MotionPlayback, ReportsWhetherAMotionDroveTheEyes) {
    const MotionFolder folder;
    const struct {
        const char* name;
        Constant curve;
        bool drives_eyes;
    } cases[] = {
        {"a parameter of the EyeBlink group", {"Parameter", "ParamEyeROpen", 0.0f}, true},
        {"Model EyeBlink", {"Model", "EyeBlink", 0.0f}, true},
        {"another parameter", {"Parameter", "ParamX", 1.0f}, false},
        {"Model LipSync", {"Model", "LipSync", 1.0f}, false},
        {"an EyeBlink group id the model lacks", {"Parameter", "ParamNotInModel", 0.0f}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto motion = folder.load("eyes.motion3.json", constant_motion({c.curve}));
        MotionPlayer player;
        player.start(motion);
        ModelFrame frame;
        frame.reset(model);
        // ParamNotInModel belongs to the EyeBlink group but not to the model, so it does not count
        // as driving the eyes.
        EXPECT_EQ(player.update(1.0f, frame).drove_eyes, c.drives_eyes) << "while it plays";
        // The second update brings the total to 5 s, past the 4 s duration, so nothing plays and
        // the eyes are not driven.
        EXPECT_FALSE(player.update(4.0f, frame).drove_eyes) << "once it is over";
    }
    ModelFrame frame;
    frame.reset(model);
    EXPECT_FALSE(MotionPlayer().update(1.0f, frame).drove_eyes) << "with nothing playing";
}

// --- The idle group ----------------------------------------------------------------------------

// A one-second idle motion holding ParamX at `value`.
std::string idle_motion(float value, bool loop = false, float fade_out = 0.25f) {
    // Fade-in is fixed at 0.25 s; fade-out and looping vary with the arguments.
    return constant_motion({{"Parameter", "ParamX", value}},
                           R"("Duration": 1, "Fps": 30, "FadeInTime": 0.25, "FadeOutTime": )" +
                               std::to_string(fade_out) +
                               ", \"Loop\": " + (loop ? "true" : "false"));
}

// 1/32 is exact in binary, so summing it gives exact times that later tests compare with
// EXPECT_EQ.
constexpr float frame_time = 1.0f / 32.0f;

TEST(IdleMotions, PicksAtRandomRepeatablyAndKeepsTheModelMoving) {
    const MotionFolder folder;
    const std::vector<puppet::MotionEntry> group = {
        {folder.write("a.motion3.json", idle_motion(0.5f)), {}},
        {folder.write("b.motion3.json", idle_motion(0.6f)), {}},
        {folder.write("c.motion3.json", idle_motion(0.7f)), {}},
    };
    // The seed fixes the std::mt19937 passed in, so two runs with the same seed must pick the same
    // sequence.
    const auto run = [&](unsigned seed) {
        puppet::IdleMotions idle(group, model, std::mt19937(seed));
        MotionPlayer player;
        ModelFrame frame;
        std::vector<std::size_t> picks;
        double last_x = 0.0;
        for (int step = 0; step < 20 * 32; ++step) {
            idle.update(player);
            // current() is an optional index; a new pick is recorded only when it differs from the
            // last one recorded.
            if (picks.empty() || idle.current() != picks.back())
                picks.push_back(*idle.current());
            frame.reset(model);
            (void)player.update(frame_time, frame);
            const double x = parameter(frame, "ParamX");
            // A step may move ParamX by at most 0.15, so switching idle motions must crossfade
            // rather than jump.
            EXPECT_LE(std::abs(x - last_x), 0.15) << "step " << step;
            // Crossfades blend two held values and can dip a little below the lower one, but
            // never back towards the default (0).
            if (step >= 8) {
                EXPECT_GT(x, 0.4) << "step " << step;
            }
            last_x = x;
        }
        return picks;
    };
    const std::vector<std::size_t> picks = run(7);
    EXPECT_EQ(picks, run(7));
    // Each 1 s idle motion yields to the next as its 0.25 s fade-out begins, every 0.75 s: from 0
    // to 19.5 that is 19.5 / 0.75 + 1 = 27 picks.
    EXPECT_EQ(picks.size(), 27u) << "one pick per 0.75 s: at 0, 0.75, 1.5 ... 19.5";
    EXPECT_EQ(std::adjacent_find(picks.begin(), picks.end()), picks.end()) << "no repeats";
    for (std::size_t motion = 0; motion < group.size(); ++motion)
        EXPECT_NE(std::find(picks.begin(), picks.end(), motion), picks.end()) << motion;
}

// However many motions the group has: none plays twice in a row, every one comes round within
// any 2n - 1 picks, and the order is not one fixed cycle.
TEST(IdleMotions, VaryWithoutRepeatingAndPlayEveryOneSoon) {
    const MotionFolder folder;
    // Three group sizes, each run with 20 seeds and collecting 10n picks.
    for (const std::size_t size : {2u, 3u, 7u}) {
        SCOPED_TRACE(std::to_string(size) + " motions");
        std::vector<puppet::MotionEntry> group;
        for (std::size_t i = 0; i < size; ++i)
            group.push_back({folder.write("m" + std::to_string(i) + ".motion3.json",
                                          idle_motion(0.1f * float(i + 1))),
                             {}});
        bool ever_reordered = false;
        for (unsigned seed = 1; seed <= 20; ++seed) {
            puppet::IdleMotions idle(group, model, std::mt19937(seed));
            MotionPlayer player;
            ModelFrame frame;
            std::vector<std::size_t> picks;
            // Picks are counted only when current() changes, so the loop ends by the number of
            // switches, not by time.
            while (picks.size() < 10 * size) {
                const auto before = idle.current();
                idle.update(player);
                if (idle.current() != before)
                    picks.push_back(*idle.current());
                frame.reset(model);
                (void)player.update(frame_time, frame);
            }
            EXPECT_EQ(std::adjacent_find(picks.begin(), picks.end()), picks.end()) << seed;
            // For n = 3, any 5 consecutive picks must contain all three motions.
            const std::size_t window = 2 * size - 1;
            for (std::size_t start = 0; start + window <= picks.size(); ++start) {
                const std::set<std::size_t> seen(picks.begin() + long(start),
                                                 picks.begin() + long(start + window));
                EXPECT_EQ(seen.size(), size) << "seed " << seed << ", picks from " << start;
            }
            // A pick differing from the one n places later shows the order is not a fixed cycle of
            // length n.
            for (std::size_t i = 0; i + size < picks.size(); ++i)
                ever_reordered = ever_reordered || picks[i] != picks[i + size];
        }
        // With two motions and no repeats, only alternation is possible, so reordering is expected
        // only for larger groups.
        if (size > 2) {
            EXPECT_TRUE(ever_reordered);
        }
    }
}

TEST(IdleMotions, TheNextStartsAsTheCurrentOneBeginsToFadeOut) {
    const MotionFolder folder;
    const struct {
        const char* name;
        bool loop;
        float fade_out;
        float switch_time;
    } cases[] = {
        {"a motion that ends: its fade-out ends with it", false, 0.25f, 0.75f},
        {"a looping motion: after one pass", true, 0.25f, 1.0f},
        {"a fade-out longer than half: halfway", false, 0.8f, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<puppet::MotionEntry> group = {
            {folder.write("a.motion3.json", idle_motion(0.5f, c.loop, c.fade_out)), {}},
            {folder.write("b.motion3.json", idle_motion(0.6f, c.loop, c.fade_out)), {}},
        };
        puppet::IdleMotions idle(group, model, std::mt19937(1));
        MotionPlayer player;
        ModelFrame frame;
        idle.update(player);
        const auto first = idle.current();
        float now = 0.0f;
        // The 5 s limit ends the loop if no switch happens, and the time check then fails.
        while (idle.current() == first && now < 5.0f) {
            frame.reset(model);
            (void)player.update(frame_time, frame);
            now += frame_time;
            idle.update(player);
        }
        EXPECT_EQ(now, c.switch_time);
    }
}

TEST(IdleMotions, WaitsWhileAnotherMotionPlays) {
    const MotionFolder folder;
    const std::vector<puppet::MotionEntry> group = {
        {folder.write("a.motion3.json", idle_motion(0.5f)), {}},
        {folder.write("b.motion3.json", idle_motion(0.6f)), {}},
    };
    puppet::IdleMotions idle(group, model, std::mt19937(3));
    MotionPlayer player;
    ModelFrame frame;
    const auto step = [&] {
        idle.update(player);
        frame.reset(model);
        (void)player.update(frame_time, frame);
    };
    // At 1/32 s per step, 0.75 s is step 24, so after 22 steps the idle motion is still playing on
    // its own.
    for (int i = 0; i < 22; ++i) // the idle motion's fade-out would begin at step 24
        step();
    const auto idle_before = idle.current();
    // Two seconds holding ParamY, fading in and out over 0.25 s.
    player.start(folder.load("wave.motion3.json",
                             constant_motion({{"Parameter", "ParamY", 1.0f}},
                                             R"("Duration": 2, "Fps": 30, "FadeInTime": 0.25,
 "FadeOutTime": 0.25)")));
    // The other motion lasts 2 s = 64 steps; throughout, the idle pick must stay as it is.
    for (int i = 0; i < 64; ++i) {
        step();
        EXPECT_EQ(idle.current(), idle_before) << "step " << i;
    }
    step(); // the other motion is over: the next idle motion starts
    EXPECT_NE(idle.current(), idle_before);
    // Eight more steps cover the 0.25 s idle fade-in, after which ParamX must be back above 0.4.
    for (int i = 0; i < 8; ++i)
        step();
    EXPECT_GT(parameter(frame, "ParamX"), 0.4);
}

TEST(IdleMotions, AnEmptyGroupDoesNothingAndABrokenFileIsNamed) {
    // With no entries, update starts nothing and current() stays empty.
    puppet::IdleMotions idle({}, model, std::mt19937(1));
    MotionPlayer player;
    idle.update(player);
    EXPECT_TRUE(player.empty());
    EXPECT_FALSE(idle.current());

    const MotionFolder folder;
    const puppet::MotionEntry broken = {folder.write("Idle.motion3.json", "{}"), {}};
    try {
        // The constructor loads the group's files, so the broken file must fail here, with a
        // message naming the file and the /Meta path.
        puppet::IdleMotions failing({&broken, 1}, model, std::mt19937(1));
        ADD_FAILURE() << "expected a ModelError";
    } catch (const puppet::ModelError& e) {
        EXPECT_EQ(e.what(), broken.file.string() + ": /Meta: missing");
    }
}

// --- Loading -----------------------------------------------------------------------------------

const std::string good_motion = R"({"Version": 3,
 "Meta": {"Duration": 2, "Fps": 30, "Loop": true, "AreBeziersRestricted": false,
          "FadeInTime": 0.5, "FadeOutTime": 0.75, "CurveCount": 2, "TotalSegmentCount": 3,
          "TotalPointCount": 7, "UserDataCount": 1, "TotalUserDataSize": 5},
 "Curves": [
  {"Target": "Parameter", "Id": "ParamX", "FadeInTime": 0.25, "Segments": [0, 0, 0, 1, 1, 2, 2, 0]},
  {"Target": "Model", "Id": "Opacity", "Segments": [0, 1, 1, 0.5, 1, 1.5, 0, 2, 0.5]}],
 "UserData": [{"Time": 1, "Value": "blink"}]})";

// The file holds 2 curves, 3 segments (curve 0 linear then stepped, curve 1 one Bezier) and 1 + 1
// + 1 + 1 + 3 = 7 points, matching its Meta counts.
TEST(MotionLoading, ReadsMetaCurvesAndEvents) {
    const MotionFolder folder;
    const auto motion = folder.load("good.motion3.json", good_motion);
    EXPECT_EQ(motion->duration, 2.0f);
    EXPECT_TRUE(motion->loop);
    EXPECT_EQ(motion->fades.in, 0.5f);
    EXPECT_EQ(motion->fades.out, 0.75f);
    ASSERT_EQ(motion->curves.size(), 2u);
    EXPECT_EQ(motion->curves[0].target, puppet::CurveTarget::parameter);
    EXPECT_EQ(motion->curves[0].targets, std::vector<std::size_t>{0});
    EXPECT_EQ(motion->curves[0].fades.in, 0.25f);
    // Curve 0 sets only FadeInTime, so its fade-out stays unset and falls back to the motion's.
    EXPECT_FALSE(motion->curves[0].fades.out);
    EXPECT_EQ(motion->curves[1].target, puppet::CurveTarget::model_opacity);
    ASSERT_EQ(motion->events.size(), 1u);
    EXPECT_EQ(motion->events[0].time, 1.0f);
    EXPECT_EQ(motion->events[0].value, "blink");
}

// If from is absent the text comes back unchanged, with a test failure recorded, instead of an
// exception from replace.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

struct BrokenCase {
    const char* name;
    std::string json;
    std::string expected; // a part of the message
};

// Segment paths index the flat number array: in [0, 0, 0, 1, 1, 2, 2, 0], index 5 is the stepped
// segment's type and index 6 is its point's time. That time must be at least its start time, 1, so
// 0.5 fails.
const BrokenCase broken_cases[] = {
    {"not JSON", R"({"Meta": )", "broken.motion3.json:1:10: not valid JSON: "},
    {"not an object", "[]", "broken.motion3.json: /: expected an object"},
    {"no Meta", replaced(good_motion, R"("Meta")", R"("Mate")"),
     "broken.motion3.json: /Meta: missing"},
    {"no duration", replaced(good_motion, R"("Duration": 2)", R"("Duration": 0)"),
     "/Meta/Duration: expected a duration above 0 seconds"},
    {"duration a string", replaced(good_motion, R"("Duration": 2)", R"("Duration": "2")"),
     "/Meta/Duration: expected a number, found a string"},
    {"no frame rate", replaced(good_motion, R"("Fps": 30)", R"("Fps": 0)"),
     "/Meta/Fps: expected a frame rate above 0"},
    {"Loop a number", replaced(good_motion, R"("Loop": true)", R"("Loop": 1)"),
     "/Meta/Loop: expected true or false"},
    {"restriction flag a string",
     replaced(good_motion, R"("AreBeziersRestricted": false)", R"("AreBeziersRestricted": "no")"),
     "/Meta/AreBeziersRestricted: expected true or false"},
    {"a fade a string", replaced(good_motion, R"("FadeInTime": 0.25)", R"("FadeInTime": "fast")"),
     "/Curves/0/FadeInTime: expected a number, found a string"},
    {"curve count", replaced(good_motion, R"("CurveCount": 2)", R"("CurveCount": 3)"),
     "/Meta/CurveCount: expected 2 (the curves in the file), found 3"},
    {"curve count negative", replaced(good_motion, R"("CurveCount": 2)", R"("CurveCount": -2)"),
     "/Meta/CurveCount: expected a non-negative integer, found a number"},
    {"segment count",
     replaced(good_motion, R"("TotalSegmentCount": 3)", R"("TotalSegmentCount": 4)"),
     "/Meta/TotalSegmentCount: expected 3 (the segments of all curves), found 4"},
    {"point count", replaced(good_motion, R"("TotalPointCount": 7)", R"("TotalPointCount": 6)"),
     "/Meta/TotalPointCount: expected 7 (each curve's first point and its segments' points), "
     "found 6"},
    {"user data count", replaced(good_motion, R"("UserDataCount": 1)", R"("UserDataCount": 2)"),
     "/Meta/UserDataCount: expected 1 (the UserData entries), found 2"},
    {"no Curves", replaced(good_motion, R"("Curves")", R"("Curve")"), "/Curves: missing"},
    {"unknown target", replaced(good_motion, R"("Target": "Model")", R"("Target": "Texture")"),
     "/Curves/1/Target: expected Parameter, PartOpacity or Model, found \"Texture\""},
    {"no id", replaced(good_motion, R"("Id": "ParamX")", R"("Name": "ParamX")"),
     "/Curves/0/Id: missing"},
    {"segment type 5", replaced(good_motion, "[0, 0, 0, 1, 1, 2,", "[0, 0, 0, 1, 1, 5,"),
     "broken.motion3.json: /Curves/0/Segments/5: expected a segment type 0, 1, 2 or 3, found 5"},
    {"segment type 1.5", replaced(good_motion, "[0, 0, 0, 1,", "[0, 0, 1.5, 1,"),
     "/Curves/0/Segments/2: expected a segment type 0, 1, 2 or 3, found 1.5"},
    {"a segment number a string", replaced(good_motion, "[0, 0, 0, 1,", R"([0, 0, 0, "1",)"),
     "/Curves/0/Segments/3: expected a number, found a string"},
    {"no first point", replaced(good_motion, "[0, 0, 0, 1, 1, 2, 2, 0]", "[0]"),
     "/Curves/0/Segments: expected at least 2 numbers (the first point's time and value), found 1"},
    {"a short Bezier segment", replaced(good_motion, "0.5, 1, 1.5, 0, 2, 0.5]", "0.5, 1, 1.5, 0]"),
     "/Curves/1/Segments/2: expected 6 numbers after a Bezier segment's type, found 4"},
    {"a short stepped segment", replaced(good_motion, "2, 2, 0]", "2, 2]"),
     "/Curves/0/Segments/5: expected 2 numbers after a stepped segment's type, found 1"},
    {"time going backwards", replaced(good_motion, "2, 2, 0]", "2, 0.5, 0]"),
     "/Curves/0/Segments/6: expected a time of at least 1 (the segment's start), found 0.5"},
    {"an event value a number", replaced(good_motion, R"("Value": "blink")", R"("Value": 3)"),
     "/UserData/0/Value: expected a string, found a number"},
};

TEST(MotionLoading, BrokenFilesNameTheFileThePathAndTheExpectation) {
    const MotionFolder folder;
    for (const BrokenCase& c : broken_cases) {
        SCOPED_TRACE(c.name);
        // Any load that succeeds is a failure; a message without the expected text fails the find
        // check.
        try {
            (void)folder.load("broken.motion3.json", c.json);
            ADD_FAILURE() << "loaded";
        } catch (const puppet::ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW((void)puppet::load_motion("/nonexistent/Idle.motion3.json", model),
                 puppet::ModelError);
}

} // namespace

// --- Motions started from outside --------------------------------------------------------------

TEST(GroupMotions, PlayOnceOverTheIdleOnesByIndexOrAtRandom) {
    // The setting file gives group "Nod" two motions, and the mesh keys ParamX so the group
    // motions have a parameter to drive.
    const test::FixtureModel fixture(
        test::mesh_file(test::quad_mesh("Quad", 0.25f, "ParamX", test::rect_positions(0, 0, 10, 10),
                                        test::rect_positions(0, 0, 20, 20))),
        R"({"Version": 3,
 "FileReferences": {"Moc": "fixture.mesh.json", "Textures": ["fixture.png"],
  "Motions": {"Nod": [{"File": "nod.motion3.json"}, {"File": "shake.motion3.json"}]}}})");
    // One second holding ParamX, marked to loop: started from outside it still plays once.
    const auto held = [](float value) {
        return constant_motion({{"Parameter", "ParamX", value}},
                               R"("Duration": 1, "Fps": 30, "Loop": true, "FadeInTime": 0.1,
 "FadeOutTime": 0.1)");
    };
    fixture.write("nod.motion3.json", held(0.8f));
    fixture.write("shake.motion3.json", held(0.4f));

    // The second constructor argument is passed as given; the test depends only on the group
    // motions below.
    puppet::AnimatedModel animated(fixture.setting_file(), 5);
    const auto x = [&] {
        return animated.frame().parameters[*animated.data().parameter_index("ParamX")];
    };
    // An unknown group and index 2 of a two-entry group must both return false.
    EXPECT_FALSE(animated.start_motion("Wave", std::nullopt));
    EXPECT_FALSE(animated.start_motion("Nod", 2));

    // Index 1 is shake, holding 0.4; its 0.1 s fade-in is long over by 0.5 s.
    ASSERT_TRUE(animated.start_motion("Nod", 1));
    animated.update(0.5);
    EXPECT_FLOAT_EQ(x(), 0.4f);
    // 0.5 + 0.6 s passes the 1 s duration, so even though the file says to loop, ParamX returns to
    // its default 0.
    animated.update(0.6); // past its end
    animated.update(0.1);
    EXPECT_FLOAT_EQ(x(), 0.0f);

    // Each random start plays for 0.5 s, so the previous motion's 0.1 s fade-out is over and x
    // reads one motion's held value.
    std::set<double> seen;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(animated.start_motion("Nod", std::nullopt));
        animated.update(0.5);
        seen.insert(x());
    }
    // Float literals are used because the held values pass through float before being compared
    // here as doubles.
    EXPECT_EQ(seen, (std::set<double>{0.4f, 0.8f}));
}
