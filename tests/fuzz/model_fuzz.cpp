// Fuzzes loading a model. The first byte picks one file of the small valid model in model/ beside
// this file, and the rest of the input replaces it. Then everything the model object loads is
// loaded (setting file, mesh file, idle motions, expressions, physics, pose), and two frames are
// animated and deformed: all that LAppModel does but draw. Loading either succeeds or throws
// puppet::ModelError; anything else, a crash or another exception, is a fault.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "puppet/animated_model.hpp"
#include "puppet/json_reader.hpp"
#include "puppet/model_error.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> model_files{
    "fixture.model3.json", "fixture.mesh.json",     "idle.motion3.json",
    "smile.exp3.json",     "fixture.physics3.json", "fixture.pose3.json"};

// A copy of the model in a folder of its own, removed at exit. The fuzzer's only thread writes
// one file of it per input and puts the original back afterwards.
class ModelFolder {
  public:
    ModelFolder()
        : folder_(fs::temp_directory_path() / ("kelvaro-fuzz-model-" + std::to_string(getpid()))) {
        fs::create_directories(folder_);
        for (const std::string_view name : model_files) {
            originals_.push_back(puppet::read_file(fs::path(KELVARO_FUZZ_MODEL) / name));
            write(name, originals_.back());
        }
    }
    ~ModelFolder() {
        std::error_code ignored; // a destructor that threw at exit would end as a crash
        fs::remove_all(folder_, ignored);
    }
    ModelFolder(const ModelFolder&) = delete;
    ModelFolder& operator=(const ModelFolder&) = delete;

    void write(std::string_view name, std::string_view contents) const {
        std::ofstream(folder_ / name, std::ios::binary | std::ios::trunc)
            .write(contents.data(), static_cast<std::streamsize>(contents.size()));
    }
    void restore(std::size_t file) const { write(model_files[file], originals_[file]); }
    [[nodiscard]] fs::path setting_file() const { return folder_ / model_files[0]; }

  private:
    fs::path folder_;
    std::vector<std::string> originals_; // in the order of model_files
};

void load_and_animate(const fs::path& setting_file) {
    puppet::AnimatedModel model(setting_file, 1);
    // The first frame starts physics and pose at rest; the second moves them.
    for (const double seconds : {0.0, 1.0 / 30}) {
        model.update(seconds);
        (void)puppet::drawing_order(model.deform());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ModelFolder folder;
    if (size == 0)
        return 0;
    const std::size_t file = data[0] % model_files.size();
    folder.write(model_files[file], {reinterpret_cast<const char*>(data) + 1, size - 1});
    try {
        load_and_animate(folder.setting_file());
    } catch (const puppet::ModelError&) {
        // a broken model, told as it should be
    }
    folder.restore(file);
    return 0;
}
