#pragma once
// The model runtime's public face: the library calls and the model object the render loop uses.
// Every call belongs to the render thread, with its GL context current.
//
//   init()  glInit()  LAppModel model;  model.LoadModelJson(path);  model.Resize(w, h);
//   (or, to read the files while the context is made: ModelFiles files(path) on any thread
//    beforehand, then model.LoadModelJson(std::move(files)))
//   each frame: clearBuffer(); model.SetParameterValue(id, v, 1.0); model.Update(); model.Draw();
//   now and then: model.SetExpression(name); model.StartMotion(group, index);
//   end: destroy the model, then dispose().

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "puppet/model_data.hpp"
#include "puppet/model_error.hpp"

namespace puppet {

// The colour clearBuffer() fills the frame with when given none: a soft grey-blue backdrop.
inline constexpr float default_clear_colour[4] = {0.88f, 0.91f, 0.95f, 1.0f};

void init();
void glInit(); // needs init() and a current GL 3.3 context
void clearBuffer(float red = default_clear_colour[0], float green = default_clear_colour[1],
                 float blue = default_clear_colour[2], float alpha = default_clear_colour[3]);
void dispose(); // models must be gone by now

// The part of loading a model that needs no GL context: the setting file and every file it names
// read and checked, the textures decoded. Any thread may make one; LoadModelJson takes it over on
// the render thread, so the files can be read while the window and its context are being made.
class ModelFiles {
  public:
    // Throws ModelError naming the bad file.
    explicit ModelFiles(const std::filesystem::path& setting_file);
    ~ModelFiles();
    ModelFiles(ModelFiles&&) noexcept;
    ModelFiles& operator=(ModelFiles&&) noexcept;

  private:
    friend class LAppModel;
    struct Contents;
    std::unique_ptr<Contents> contents_;
};

class LAppModel {
  public:
    LAppModel();
    ~LAppModel();
    LAppModel(const LAppModel&) = delete;
    LAppModel& operator=(const LAppModel&) = delete;

    // Loads the setting file and every file it names. Throws ModelError naming the bad file.
    void LoadModelJson(const std::filesystem::path& setting_file);
    // The same, from files already read; uploads the textures.
    void LoadModelJson(ModelFiles files);

    // Lays the model out to fill a drawing area of width x height pixels.
    void Resize(int width, int height);

    // Latches a value for the next Update, which applies it after the model's own animation:
    // weight 1 replaces the parameter's value, a smaller weight blends with it. Unknown ids are
    // ignored. Any double is accepted; drawing clamps it into range and draws NaN as the default.
    void SetParameterValue(std::string_view id, double value, double weight = 1.0);
    // The same for the parameter at this index of the model's list; an index past it is ignored.
    void SetParameterValue(std::size_t index, double value, double weight = 1.0);
    // Moves the parameter at this index by `amount` from where the model's own animation has it,
    // for the next Update; hair and other physics follow. A value set above still wins.
    void AddParameterValue(std::size_t index, double amount);

    // Advances the model by the real time since the last Update (none the first time, at most a
    // quarter of a second), then applies the latched values.
    void Update();
    // The same, by exactly this many seconds: for tests and tools that need repeatable frames.
    void Update(double seconds);

    // Fades in the setting file's expression of this name (and out the one before); an unknown
    // name changes nothing.
    void SetExpression(std::string_view name);
    // Fades out the expression that shows, back to the model's own face.
    void ResetExpression();

    // Plays a motion of a setting file group once, over the idle motions; without an index, one
    // of the group at random. False, and nothing plays, for an unknown group or index.
    bool StartMotion(std::string_view group, std::optional<std::size_t> index = std::nullopt);

    // Draws into the framebuffer bound now, over a viewport of the Resize size.
    void Draw();

    // The parameter's value as the last Update left it (not yet clamped); NaN for unknown ids.
    [[nodiscard]] double GetParameterValue(std::string_view id) const;

    // What was loaded: parameters, parts, meshes, the setting file's groups. Throws ModelError
    // before LoadModelJson.
    [[nodiscard]] const ModelData& GetModelData() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace puppet
