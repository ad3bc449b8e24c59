#pragma once
// The render thread's body: draws the avatar up to the settings' frame rate (30 a second) with its
// mouth opened by the shared mouth level, and publishes every frame as the latest frame text.

#include <chrono>
#include <filesystem>
#include <functional>

#include <opencv2/core/mat.hpp>

#include "settings.hpp"

namespace kelvaro {

inline constexpr const char* window_title = "Kelvaro";
inline constexpr const char* mouth_parameter = "ParamMouthOpenY";

// The model the settings name, or else the sample character that comes with this program.
[[nodiscard]] std::filesystem::path model_setting_path(const Settings& settings);

// The sample character's setting file, resources/Resources/v3/Haru/Haru.model3.json, for a program
// in `program_folder`: beside the program, where the build tree has it, or else under
// ../share/kelvaro/ (the installed layout, /usr/bin and /usr/share/kelvaro). Throws RenderError
// naming both places when neither has it.
[[nodiscard]] std::filesystem::path sample_model_path(const std::filesystem::path& program_folder);

// Takes each drawn frame on the render thread, as upright 8-bit BGR valid only during the call,
// with the time its drawing began: it must only copy it.
using FrameSink = std::function<void(const cv::Mat& bgr, std::chrono::steady_clock::time_point)>;

// Runs until the window system reports a quit event. Throws on any failure, which ends the
// render thread; the caller reports it. Every frame also goes to `sink`, if there is one.
void live2d_render_loop(const Settings& settings, const FrameSink& sink = {});

} // namespace kelvaro
