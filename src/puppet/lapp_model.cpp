/*
 * Implements the library calls and the model object. init and glInit fill a file-scope Library
 * whose shaders every load and draw require. ModelFiles reads a model and decodes its textures
 * without GL. LAppModel moves those contents into a State that pairs the animated model with its
 * renderer. Most model calls quietly do nothing before a model is loaded, but Resize and
 * GetModelData throw instead.
 */
#include "puppet/lapp_model.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "puppet/animated_model.hpp"
#include "puppet/animation_clock.hpp"
#include "puppet/gl_renderer.hpp"

namespace puppet {

namespace {

// Library-wide state, touched only by the render thread.
struct Library {
    bool initialised = false;
    std::optional<MeshShaders> shaders; // made by glInit, freed by dispose
};
Library library;

// Throws until glInit has run, and again after dispose has reset the shaders.
const MeshShaders& shaders() {
    if (!library.shaders)
        throw ModelError("the model runtime's GL resources are not set up (call glInit first)");
    return *library.shaders;
}

} // namespace

void init() {
    library.initialised = true;
}

void glInit() {
    if (!library.initialised)
        throw ModelError("the model runtime is not initialised (call init first)");
    // A second glInit replaces the shaders made by the first, because emplace destroys the old
    // value.
    library.shaders.emplace();
}

void clearBuffer(float red, float green, float blue, float alpha) {
    glClearColor(red, green, blue, alpha);
    glClear(GL_COLOR_BUFFER_BIT);
}

void dispose() {
    library.shaders.reset();
    library.initialised = false;
}

struct ModelFiles::Contents {
    // animated must stay declared before textures: members are built in declaration order, and
    // load_textures reads animated.data().
    explicit Contents(const std::filesystem::path& setting_file)
        : animated(setting_file, std::random_device{}()), textures(load_textures(animated.data())) {
    }

    AnimatedModel animated;
    std::vector<std::vector<TextureImage>> textures;
};

ModelFiles::ModelFiles(const std::filesystem::path& setting_file)
    : contents_(std::make_unique<Contents>(setting_file)) {}
ModelFiles::~ModelFiles() = default;
ModelFiles::ModelFiles(ModelFiles&&) noexcept = default;
ModelFiles& ModelFiles::operator=(ModelFiles&&) noexcept = default;

struct LAppModel::State {
    // renderer is built from the model after it has been moved into animated, which is declared
    // before it.
    explicit State(ModelFiles::Contents&& files)
        : animated(std::move(files.animated)), renderer(animated.data(), files.textures) {}

    AnimatedModel animated;
    ModelRenderer renderer;
    AnimationClock clock; // for the real-time Update
    CanvasTransform transform{};
    int width = 0;
    int height = 0;
};

LAppModel::LAppModel() = default;
LAppModel::~LAppModel() = default;

void LAppModel::LoadModelJson(const std::filesystem::path& setting_file) {
    shaders(); // fail before reading anything if the library is not ready
    LoadModelJson(ModelFiles(setting_file));
}

void LAppModel::LoadModelJson(ModelFiles files) {
    shaders(); // fail before uploading anything if the library is not ready
    // If building State throws, state_ is never assigned, so a model loaded earlier stays in
    // place.
    state_ = std::make_unique<State>(std::move(*files.contents_));
}

void LAppModel::Resize(int width, int height) {
    if (!state_)
        throw ModelError("Resize: no model is loaded");
    state_->width = width;
    state_->height = height;
    const ModelData& model = state_->animated.data();
    // The layout depends only on the canvas size and the area size, so it is recomputed here
    // rather than on each Draw.
    state_->transform = fit_canvas(model.canvas_width, model.canvas_height, width, height);
}

void LAppModel::SetParameterValue(std::string_view id, double value, double weight) {
    if (!state_)
        return;
    // parameter_index returns nothing for an unknown id, so the value is dropped rather than
    // latched.
    if (auto index = state_->animated.data().parameter_index(id))
        state_->animated.latch(*index, value, weight);
}

void LAppModel::SetParameterValue(std::size_t index, double value, double weight) {
    if (state_ && index < state_->animated.data().parameters.size())
        state_->animated.latch(index, value, weight);
}

void LAppModel::AddParameterValue(std::size_t index, double amount) {
    if (state_ && index < state_->animated.data().parameters.size())
        state_->animated.add(index, amount);
}

void LAppModel::Update() {
    if (state_)
        Update(state_->clock.step(std::chrono::steady_clock::now()));
}

void LAppModel::Update(double seconds) {
    if (state_)
        state_->animated.update(seconds);
}

void LAppModel::SetExpression(std::string_view name) {
    if (state_)
        state_->animated.start_expression(name);
}

void LAppModel::ResetExpression() {
    if (state_)
        state_->animated.stop_expression();
}

bool LAppModel::StartMotion(std::string_view group, std::optional<std::size_t> index) {
    // Short-circuits to false when no model is loaded.
    return state_ && state_->animated.start_motion(group, index);
}

void LAppModel::Draw() {
    if (!state_)
        return;
    State& s = *state_;
    // shaders() throws here if dispose ran while a model was still alive.
    s.renderer.draw(s.animated.data(), s.animated.deform(), shaders(), s.transform, s.width,
                    s.height);
}

double LAppModel::GetParameterValue(std::string_view id) const {
    if (state_)
        if (auto index = state_->animated.data().parameter_index(id))
            return state_->animated.frame().parameters[*index];
    return std::numeric_limits<double>::quiet_NaN();
}

const ModelData& LAppModel::GetModelData() const {
    if (!state_)
        throw ModelError("no model is loaded");
    return state_->animated.data();
}

} // namespace puppet
