#pragma once
// Turns a frame text back into an image, as a client would.

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace test {

inline std::vector<std::uint8_t> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        throw std::invalid_argument("not a Base64 character");
    };
    std::vector<std::uint8_t> bytes;
    std::uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=')
            break;
        group = group << 6 | static_cast<std::uint32_t>(value(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(group >> bits));
        }
    }
    return bytes;
}

// The frame as a BGR image, or an empty Mat when it does not decode.
inline cv::Mat decode_frame(std::string_view frame_text) {
    return cv::imdecode(base64_decode(frame_text), cv::IMREAD_COLOR);
}

// How many pixels of a region of a BGR frame pass a test of their colour, given blue, green, red.
template <typename ColourTest>
int pixels_where(const cv::Mat& bgr, const cv::Rect& region, ColourTest passes) {
    int count = 0;
    for (int y = region.y; y < region.y + region.height; ++y)
        for (int x = region.x; x < region.x + region.width; ++x) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
            count += passes(p[0], p[1], p[2]);
        }
    return count;
}

// Where the sample character's mouth is in a 512 x 512 frame, generously.
inline const cv::Rect mouth_region(176, 256, 160, 150);

// How many pixels of the mouth region show the inside of an open mouth: the dark red-brown that
// nothing else of the sample character wears (its hair is as dark, but greener; the line work under
// the chin and along the collar is as dark, but its red is less than two and a half times its
// green). Zero when the mouth is closed, growing as it opens, whatever the head's sway; wide
// enough for JPEG's noise.
inline int mouth_interior_pixels(const cv::Mat& bgr) {
    return pixels_where(bgr, mouth_region, [](int blue, int green, int red) {
        return red > 55 && red < 140 && green < 50 && blue >= green - 4 && blue < green + 14 &&
               red * 10 >= green * 24;
    });
}

// Where the sample character's eyes are in a 512 x 512 frame, wherever she turns her head.
inline const cv::Rect eyes_region(150, 150, 212, 150);

// How many pixels of the eyes region show the green of her irises, which nothing else of her
// wears: fewer as her eyes narrow into a smile, none while they are closed.
inline int iris_pixels(const cv::Mat& bgr) {
    return pixels_where(bgr, eyes_region,
                        [](int, int green, int red) { return green > 60 && green > red + 20; });
}

// Mean absolute difference per channel value of two same-sized images inside a region.
inline double region_difference(const cv::Mat& a, const cv::Mat& b, const cv::Rect& region) {
    cv::Mat diff;
    cv::absdiff(a(region), b(region), diff);
    const cv::Scalar mean = cv::mean(diff);
    return (mean[0] + mean[1] + mean[2]) / 3.0;
}

} // namespace test
