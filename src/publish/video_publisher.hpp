#pragma once
// What the publishing module offers the program. The encoders live in a module of their own
// (kelvaro-publish.so, built from publisher.cpp) because libav and the libraries it pulls in, some
// seventy, would otherwise be loaded by every start; the program loads it only to publish.

#include <chrono>
#include <functional>
#include <string>

#include <opencv2/core/mat.hpp>

namespace kelvaro {

using FrameTime = std::chrono::steady_clock::time_point;

// One target, published for as long as this lives; destroying it ends the video properly (a file
// gets its index).
class VideoPublisher {
  public:
    virtual ~VideoPublisher() = default;
    // Render thread: the frame just drawn, upright 8-bit BGR of the video's size.
    virtual void offer(const cv::Mat& bgr, FrameTime drawn_at) = 0;
};

// What a publisher is asked to do.
struct VideoTarget {
    std::string target; // as given: never printed, it may hold a stream key
    std::string shown;  // as logs show it
    int width = 0;      // even
    int height = 0;     // even
    int fps = 0;
    int bitrate_kbits = 0;
    // Writes one line on standard error. Called from the publisher's thread.
    std::function<void(const std::string&)> report;
};

// The module's one entry point, looked up by the name below: a publisher for `target`, or null
// with `error` saying why the target can never work (a file's extension names no format).
using OpenVideoPublisher = VideoPublisher* (*)(const VideoTarget& target, std::string& error);
inline constexpr const char* open_video_publisher_name = "kelvaro_open_video_publisher";

} // namespace kelvaro
