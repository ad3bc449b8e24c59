#include "render/render_loop.hpp"

#include <chrono>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "avatar_state.hpp"
#include "puppet/animation_clock.hpp"
#include "puppet/lapp_model.hpp"
#include "render/avatar_director.hpp"
#include "render/frame_capture.hpp"
#include "render/gl_surface.hpp"

namespace kelvaro {

namespace {

// Caps a loop at a rate: each tick waits out what is left of the period since the previous tick.
// A late iteration is not made up for.
class FrameClock {
  public:
    explicit FrameClock(int per_second)
        : period_(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(1.0 / per_second))),
          last_(Clock::now()) {}

    void tick() {
        const auto due = last_ + period_;
        auto now = Clock::now();
        if (now < due) {
            std::this_thread::sleep_until(due);
            now = due;
        }
        last_ = now;
    }

  private:
    using Clock = std::chrono::steady_clock;
    Clock::duration period_;
    Clock::time_point last_;
};

// While nobody watches and drawing pauses, how often the loop still takes its events.
constexpr std::chrono::milliseconds unwatched_event_wait{100};

// Takes every pending event; true when one of them asks to quit.
bool quit_requested() {
    bool quit = false;
    SDL_Event event;
    while (SDL_PollEvent(&event))
        quit = quit || event.type == SDL_QUIT;
    return quit;
}

} // namespace

std::filesystem::path sample_model_path(const std::filesystem::path& program_folder) {
    const std::filesystem::path model = "resources/Resources/v3/Haru/Haru.model3.json";
    const std::filesystem::path beside = program_folder / model;
    const std::filesystem::path installed =
        (program_folder / "../share/kelvaro" / model).lexically_normal();
    for (const auto& place : {beside, installed}) {
        std::error_code unreadable;
        if (std::filesystem::exists(place, unreadable))
            return place;
    }
    throw RenderError("the sample model is in neither " + beside.string() + " nor " +
                      installed.string() + "; --model names another model");
}

std::filesystem::path model_setting_path(const Settings& settings) {
    if (!settings.model.empty())
        return settings.model;
    return sample_model_path(std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

void live2d_render_loop(const Settings& settings, const FrameSink& sink) {
    const int width = settings.width;
    const int height = settings.height;
    // Reading the model and setting up the encoder take about as long as making the window and its
    // context; on another core they happen meanwhile.
    std::future<puppet::ModelFiles> model_files =
        std::async(std::launch::async, [path = model_setting_path(settings)] {
            prepare_encoder();
            return puppet::ModelFiles(path);
        });
    const SdlVideo video;
    puppet::init();
    GlWindow window(window_title, width, height);
    window.set_title(window_title);
    puppet::glInit();
    const OffscreenTarget target(width, height);
    auto model = std::make_unique<puppet::LAppModel>();
    model->LoadModelJson(model_files.get());
    model->Resize(width, height);
    auto description = std::make_shared<const ModelDescription>(describe(model->GetModelData()));
    AvatarDirector director(*description);
    model_description.store(std::move(description)); // from now on clients may direct the avatar
    FrameClock clock(settings.fps);
    FrameCapture capture(settings.quality);
    const auto channel = [](std::uint8_t value) { return static_cast<float>(value) / 255.0f; };
    const Rgb background = settings.background;

    puppet::AnimationClock animation;
    for (bool running = true; running;) {
        running = !quit_requested(); // the iteration that sees the quit still publishes its frame
        if (settings.pause_unwatched && running &&
            !audience.wait_for_viewer(unwatched_event_wait)) {
            animation.pause();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        target.bind_for_drawing();
        puppet::clearBuffer(channel(background.red), channel(background.green),
                            channel(background.blue));
        director.direct(mouth_open(), directions, *model, now);
        model->Update(animation.step(now));
        model->Draw();
        target.present_to_window();
        window.swap();
        target.bind_for_reading();
        std::string text = capture.capture(width, height);
        publish_frame(capture.jpeg(), std::move(text), now);
        if (sink)
            sink(capture.bgr(), now);
        clock.tick();
    }

    model.reset(); // its GL objects go before the library's
    puppet::dispose();
} // the window, then SDL, are shut down here

} // namespace kelvaro
