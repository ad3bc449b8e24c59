#include "puppet/lapp_model.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "puppet/gl_renderer.hpp"
#include "puppet/model_data.hpp"

namespace puppet {

namespace {

// Library-wide state, touched only by the render thread.
struct Library {
    bool initialised = false;
    std::optional<MeshShader> shader; // made by glInit, freed by dispose
};
Library library;

const MeshShader& shader() {
    if (!library.shader)
        throw ModelError("the model runtime's GL resources are not set up (call glInit first)");
    return *library.shader;
}

} // namespace

void init() {
    library.initialised = true;
}

void glInit() {
    if (!library.initialised)
        throw ModelError("the model runtime is not initialised (call init first)");
    library.shader.emplace();
}

void clearBuffer(float red, float green, float blue, float alpha) {
    glClearColor(red, green, blue, alpha);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}

void dispose() {
    library.shader.reset();
    library.initialised = false;
}

struct LAppModel::State {
    ModelData model;
    std::optional<ModelRenderer> renderer;
    std::vector<double> values; // the model's own parameter values, unclamped
    struct Latched {
        double value;
        double weight;
    };
    std::vector<std::optional<Latched>> latched; // per parameter, until the next Update
    std::vector<float> drawn_values;
    Pose pose;
    CanvasTransform transform{};
    int width = 0;
    int height = 0;
};

LAppModel::LAppModel() = default;
LAppModel::~LAppModel() = default;

void LAppModel::LoadModelJson(const std::filesystem::path& setting_file) {
    auto state = std::make_unique<State>();
    state->model = load_model(setting_file);
    for (const Parameter& parameter : state->model.parameters)
        state->values.push_back(parameter.default_value);
    state->latched.resize(state->values.size());
    shader(); // fail before uploading anything if the library is not ready
    state->renderer.emplace(state->model);
    state_ = std::move(state);
}

void LAppModel::Resize(int width, int height) {
    if (!state_)
        throw ModelError("Resize: no model is loaded");
    state_->width = width;
    state_->height = height;
    state_->transform =
        fit_canvas(state_->model.canvas_width, state_->model.canvas_height, width, height);
}

void LAppModel::SetParameterValue(std::string_view id, double value, double weight) {
    if (!state_)
        return;
    if (auto index = state_->model.parameter_index(id))
        state_->latched[*index] = State::Latched{value, weight};
}

void LAppModel::Update() {
    if (!state_)
        return;
    // Values set from outside go last, so that they win over anything the model animates itself.
    for (std::size_t i = 0; i < state_->values.size(); ++i) {
        if (!state_->latched[i])
            continue;
        const auto [value, weight] = *state_->latched[i];
        double& current = state_->values[i];
        current = weight >= 1.0 ? value : current + (value - current) * weight;
        state_->latched[i].reset();
    }
}

void LAppModel::Draw() {
    if (!state_)
        return;
    State& s = *state_;
    s.drawn_values.resize(s.values.size());
    for (std::size_t i = 0; i < s.values.size(); ++i)
        s.drawn_values[i] = s.model.parameters[i].drawn(s.values[i]);
    deform(s.model, s.drawn_values, s.pose);
    glViewport(0, 0, s.width, s.height);
    s.renderer->draw(s.model, s.pose, shader(), s.transform);
}

double LAppModel::GetParameterValue(std::string_view id) const {
    if (state_)
        if (auto index = state_->model.parameter_index(id))
            return state_->values[*index];
    return std::numeric_limits<double>::quiet_NaN();
}

} // namespace puppet
