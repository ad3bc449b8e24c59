#pragma once
// Frame capture: the drawn image becomes the frame text, Base64 of a JPEG (quality 80 unless the
// settings say otherwise).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace kelvaro {

inline constexpr int frame_size = 512;  // the default width and height of the frames
inline constexpr int jpeg_quality = 80; // the default quality

// Turns GL's read-back (RGB rows from the bottom up) into the frame text: flips it upright, puts
// the channels in the blue-green-red order the encoder expects, encodes the JPEG, then Base64.
// Keeps its buffers between frames. Render thread only.
class FrameEncoder {
  public:
    explicit FrameEncoder(int quality = jpeg_quality) : quality_(quality) {}

    [[nodiscard]] std::string encode(std::span<const std::uint8_t> rgb_bottom_up, int width,
                                     int height);
    // The JPEG of the last encode, valid until the next one.
    [[nodiscard]] std::span<const std::uint8_t> jpeg() const { return jpeg_; }
    // The last encode's image, upright 8-bit BGR, valid until the next one.
    [[nodiscard]] const cv::Mat& bgr() const { return bgr_; }

  private:
    int quality_;
    cv::Mat upright_;
    cv::Mat bgr_;
    std::vector<std::uint8_t> jpeg_;
};

// Encodes a small image and throws it away: OpenCV and the JPEG library set themselves up on first
// use (some 25 ms), which this takes off the first frame's path when run beforehand on another
// thread.
void prepare_encoder();

// Reads back the frame from the framebuffer bound for reading in the current GL context.
class FrameCapture {
  public:
    explicit FrameCapture(int quality = jpeg_quality) : encoder_(quality) {}

    [[nodiscard]] std::string capture(int width, int height);
    // The JPEG of the last capture, valid until the next one.
    [[nodiscard]] std::span<const std::uint8_t> jpeg() const { return encoder_.jpeg(); }
    // The last capture's image, upright 8-bit BGR, valid until the next one.
    [[nodiscard]] const cv::Mat& bgr() const { return encoder_.bgr(); }

  private:
    std::vector<std::uint8_t> pixels_;
    FrameEncoder encoder_;
};

} // namespace kelvaro
