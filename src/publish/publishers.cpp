/*
 * Holds the program's side of publishing. The constructor checks the settings, loads the
 * publishing module with dlopen and makes one VideoPublisher per target through its entry point.
 * offer and stop share a mutex, so stop never destroys a publisher during an offer. watching_ is
 * held only while publishers exist.
 */
#include "publish/publishers.hpp"

#include <dlfcn.h>

#include <filesystem>

#include "stream/console_log.hpp"

namespace kelvaro {

namespace {

constexpr const char* module_name = "kelvaro-publish.so";

// Beside the program in a build tree; in lib/kelvaro/ beside its bin/ when installed.
std::vector<std::filesystem::path> module_places() {
    // read_symlink throws filesystem_error when /proc/self/exe cannot be read.
    const auto program_folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    return {program_folder / module_name,
            program_folder.parent_path() / "lib" / "kelvaro" / module_name};
}

// The publishing module's entry point. The module is loaded once and stays for the process's life:
// libav and x264 keep state of their own that is not meant to be unloaded. Throws PublishError.
OpenVideoPublisher load_publishing_module() {
    const auto places = module_places();
    std::string failures;
    for (const auto& place : places) {
        if (!std::filesystem::exists(place))
            continue;
        // RTLD_NOW resolves every symbol at load, so a missing library fails here rather than
        // mid-stream.
        void* const module = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            failures += std::string("; ") + dlerror();
            continue;
        }
        if (void* const open = dlsym(module, open_video_publisher_name))
            return reinterpret_cast<OpenVideoPublisher>(open);
        failures += "; " + place.string() + " has no " + open_video_publisher_name;
    }
    // Both places are named because module_places always returns two. failures collects each
    // dlopen or dlsym error, each starting with "; ".
    throw PublishError("cannot publish: the publishing module is in neither " + places[0].string() +
                       " nor " + places[1].string() + failures);
}

} // namespace

Publishers::Publishers(const Settings& settings) {
    if (settings.publish.empty())
        return;
    if (settings.width % 2 != 0 || settings.height % 2 != 0) // 4:2:0 video halves both
        throw PublishError("--publish needs an even width and height (--size " +
                           std::to_string(settings.width) + "x" + std::to_string(settings.height) +
                           ")");
    const OpenVideoPublisher open = load_publishing_module();
    for (const std::string& target : settings.publish) {
        const VideoTarget video{
            .target = target,
            .shown = shown_target(target),
            .width = settings.width,
            .height = settings.height,
            .fps = settings.fps,
            .bitrate_kbits = settings.publish_bitrate,
            .report =
                [](const std::string& line) { console().write(Output::standard_error, line); },
        };
        std::string error;
        // The pointer is stored before the null check. On a throw the constructor never finishes,
        // so the vector is destroyed and frees every publisher already made.
        publishers_.emplace_back(open(video, error));
        if (publishers_.back() == nullptr)
            throw PublishError(error);
    }
    // Taken only once every target has opened, so a throw above never counts as a viewer.
    watching_.emplace();
}

void Publishers::offer(const cv::Mat& bgr, FrameTime drawn_at) {
    const std::lock_guard lock(mutex_);
    for (const auto& publisher : publishers_)
        publisher->offer(bgr, drawn_at);
}

void Publishers::stop() {
    const std::lock_guard lock(mutex_);
    publishers_.clear();
    watching_.reset();
}

} // namespace kelvaro
