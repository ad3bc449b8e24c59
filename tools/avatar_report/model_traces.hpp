#pragma once
// The model run offline, as the server's render loop runs it but on an exact clock: the runtime
// (puppet::AnimatedModel, with a fixed seed) driven by the render side's director (the mouth's
// envelope, the gaze) at 30 frames a second, with parameter values and hair vertices read back
// after each update. No GL, no server: the same input gives the same traces every time.

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace report {

inline constexpr int frames_per_second = 30;

// Parameter values, one per frame, as each update left them.
struct Traces {
    std::vector<double> eye_open; // ParamEyeLOpen
    std::vector<double> eye_x;    // ParamEyeBallX
    std::vector<double> eye_y;    // ParamEyeBallY
    std::vector<double> mouth;    // ParamMouthOpenY
};

// The model left alone for `frames`, with the speech levels a client sends in its first frames
// (one a frame; none: silence).
[[nodiscard]] Traces run_model(const std::filesystem::path& setting_file, std::size_t frames,
                               std::span<const double> levels = {});

// A head turn: the gaze is held on the left edge of the frame until everything has settled, then
// on the right edge. Distances in pixels of a 512 x 512 frame.
struct HeadTurn {
    double hair_tip_travel; // the farthest any hair vertex goes from where it was at the turn
    double nose_travel;     // the same for the nose, which the head carries: the turn itself
    double hair_after_stop; // how far hair vertices still swing once the head has stopped
};
[[nodiscard]] HeadTurn turn_head(const std::filesystem::path& setting_file);

// Where a point in canvas units lands in a square frame of `size` pixels, from its top left
// corner: the renderer fits the whole canvas into the frame, centred, keeping its aspect.
struct Pixel {
    double x, y;
};
[[nodiscard]] Pixel frame_pixel(double canvas_width, double canvas_height, int size, double x,
                                double y);

// The range of a parameter of the model (maximum - minimum), if it has one of this id.
[[nodiscard]] std::optional<double> parameter_range(const std::filesystem::path& setting_file,
                                                    const char* id);

} // namespace report
