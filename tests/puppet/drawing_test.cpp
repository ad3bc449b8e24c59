// Draws small fixture models with the real renderer and checks a few pixels.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "puppet/gl_handles.hpp"
#include "puppet/lapp_model.hpp"
#include "render/frame_capture.hpp"
#include "support/fixture_model.hpp"

namespace {

// The frame is square, and Resize below gives the model the same size.
constexpr int size = kelvaro::frame_size;
// Passed into `draw`, which takes a double; the conversion keeps NaN.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// The frame's pixel at canvas point (x, y) of the 100 x 100 fixture canvas, as RGB.
cv::Vec3b pixel_at(float x, float y) {
    // Scales canvas 0..100 to pixels. For example, x 25 maps to a quarter of `size`. glReadPixels
    // counts rows from the bottom, so the row is flipped. A pack alignment of 1 lets the three
    // bytes land tightly in `rgb`.
    const int column = static_cast<int>(x / 100.0f * size);
    const int row_from_top = static_cast<int>(y / 100.0f * size);
    std::uint8_t rgb[3];
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(column, size - 1 - row_from_top, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    return {rgb[0], rgb[1], rgb[2]};
}

// Loose thresholds, because edge filtering and blending can move channels by a few steps.
bool is_red(cv::Vec3b rgb) {
    return rgb[0] > 200 && rgb[1] < 40 && rgb[2] < 40;
}
bool is_blue(cv::Vec3b rgb) {
    return rgb[2] > 200 && rgb[0] < 40 && rgb[1] < 40;
}
// Only the red and blue channels are compared with the clear colour, which is scaled from 0..1 to
// bytes, within 3.
bool is_background(cv::Vec3b rgb) {
    return std::abs(rgb[0] - puppet::default_clear_colour[0] * 255) < 3 &&
           std::abs(rgb[2] - puppet::default_clear_colour[2] * 255) < 3;
}

// Members are destroyed in reverse order, so `model_` goes before `fixture_` and its files. Each
// `load` replaces the fixture and reloads the same `model_`.
class Drawing : public ::testing::Test {
  protected:
    void load(const std::string& meshes) {
        fixture_ = std::make_unique<test::FixtureModel>(test::mesh_file(meshes));
        model_.LoadModelJson(fixture_->setting_file());
        model_.Resize(size, size);
    }
    // The buffer is cleared first so pixels from the previous draw cannot pass a check. The value
    // is set before Update so that this update applies it.
    void draw(double x, double weight = 1.0) {
        puppet::clearBuffer();
        model_.SetParameterValue("ParamX", x, weight);
        model_.Update(1.0 / 30);
        model_.Draw();
    }

    std::unique_ptr<test::FixtureModel> fixture_;
    puppet::LAppModel model_;
};

// A red square at the left (x 10..40) that slides right (x 60..90) as ParamX goes to 1.
const std::string sliding_square =
    test::quad_mesh("Square", 0.25f, "ParamX", test::rect_positions(10, 10, 40, 40),
                    test::rect_positions(60, 10, 90, 40));

// The square never reaches y 80, so (50, 80) must stay background in every case.
TEST_F(Drawing, ParameterValuesMoveTheMeshAndAreClampedWhenDrawn) {
    load(sliding_square);
    struct Case {
        const char* name;
        double value;
        bool left, right;
    };
    const Case cases[] = {
        {"minimum", 0.0, true, false},
        {"maximum", 1.0, false, true},
        {"below the range draws the minimum", -50.0, true, false},
        {"above the range draws the maximum", 1e9, false, true},
        {"infinity draws the maximum", std::numeric_limits<double>::infinity(), false, true},
        {"NaN draws the default (0)", nan, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        draw(c.value);
        EXPECT_EQ(is_red(pixel_at(25, 25)), c.left);
        EXPECT_EQ(is_red(pixel_at(75, 25)), c.right);
        EXPECT_TRUE(is_background(pixel_at(50, 80)));
    }
}

TEST_F(Drawing, HalfwayBetweenKeysInterpolates) {
    load(sliding_square);
    // Positions interpolate between the keys: (10 + 60) / 2 = 35 and (40 + 90) / 2 = 65.
    draw(0.5); // x 35..65
    EXPECT_TRUE(is_red(pixel_at(50, 25)));
    EXPECT_FALSE(is_red(pixel_at(25, 25)));
    EXPECT_FALSE(is_red(pixel_at(75, 25)));
}

// The first draw sets ParamX to 1, yet the blended result is 0.5, not 1. So the weight blends from
// the default, not from the value set the frame before.
TEST_F(Drawing, WeightBlendsWithTheModelsOwnValue) {
    load(sliding_square);
    draw(1.0);
    draw(1.0, 0.5); // halfway from the default, 0: x 35..65
    EXPECT_DOUBLE_EQ(model_.GetParameterValue("ParamX"), 0.5);
    EXPECT_TRUE(is_red(pixel_at(50, 25)));
}

// At ParamX 0, red's 400 is below blue's 500, so blue covers the overlap at (50, 50). At ParamX 1,
// red's 600 puts it on top. (70, 70) lies only inside blue.
TEST_F(Drawing, HigherDrawOrderIsDrawnOnTop) {
    // The red square's draw order rises from 400 to 600 with ParamX; the blue one stays at 500.
    const std::string meshes =
        test::quad_mesh("Red", 0.25f, "ParamX", test::rect_positions(20, 20, 60, 60),
                        test::rect_positions(20, 20, 60, 60), 400, 600) +
        "," +
        test::quad_mesh("Blue", 0.75f, "ParamY", test::rect_positions(40, 40, 80, 80),
                        test::rect_positions(40, 40, 80, 80));
    load(meshes);
    draw(0.0);
    EXPECT_TRUE(is_blue(pixel_at(50, 50)));
    draw(1.0);
    EXPECT_TRUE(is_red(pixel_at(50, 50)));
    EXPECT_TRUE(is_blue(pixel_at(70, 70)));
}

} // namespace

namespace {

const std::string big_blue_square = test::rect_positions(10, 10, 90, 90);
const std::string small_left_square = test::rect_positions(20, 20, 50, 50);

// Counter-clockwise on screen: the default quad's triangles, reversed.
std::string counter_clockwise(std::string mesh) {
    // The index list is 14 characters long. If it is missing, find returns npos and
    // std::string::replace throws std::out_of_range.
    mesh.replace(mesh.find("[0,1,2, 0,2,3]"), 14, "[0,2,1, 0,3,2]");
    return mesh;
}

struct GlCase {
    const char* name;
    std::string meshes;
    cv::Vec3b at_left;  // the colour at (30, 30), within the small square
    cv::Vec3b at_right; // the colour at (70, 70), outside it
};

// `background` is the colour expected where nothing is drawn, checked with `near`'s slack of 4 per
// channel.
const cv::Vec3b red{255, 0, 0}, blue{0, 0, 255}, magenta{255, 0, 255}, black{0, 0, 0};
const cv::Vec3b background{224, 232, 242};

// The masks also draw as ordinary meshes. So with an inverted mask, the red mask shows at (30, 30)
// where blue is clipped. Multiply over the background keeps only its blue channel: 242 × 255 / 255
// = 242. Culling: red has the default winding and sits above blue, yet blue shows, so red is
// culled. Tint: 255 × 0.5 gives about 128 red, and screening with 1 drives blue to 255.
const GlCase gl_cases[] = {
    {"a mask clips to its coverage",
     test::quad_mesh("Mask", 0.25f, "ParamY", small_left_square, small_left_square, 400, 400) +
         "," +
         test::quad_mesh("Blue", 0.75f, "ParamY", big_blue_square, big_blue_square, 500, 500,
                         R"("Masks": ["Mask"],)"),
     blue, background},
    {"an inverted mask clips to the outside",
     test::quad_mesh("Mask", 0.25f, "ParamY", small_left_square, small_left_square, 400, 400) +
         "," +
         test::quad_mesh("Blue", 0.75f, "ParamY", big_blue_square, big_blue_square, 500, 500,
                         R"("Masks": ["Mask"], "InvertMask": true,)"),
     red, blue},
    {"each set of masks keeps its own coverage",
     test::quad_mesh("MaskL", 0.25f, "ParamY", small_left_square, small_left_square, 400, 400) +
         "," +
         test::quad_mesh("MaskR", 0.25f, "ParamY", test::rect_positions(60, 60, 90, 90),
                         test::rect_positions(60, 60, 90, 90), 400, 400) +
         "," +
         test::quad_mesh("BlueL", 0.75f, "ParamY", big_blue_square, big_blue_square, 500, 500,
                         R"("Masks": ["MaskL"],)") +
         "," +
         test::quad_mesh("BlueR", 0.75f, "ParamY", big_blue_square, big_blue_square, 500, 500,
                         R"("Masks": ["MaskR"], "InvertMask": true,)"),
     blue, red},
    {"additive blending adds",
     test::quad_mesh("Blue", 0.75f, "ParamY", big_blue_square, big_blue_square, 400, 400) + "," +
         test::quad_mesh("Red", 0.25f, "ParamY", small_left_square, small_left_square, 500, 500,
                         R"("Blend": "Additive",)"),
     magenta, blue},
    {"multiply blending multiplies",
     test::quad_mesh("Red", 0.25f, "ParamY", small_left_square, small_left_square, 400, 400) + "," +
         test::quad_mesh("Blue", 0.75f, "ParamY", big_blue_square, big_blue_square, 500, 500,
                         R"("Blend": "Multiply",)"),
     black,
     {0, 0, 242}},
    {"a one-sided mesh facing away is culled",
     test::quad_mesh("Red", 0.25f, "ParamY", small_left_square, small_left_square, 500, 500,
                     R"("DoubleSided": false,)") +
         "," +
         counter_clockwise(test::quad_mesh("Blue", 0.75f, "ParamY", big_blue_square,
                                           big_blue_square, 400, 400, R"("DoubleSided": false,)")),
     blue, blue},
    {"multiply and screen colours tint the texture",
     test::quad_mesh("Red", 0.25f, "ParamY", big_blue_square, big_blue_square, 500, 500, "",
                     R"(, "MultiplyColor": [0.5, 1, 1], "ScreenColor": [0, 0, 1])"),
     {128, 0, 255},
     {128, 0, 255}},
};

// Vec3b channels promote to int, so the difference can be negative before std::abs.
bool near(cv::Vec3b actual, cv::Vec3b expected) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(actual[c] - expected[c]) > 4)
            return false;
    return true;
}

// Each case reloads the fixture through `load` and draws at ParamX 0.
TEST_F(Drawing, MasksBlendModesCullingAndColours) {
    for (const GlCase& c : gl_cases) {
        SCOPED_TRACE(c.name);
        load(c.meshes);
        draw(0.0);
        EXPECT_PRED2(near, pixel_at(30, 30), c.at_left);
        EXPECT_PRED2(near, pixel_at(70, 70), c.at_right);
    }
}

} // namespace

namespace {

// An idle motion that holds ParamX at 1 for ever.
constexpr std::string_view hold_right_motion = R"({"Version": 3,
 "Meta": {"Duration": 2, "Fps": 30, "Loop": true, "AreBeziersRestricted": true, "CurveCount": 1,
          "TotalSegmentCount": 1, "TotalPointCount": 2, "FadeInTime": 0, "FadeOutTime": 0},
 "Curves": [{"Target": "Parameter", "Id": "ParamX", "Segments": [0, 1, 0, 2, 1]}]})";

// The idle motion file is named here and written beside the fixture by the test below. ParamX is
// also listed in a parameter group.
constexpr std::string_view setting_with_idle_motion = R"({"Version": 3,
 "FileReferences": {"Moc": "fixture.mesh.json", "Textures": ["fixture.png"],
                    "Motions": {"Idle": [{"File": "idle.motion3.json"}]}},
 "Groups": [{"Target": "Parameter", "Name": "LipSync", "Ids": ["ParamX"]}]})";

// Five frames of 0.1 s with no outside value let the looping idle motion set ParamX to 1. A value
// given for a single frame overrides that motion for that frame only.
TEST(DrawingAnimated, ValuesSetFromOutsideWinOverTheModelsOwnMotion) {
    const test::FixtureModel fixture(test::mesh_file(sliding_square), setting_with_idle_motion);
    fixture.write("idle.motion3.json", hold_right_motion);
    puppet::LAppModel model;
    model.LoadModelJson(fixture.setting_file());
    model.Resize(size, size);

    // An empty `outside` leaves ParamX to the model's own motion for that update.
    const auto frame = [&](std::optional<double> outside) {
        puppet::clearBuffer();
        if (outside)
            model.SetParameterValue("ParamX", *outside, 1.0);
        model.Update(0.1);
        model.Draw();
    };
    for (int i = 0; i < 5; ++i)
        frame(std::nullopt);
    EXPECT_TRUE(is_red(pixel_at(75, 25))) << "the idle motion moves the square right";
    frame(0.0);
    EXPECT_TRUE(is_red(pixel_at(25, 25))) << "the value set from outside wins";
    frame(std::nullopt);
    // The outside 0 is gone, and the motion's 1 is back in the stored value.
    EXPECT_DOUBLE_EQ(model.GetParameterValue("ParamX"), 1.0);
    EXPECT_TRUE(is_red(pixel_at(75, 25))) << "and holds for one update only";
}

} // namespace
