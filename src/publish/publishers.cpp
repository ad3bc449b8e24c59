#include "publish/publishers.hpp"

#include <dlfcn.h>

#include <filesystem>

#include "stream/console_log.hpp"

namespace kelvaro {

namespace {

constexpr const char* module_name = "kelvaro-publish.so";

// Beside the program in a build tree; in lib/kelvaro/ beside its bin/ when installed.
std::vector<std::filesystem::path> module_places() {
    const auto program_folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    return {program_folder / module_name,
            program_folder.parent_path() / "lib" / "kelvaro" / module_name};
}

} // namespace

PublishingModule::PublishingModule() : handle_(nullptr), open_(nullptr) {
    std::string failures;
    for (const auto& place : module_places()) {
        if (!std::filesystem::exists(place))
            continue;
        handle_ = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            failures += std::string("; ") + dlerror();
            continue;
        }
        open_ = reinterpret_cast<OpenVideoPublisher>(dlsym(handle_, open_video_publisher_name));
        if (open_ != nullptr)
            return;
        failures += "; " + place.string() + " has no " + open_video_publisher_name;
        dlclose(handle_);
        handle_ = nullptr;
    }
    const auto places = module_places();
    throw PublishError("cannot publish: the publishing module is in neither " + places[0].string() +
                       " nor " + places[1].string() + failures);
}

PublishingModule::~PublishingModule() {
    dlclose(handle_);
}

std::unique_ptr<VideoPublisher> PublishingModule::open(const VideoTarget& target) const {
    std::string error;
    std::unique_ptr<VideoPublisher> publisher(open_(target, error));
    if (publisher == nullptr)
        throw PublishError(error);
    return publisher;
}

Publishers::Publishers(const Settings& settings) {
    if (settings.publish.empty())
        return;
    if (settings.width % 2 != 0 || settings.height % 2 != 0) // 4:2:0 video halves both
        throw PublishError("--publish needs an even width and height (--size " +
                           std::to_string(settings.width) + "x" + std::to_string(settings.height) +
                           ")");
    module_.emplace();
    for (const std::string& target : settings.publish)
        publishers_.push_back(module_->open({
            .target = target,
            .shown = shown_target(target),
            .width = settings.width,
            .height = settings.height,
            .fps = settings.fps,
            .bitrate_kbits = settings.publish_bitrate,
            .report =
                [](const std::string& line) { console().write(Output::standard_error, line); },
        }));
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
