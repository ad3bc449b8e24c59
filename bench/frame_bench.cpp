// The per-frame pipeline, piece by piece and whole: model update and draw, read-back, flip and
// colour order, JPEG, Base64 and the frame message. Runs in a hidden GL context (llvmpipe when
// there is no GPU).

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "puppet/gl_handles.hpp"
#include "puppet/lapp_model.hpp"
#include "render/base64.hpp"
#include "render/frame_capture.hpp"
#include "render/gl_surface.hpp"
#include "stream/message.hpp"

namespace {

constexpr int size = kelvaro::frame_size;

// The sample model, loaded once into one hidden context for every benchmark.
struct Scene {
    Scene() {
        puppet::init();
        puppet::glInit();
        target.bind_for_drawing();
        target.bind_for_reading();
        model.LoadModelJson(KELVARO_RESOURCES "/Resources/v3/Haru/Haru.model3.json");
        model.Resize(size, size);
    }
    void draw(double mouth) {
        puppet::clearBuffer();
        model.SetParameterValue("ParamMouthOpenY", mouth, 1.0);
        model.Update(1.0 / 30);
        model.Draw();
    }

    kelvaro::SdlVideo video;
    kelvaro::GlWindow window{"Kelvaro bench", size, size};
    kelvaro::OffscreenTarget target{size, size};
    puppet::LAppModel model;
};

Scene& scene() {
    static auto* instance = new Scene; // lives until exit, with its context
    return *instance;
}

// A drawn frame's pixels, as GL reads them back.
std::vector<std::uint8_t> drawn_pixels() {
    scene().draw(0.5);
    std::vector<std::uint8_t> pixels(size * size * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, size, size, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

// Animation and the values set from outside: motions, blink, expressions, breath, physics, pose.
void Update(benchmark::State& state) {
    double mouth = 0.0;
    for (auto _ : state) {
        scene().model.SetParameterValue("ParamMouthOpenY", mouth, 1.0);
        scene().model.Update(1.0 / 30);
        mouth = mouth > 0.9 ? 0.0 : mouth + 0.1;
    }
}
BENCHMARK(Update)->Unit(benchmark::kMicrosecond);

// Deformation on the CPU, one upload, the draw calls, and GL finishing them.
void Draw(benchmark::State& state) {
    for (auto _ : state) {
        puppet::clearBuffer();
        scene().model.Draw();
        glFinish();
    }
}
BENCHMARK(Draw)->Unit(benchmark::kMillisecond);

void ReadBack(benchmark::State& state) {
    scene().draw(0.5);
    std::vector<std::uint8_t> pixels(size * size * 3);
    for (auto _ : state) {
        glReadPixels(0, 0, size, size, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
        benchmark::DoNotOptimize(pixels.data());
    }
}
BENCHMARK(ReadBack)->Unit(benchmark::kMillisecond);

void EncodeFrame(benchmark::State& state) { // flip, colour order, JPEG, Base64
    const auto pixels = drawn_pixels();
    kelvaro::FrameEncoder encoder;
    for (auto _ : state)
        benchmark::DoNotOptimize(encoder.encode(pixels, size, size));
}
BENCHMARK(EncodeFrame)->Unit(benchmark::kMillisecond);

void Base64(benchmark::State& state) {
    const std::vector<std::uint8_t> jpeg(30'000, 0x5a);
    for (auto _ : state)
        benchmark::DoNotOptimize(kelvaro::base64_encode(jpeg));
}
BENCHMARK(Base64)->Unit(benchmark::kMicrosecond);

void FrameMessage(benchmark::State& state) {
    const std::string text(40'000, 'A');
    for (auto _ : state)
        benchmark::DoNotOptimize(kelvaro::build_frame_message(text));
}
BENCHMARK(FrameMessage)->Unit(benchmark::kMicrosecond);

void WholeFrame(benchmark::State& state) {
    kelvaro::FrameCapture capture;
    double mouth = 0.0;
    for (auto _ : state) {
        scene().draw(mouth);
        benchmark::DoNotOptimize(capture.capture(size, size));
        mouth = mouth > 0.9 ? 0.0 : mouth + 0.1;
    }
}
BENCHMARK(WholeFrame)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
