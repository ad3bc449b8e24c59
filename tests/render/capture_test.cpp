/*
 * Draws known colours into the bound framebuffer with scissored clears, captures it with
 * FrameCapture, and decodes the returned text to check orientation, colours and encoding. The
 * capture is base64 text of a size-by-size JPEG. Decoding it gives an OpenCV image whose rows run
 * from top to bottom and whose channels are in BGR order.
 */
#include "render/frame_capture.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "puppet/gl_handles.hpp"
#include "support/frame_decoding.hpp"

namespace {

constexpr int size = kelvaro::frame_size;

// Fills the top half of the bound framebuffer with one colour and the bottom half with another.
void draw_halves(const cv::Scalar& top_rgb, const cv::Scalar& bottom_rgb) {
    // Only the scissor box is cleared while the test is on; it is turned off at the end so later
    // clears cover the whole buffer.
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, size / 2, size, size / 2); // GL's origin is the bottom left
    glClearColor(top_rgb[0] / 255.0, top_rgb[1] / 255.0, top_rgb[2] / 255.0, 1.0);
    glClear(GL_COLOR_BUFFER_BIT);
    glScissor(0, 0, size, size / 2);
    glClearColor(bottom_rgb[0] / 255.0, bottom_rgb[1] / 255.0, bottom_rgb[2] / 255.0, 1.0);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
}

void expect_near(const cv::Vec3b& bgr, const cv::Scalar& rgb, const char* where) {
    SCOPED_TRACE(where);
    // The channels are compared in reverse order, and 6 levels of slack absorb JPEG's lossy
    // colour.
    EXPECT_NEAR(bgr[2], rgb[0], 6);
    EXPECT_NEAR(bgr[1], rgb[1], 6);
    EXPECT_NEAR(bgr[0], rgb[2], 6);
}

TEST(FrameCapture, FrameIsUprightInTrueColours) {
    const cv::Scalar red(220, 30, 20), blue(20, 40, 210);
    draw_halves(red, blue);
    kelvaro::FrameCapture capture;
    const std::string text = capture.capture(size, size);

    const cv::Mat image = test::decode_frame(text);
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(image.cols, size);
    ASSERT_EQ(image.rows, size);
    // Row size / 4 lies in the image's top half, so red there means the capture turned GL's
    // bottom-up rows upright.
    expect_near(image.at<cv::Vec3b>(size / 4, size / 2), red, "top half");
    expect_near(image.at<cv::Vec3b>(3 * size / 4, size / 2), blue, "bottom half");
}

TEST(FrameCapture, FrameTextIsPaddedStandardBase64) {
    draw_halves({0, 255, 0}, {255, 255, 255});
    kelvaro::FrameCapture capture;
    const std::string text = capture.capture(size, size);
    ASSERT_FALSE(text.empty());
    // Padded base64 always has a length that is a multiple of 4.
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
    }));
    const auto jpeg = test::base64_decode(text);
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xff); // JPEG start-of-image marker
    EXPECT_EQ(jpeg[1], 0xd8);
}

} // namespace
