#include "puppet/lapp_model.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "puppet/ambient.hpp"
#include "puppet/deform.hpp"
#include "puppet/expression.hpp"
#include "puppet/gl_renderer.hpp"
#include "puppet/model_data.hpp"
#include "puppet/model_frame.hpp"
#include "puppet/motion.hpp"
#include "puppet/physics.hpp"
#include "puppet/pose.hpp"

namespace puppet {

namespace {

// Library-wide state, touched only by the render thread.
struct Library {
    bool initialised = false;
    std::optional<MeshShaders> shaders; // made by glInit, freed by dispose
};
Library library;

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
    library.shaders.emplace();
}

void clearBuffer(float red, float green, float blue, float alpha) {
    glClearColor(red, green, blue, alpha);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}

void dispose() {
    library.shaders.reset();
    library.initialised = false;
}

struct LAppModel::State {
    explicit State(const std::filesystem::path& setting_file)
        : model(load_model(setting_file)), eye_blink(model, std::random_device{}()), breath(model) {
        if (const auto idle_group = model.motion_groups.find("Idle");
            idle_group != model.motion_groups.end() && !idle_group->second.empty())
            idle.emplace(idle_group->second, model, std::mt19937(std::random_device{}()));
        for (const ExpressionReference& reference : model.expressions)
            expressions.emplace_back(reference.name, std::make_shared<const Expression>(
                                                         load_expression(reference.file, model)));
        if (model.physics)
            physics_rig = load_physics(*model.physics, model);
        if (model.pose)
            pose_rig = load_pose(*model.pose, model);
        latched.resize(model.parameters.size());
        frame.reset(model);
    }

    ModelData model;
    std::optional<ModelRenderer> renderer;
    ModelFrame frame;
    MotionPlayer motions;
    std::optional<IdleMotions> idle; // when the setting file has an "Idle" group
    EyeBlink eye_blink;
    std::vector<std::pair<std::string, std::shared_ptr<const Expression>>> expressions; // by name
    ExpressionPlayer expression;
    Breath breath;
    std::optional<PhysicsRig> physics_rig;
    PhysicsState physics;
    std::optional<PoseRig> pose_rig;
    PoseState pose;
    struct Latched {
        double value;
        double weight;
    };
    std::vector<std::optional<Latched>> latched; // per parameter, until the next Update
    std::optional<std::chrono::steady_clock::time_point> last_update;
    std::vector<float> drawn_values;
    DeformedModel deformed;
    CanvasTransform transform{};
    int width = 0;
    int height = 0;
};

LAppModel::LAppModel() = default;
LAppModel::~LAppModel() = default;

void LAppModel::LoadModelJson(const std::filesystem::path& setting_file) {
    auto state = std::make_unique<State>(setting_file);
    shaders(); // fail before uploading anything if the library is not ready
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
    // A stall (a debugger, a suspended machine) must not fling the animation forward.
    constexpr double longest_step = 0.25;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = state_->last_update
                               ? std::chrono::duration<double>(now - *state_->last_update).count()
                               : 0.0;
    state_->last_update = now;
    Update(std::clamp(elapsed, 0.0, longest_step));
}

void LAppModel::Update(double seconds) {
    if (!state_)
        return;
    State& s = *state_;
    s.frame.reset(s.model);
    if (s.idle)
        s.idle->update(s.motions);
    const bool eyes_animated = s.motions.update(static_cast<float>(seconds), s.frame).drove_eyes;
    if (!eyes_animated)
        s.eye_blink.update(seconds, s.frame);
    s.expression.update(seconds, s.frame);
    s.breath.update(seconds, s.frame);
    if (s.physics_rig)
        s.physics.update(*s.physics_rig, s.model, seconds, s.frame);
    if (s.pose_rig)
        s.pose.update(*s.pose_rig, seconds, s.frame);
    // Values set from outside go last, so that they win over anything the model animates itself.
    for (std::size_t i = 0; i < s.frame.parameters.size(); ++i) {
        if (!s.latched[i])
            continue;
        const auto [value, weight] = *s.latched[i];
        double& current = s.frame.parameters[i];
        current = weight >= 1.0 ? value : current + (value - current) * weight;
        s.latched[i].reset();
    }
}

void LAppModel::SetExpression(std::string_view name) {
    if (!state_)
        return;
    for (const auto& [expression_name, expression] : state_->expressions)
        if (expression_name == name)
            state_->expression.start(expression);
}

void LAppModel::Draw() {
    if (!state_)
        return;
    State& s = *state_;
    s.drawn_values.resize(s.frame.parameters.size());
    for (std::size_t i = 0; i < s.frame.parameters.size(); ++i)
        s.drawn_values[i] = s.model.parameters[i].drawn(s.frame.parameters[i]);
    deform(s.model, s.drawn_values, s.frame.part_opacities, s.frame.model_opacity, s.deformed);
    s.renderer->draw(s.model, s.deformed, shaders(), s.transform, s.width, s.height);
}

double LAppModel::GetParameterValue(std::string_view id) const {
    if (state_)
        if (auto index = state_->model.parameter_index(id))
            return state_->frame.parameters[*index];
    return std::numeric_limits<double>::quiet_NaN();
}

} // namespace puppet
