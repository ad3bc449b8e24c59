/*
 * Checks two of the report's helpers against exact numbers: where frame_pixel puts canvas points
 * in a 512-pixel frame, and that run_model gives the same traces twice and lets a speech level
 * through to the mouth parameter.
 */
#include "model_traces.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(FramePixel, FitsTheCanvasCentredKeepingItsAspect) {
    const struct {
        const char* name;
        double canvas_width, canvas_height, x, y;
        report::Pixel pixel;
    } cases[] = {
        {"a square canvas's centre", 1024, 1024, 512, 512, {256, 256}},
        {"its top left corner", 1024, 1024, 0, 0, {0, 0}},
        {"its bottom right corner, y growing down", 1024, 1024, 1024, 768, {512, 384}},
        {"a wide canvas, bands above and below", 2048, 1024, 0, 0, {0, 128}},
        {"its bottom right corner", 2048, 1024, 2048, 1024, {512, 384}},
        {"a tall canvas, bands left and right", 1024, 2048, 0, 0, {128, 0}},
    };
    // Each expected pixel follows from one scale, the frame over the canvas's longer side: a 2048
    // x 1024 canvas scales by 0.25 to 512 x 256, which leaves bands of 128 above and below, so (0,
    // 0) lands at (0, 128).
    for (const auto& c : cases) {
        const report::Pixel pixel =
            report::frame_pixel(c.canvas_width, c.canvas_height, 512, c.x, c.y);
        EXPECT_NEAR(pixel.x, c.pixel.x, 1e-3) << c.name;
        EXPECT_NEAR(pixel.y, c.pixel.y, 1e-3) << c.name;
    }
}

// The sample character, with the mouth sent wide open for a third of a second.
TEST(RunModel, IsRepeatableAndALevelReachesTheMouthThroughItsEnvelope) {
    const char* model = SOURCE_DIR "/resources/Resources/v3/Haru/Haru.model3.json";
    std::vector<double> levels(10, 0.0);
    // Ten silent frames, then ten at full level; the vector ends at frame 20, so frames 20 to 29
    // get no level at all.
    levels.resize(20, 1.0);
    const report::Traces first = report::run_model(model, 30, levels);
    const report::Traces again = report::run_model(model, 30, levels);
    EXPECT_EQ(first.eye_open, again.eye_open);
    EXPECT_EQ(first.eye_x, again.eye_x);
    EXPECT_EQ(first.mouth, again.mouth);

    ASSERT_EQ(first.mouth.size(), 30u);
    EXPECT_EQ(first.mouth[9], 0.0);
    EXPECT_EQ(first.mouth[10], 1.0); // open in the frame the level arrives
    EXPECT_EQ(first.mouth[19], 1.0);
    EXPECT_NEAR(first.mouth[20], 1.0 - 1.0 / 3, 1e-6); // closing over a tenth of a second
    EXPECT_EQ(first.mouth[23], 0.0);
}

} // namespace
