#pragma once
// Every video the settings ask to publish, as the program sees them: the encoders themselves are
// in the publishing module (video_publisher.hpp), loaded only when there is a target.

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "avatar_state.hpp"
#include "publish/video_publisher.hpp"
#include "settings.hpp"

namespace kelvaro {

// A target that can never be published to (a file whose extension names no format), or no
// publishing module to load.
class PublishError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Made by main before the render thread starts; the render thread offers it each frame, and main
// stops it as the process ends. While there is a target it counts as a viewer, so that the render
// loop draws at its full rate.
class Publishers {
  public:
    // Throws PublishError.
    explicit Publishers(const Settings& settings);

    // Render thread.
    void offer(const cv::Mat& bgr, FrameTime drawn_at);
    // Ends every video properly; later offers are ignored. Main thread, once.
    void stop();

  private:
    std::mutex mutex_; // held by an offer and by stop, so that stop never frees what is in use
    std::vector<std::unique_ptr<VideoPublisher>> publishers_; // made by the publishing module
    std::optional<Watching> watching_;                        // while publishers_ has any
};

} // namespace kelvaro
