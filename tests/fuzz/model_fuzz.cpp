// Fuzzes loading a model. The first byte picks one file of the small valid model in model/ beside
// this file, and the rest of the input replaces it. Then everything the model object loads is
// loaded (setting file, mesh file, idle motions, expressions, physics, pose), and two frames are
// animated and deformed, as LAppModel does without GL. Loading either succeeds or throws
// puppet::ModelError; anything else, a crash or another exception, is a fault.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "puppet/ambient.hpp"
#include "puppet/deform.hpp"
#include "puppet/expression.hpp"
#include "puppet/json_reader.hpp"
#include "puppet/model_data.hpp"
#include "puppet/model_frame.hpp"
#include "puppet/motion.hpp"
#include "puppet/physics.hpp"
#include "puppet/pose.hpp"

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
    using namespace puppet;
    const ModelData model = load_model(setting_file);
    MotionPlayer motions;
    std::optional<IdleMotions> idle;
    if (const auto group = model.motion_groups.find("Idle");
        group != model.motion_groups.end() && !group->second.empty())
        idle.emplace(group->second, model, std::mt19937(1));
    ExpressionPlayer expression;
    for (const ExpressionReference& reference : model.expressions)
        expression.start(
            std::make_shared<const Expression>(load_expression(reference.file, model)));
    std::optional<PhysicsRig> physics_rig;
    if (model.physics)
        physics_rig = load_physics(*model.physics, model);
    std::optional<PoseRig> pose_rig;
    if (model.pose)
        pose_rig = load_pose(*model.pose, model);

    EyeBlink eye_blink(model, 1);
    Breath breath(model);
    PhysicsState physics;
    PoseState pose;
    ModelFrame frame;
    std::vector<float> drawn_values(model.parameters.size());
    DeformedModel deformed;
    // The first frame starts physics and pose at rest; the second moves them.
    for (const double seconds : {0.0, 1.0 / 30}) {
        frame.reset(model);
        if (idle)
            idle->update(motions);
        if (!motions.update(static_cast<float>(seconds), frame).drove_eyes)
            eye_blink.update(seconds, frame);
        expression.update(seconds, frame);
        breath.update(seconds, frame);
        if (physics_rig)
            physics.update(*physics_rig, model, seconds, frame);
        if (pose_rig)
            pose.update(*pose_rig, seconds, frame);
        for (std::size_t i = 0; i < drawn_values.size(); ++i)
            drawn_values[i] = model.parameters[i].drawn(frame.parameters[i]);
        deform(model, drawn_values, frame.part_opacities, frame.model_opacity, deformed);
        (void)drawing_order(deformed);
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
