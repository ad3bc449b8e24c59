#pragma once
// The render thread's body: draws the avatar up to 30 times a second with its mouth opened by the
// shared mouth level, and publishes every frame as the latest frame text.

#include <filesystem>

namespace kelvaro {

inline constexpr const char* window_title = "Kelvaro";
inline constexpr const char* mouth_parameter = "ParamMouthOpenY";
inline constexpr int render_rate = 30; // iterations per second, at most

// resources/Resources/v3/Haru/Haru.model3.json beside the program.
[[nodiscard]] std::filesystem::path model_setting_path();

// Runs until the window system reports a quit event. Throws on any failure, which ends the
// render thread; the caller reports it.
void live2d_render_loop();

} // namespace kelvaro
