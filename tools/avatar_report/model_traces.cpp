#include "model_traces.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>

#include "avatar_state.hpp"
#include "puppet/animated_model.hpp"
#include "puppet/gl_renderer.hpp"
#include "render/avatar_director.hpp"
#include "render/render_loop.hpp"

namespace report {

namespace {

using Clock = kelvaro::AvatarDirector::Clock;

constexpr std::uint32_t seed = 1; // the server's own is random; a fixed one makes runs repeatable
constexpr int frame_size = 512;   // the server's default frame

// The model, its director and the direction cell clients write into, on a clock of exact frames.
class OfflineModel {
  public:
    explicit OfflineModel(const std::filesystem::path& setting_file)
        : model_(setting_file, seed), director_(kelvaro::describe(model_.data())) {}

    [[nodiscard]] Clock::time_point now() const { return now_; }
    kelvaro::DirectionCell& directions() { return directions_; }
    [[nodiscard]] puppet::AnimatedModel& model() { return model_; }

    // One frame, as the render loop draws it: the director's values latched, then the update.
    void advance(double mouth_level) {
        const kelvaro::DirectionCell::Requests requests = directions_.take(
            now_, kelvaro::AvatarDirector::held_for + kelvaro::AvatarDirector::eased_over);
        const auto frame = director_.frame_values({mouth_level, std::nullopt}, requests, now_);
        for (const kelvaro::ParameterValue& value : frame.values)
            model_.latch(value.parameter, value.value, value.weight);
        for (const auto& [parameter, amount] : frame.offsets)
            model_.add(parameter, amount);
        model_.update(1.0 / frames_per_second);
        now_ += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / frames_per_second));
    }

    [[nodiscard]] double parameter(std::string_view id) const {
        const auto index = model_.data().parameter_index(id);
        return index ? model_.frame().parameters[*index] : 0.0;
    }

  private:
    puppet::AnimatedModel model_;
    kelvaro::AvatarDirector director_;
    kelvaro::DirectionCell directions_;
    Clock::time_point now_{std::chrono::hours(1)};
};

// Every vertex of the meshes whose id starts with `prefix`, in frame pixels.
std::vector<Pixel> vertices(puppet::AnimatedModel& model, std::string_view prefix) {
    const puppet::ModelData& data = model.data();
    const puppet::DeformedModel& deformed = model.deform();
    std::vector<Pixel> pixels;
    for (const puppet::ArtMesh& mesh : data.meshes) {
        if (!mesh.id.starts_with(prefix))
            continue;
        for (std::size_t v = mesh.first_vertex; v < mesh.first_vertex + mesh.vertex_count(); ++v)
            pixels.push_back(frame_pixel(data.canvas_width, data.canvas_height, frame_size,
                                         deformed.positions[2 * v], deformed.positions[2 * v + 1]));
    }
    return pixels;
}

// The farthest any point of `now` lies from the same point of `then`.
double farthest(const std::vector<Pixel>& then, const std::vector<Pixel>& now) {
    double distance = 0;
    for (std::size_t i = 0; i < std::min(then.size(), now.size()); ++i)
        distance = std::max(distance, std::hypot(now[i].x - then[i].x, now[i].y - then[i].y));
    return distance;
}

} // namespace

Pixel frame_pixel(double canvas_width, double canvas_height, int size, double x, double y) {
    // The renderer's own mapping into clip space, -1..1 with y up.
    const puppet::CanvasTransform to_clip = puppet::fit_canvas(
        static_cast<float>(canvas_width), static_cast<float>(canvas_height), size, size);
    const double clip_x = x * to_clip.scale_x + to_clip.offset_x;
    const double clip_y = y * to_clip.scale_y + to_clip.offset_y;
    return {(clip_x + 1) / 2 * size, (1 - clip_y) / 2 * size};
}

Traces run_model(const std::filesystem::path& setting_file, std::size_t frames,
                 std::span<const double> levels) {
    OfflineModel offline(setting_file);
    Traces traces;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        offline.advance(frame < levels.size() ? levels[frame] : 0.0);
        traces.eye_open.push_back(offline.parameter("ParamEyeLOpen"));
        traces.eye_x.push_back(offline.parameter("ParamEyeBallX"));
        traces.eye_y.push_back(offline.parameter("ParamEyeBallY"));
        traces.mouth.push_back(offline.parameter(kelvaro::mouth_parameter));
    }
    return traces;
}

HeadTurn turn_head(const std::filesystem::path& setting_file) {
    constexpr int settle_frames = 3 * frames_per_second, turn_frames = 4 * frames_per_second;
    constexpr double stopped_within = 0.5; // degrees of ParamAngleX from where the gaze takes it
    OfflineModel offline(setting_file);
    const auto look = [&](double x) {
        // Sent again every frame, as a client following a cursor does, so that it never lapses.
        offline.directions().look_at(kelvaro::GazePoint{x, 0.0}, offline.now());
        offline.advance(0.0);
    };
    for (int frame = 0; frame < settle_frames; ++frame)
        look(-1.0);
    const std::vector<Pixel> hair_before = vertices(offline.model(), "Hair");
    const std::vector<Pixel> nose_before = vertices(offline.model(), "Nose");
    std::vector<std::vector<Pixel>> hair_stopped; // every frame once the head has stopped
    HeadTurn turn{0, 0, 0};
    for (int frame = 0; frame < turn_frames; ++frame) {
        look(1.0);
        const std::vector<Pixel> hair = vertices(offline.model(), "Hair");
        turn.hair_tip_travel = std::max(turn.hair_tip_travel, farthest(hair_before, hair));
        turn.nose_travel =
            std::max(turn.nose_travel, farthest(nose_before, vertices(offline.model(), "Nose")));
        const auto& data = offline.model().data();
        const auto angle = *data.parameter_index("ParamAngleX");
        if (std::abs(offline.parameter("ParamAngleX") - data.parameters[angle].maximum) <
            stopped_within)
            hair_stopped.push_back(hair);
    }
    // How far the hair moves after the head stopped: the widest spread of any vertex's positions.
    for (std::size_t a = 0; a < hair_stopped.size(); ++a)
        for (std::size_t b = a + 1; b < hair_stopped.size(); ++b)
            turn.hair_after_stop =
                std::max(turn.hair_after_stop, farthest(hair_stopped[a], hair_stopped[b]));
    return turn;
}

std::optional<double> parameter_range(const std::filesystem::path& setting_file, const char* id) {
    const puppet::ModelData data = puppet::load_model(setting_file);
    if (const auto index = data.parameter_index(id))
        return data.parameters[*index].maximum - data.parameters[*index].minimum;
    return std::nullopt;
}

} // namespace report
