/*
 * Reads the drawn frame into a reused pixel buffer, then flips it upright, converts it to BGR,
 * JPEG-encodes it and Base64s it, keeping the JPEG and BGR image for callers until the next frame.
 */
#include "render/frame_capture.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "puppet/gl_handles.hpp"
#include "render/base64.hpp"
#include "render/gl_surface.hpp"

namespace kelvaro {

std::string FrameEncoder::encode(std::span<const std::uint8_t> rgb_bottom_up, int width,
                                 int height) {
    // OpenCV only reads through this header; the const_cast never leads to a write.
    const cv::Mat read_back(height, width, CV_8UC3,
                            const_cast<std::uint8_t*>(rgb_bottom_up.data()));
    // Flip code 0 mirrors around the horizontal axis, turning GL's bottom-up rows into top-down
    // ones.
    cv::flip(read_back, upright_, 0);
    cv::cvtColor(upright_, bgr_, cv::COLOR_RGB2BGR);
    cv::imencode(".jpg", bgr_, jpeg_, {cv::IMWRITE_JPEG_QUALITY, quality_});
    return base64_encode(jpeg_);
}

void prepare_encoder() {
    // A zero-filled 16x16 RGB image: only the encoder's first-use setup matters, not the result.
    const std::vector<std::uint8_t> black(16 * 16 * 3);
    FrameEncoder encoder;
    static_cast<void>(encoder.encode(black, 16, 16));
}

std::string FrameCapture::capture(int width, int height) {
    // The size is computed in std::size_t, so width times height times three is not multiplied as
    // int.
    pixels_.resize(static_cast<std::size_t>(width) * height * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1); // tightly packed rows, whatever the width
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels_.data());
    // glGetError returns an error code if glReadPixels failed, and that code is put into the
    // exception's message.
    if (const GLenum error = glGetError(); error != GL_NO_ERROR)
        throw RenderError("cannot read the frame back (GL error " + std::to_string(error) + ")");
    return encoder_.encode(pixels_, width, height);
}

} // namespace kelvaro
