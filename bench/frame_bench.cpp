// The per-frame pipeline, piece by piece and whole: model update and draw, read-back, flip and
// colour order, JPEG, Base64 and the frame message. Runs in a hidden GL context (llvmpipe when
// there is no GPU). The encoding steps work on a real drawn frame of the sample model, so that the
// JPEG and its Base64 have the sizes the server streams.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "avatar_state.hpp"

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

// The same frame upright in blue-green-red order, as the JPEG encoder takes it.
cv::Mat drawn_bgr() {
    auto pixels = drawn_pixels();
    const cv::Mat read_back(size, size, CV_8UC3, pixels.data());
    cv::Mat upright, bgr;
    cv::flip(read_back, upright, 0);
    cv::cvtColor(upright, bgr, cv::COLOR_RGB2BGR);
    return bgr;
}

std::vector<std::uint8_t> encode_jpeg(const cv::Mat& bgr) {
    std::vector<std::uint8_t> jpeg;
    cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, kelvaro::jpeg_quality});
    return jpeg;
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

// Showing the drawing in the window, hidden or not: the blit to its back buffer and the swap.
void Present(benchmark::State& state) {
    Scene& drawn = scene();
    drawn.draw(0.5);
    for (auto _ : state) {
        drawn.target.present_to_window();
        drawn.window.swap();
        glFinish();
    }
    drawn.target.bind_for_drawing(); // both framebuffers back on the target
}
BENCHMARK(Present)->Unit(benchmark::kMillisecond);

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

void Jpeg(benchmark::State& state) {
    const cv::Mat bgr = drawn_bgr();
    std::vector<std::uint8_t> jpeg;
    for (auto _ : state) {
        cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, kelvaro::jpeg_quality});
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.counters["bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(Jpeg)->Unit(benchmark::kMillisecond);

void Base64(benchmark::State& state) {
    const auto jpeg = encode_jpeg(drawn_bgr());
    for (auto _ : state)
        benchmark::DoNotOptimize(kelvaro::base64_encode(jpeg));
}
BENCHMARK(Base64)->Unit(benchmark::kMicrosecond);

void FrameMessage(benchmark::State& state) {
    const std::string text = kelvaro::base64_encode(encode_jpeg(drawn_bgr()));
    for (auto _ : state)
        benchmark::DoNotOptimize(kelvaro::build_frame_message(text));
}
BENCHMARK(FrameMessage)->Unit(benchmark::kMicrosecond);

// From the upright image to the message a client receives: JPEG, Base64 and the message, as one.
void JpegBase64Message(benchmark::State& state) {
    const cv::Mat bgr = drawn_bgr();
    std::vector<std::uint8_t> jpeg;
    for (auto _ : state) {
        cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, kelvaro::jpeg_quality});
        benchmark::DoNotOptimize(kelvaro::build_frame_message(kelvaro::base64_encode(jpeg)));
    }
}
BENCHMARK(JpegBase64Message)->Unit(benchmark::kMillisecond);

// One iteration of the render loop, as the server runs it: draw, show in the window, read back,
// encode and publish the frame.
void WholeFrame(benchmark::State& state) {
    Scene& drawn = scene();
    kelvaro::FrameCapture capture;
    double mouth = 0.0;
    for (auto _ : state) {
        drawn.target.bind_for_drawing();
        drawn.draw(mouth);
        drawn.target.present_to_window();
        drawn.window.swap();
        drawn.target.bind_for_reading();
        std::string text = capture.capture(size, size);
        kelvaro::publish_frame(capture.jpeg(), std::move(text), std::chrono::steady_clock::now());
        mouth = mouth > 0.9 ? 0.0 : mouth + 0.1;
    }
}
BENCHMARK(WholeFrame)->Unit(benchmark::kMillisecond);

} // namespace

// The program's own rasteriser setting, so that the figures are the program's.
int main(int argc, char** argv) {
    kelvaro::prefer_one_rasteriser_thread();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
