#include "puppet/physics.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

#include "puppet/json_reader.hpp"

namespace puppet {

namespace {

constexpr double default_fps = 60.0;
// Every update may run max_catch_up * Fps steps of every chain; a faster rate would only stall the
// render thread.
constexpr float max_fps = 1000.0f;
// Chain units per second squared that a force of length 1 gives a particle of Acceleration 1: a
// 15-unit pendulum then swings about once a second, whatever units a rig's author chose.
constexpr double gravity_strength = 600.0;
// Velocity damping per second of a particle's own time: the least (at Mobility 1), and how much
// more Mobility 0 adds (enough to stop a typical pendulum from swinging past its rest at all).
constexpr double free_damping = 2.0;
constexpr double immobile_damping = 20.0;
// At most this much time is simulated in one update, so a stall is not followed by a burst.
constexpr double max_catch_up = 0.5;

// ---- Loading ----

PhysicsComponent read_component(const JsonNode& node) {
    const std::string name = node.string();
    if (name == "X")
        return PhysicsComponent::x;
    if (name == "Angle")
        return PhysicsComponent::angle;
    node.fail("expected \"X\" or \"Angle\", found \"" + name + "\"");
}

// A Source or Destination: the id of the parameter it names.
std::string read_parameter_reference(const JsonNode& node) {
    const JsonNode target = node["Target"];
    if (target.string() != "Parameter")
        target.fail("expected \"Parameter\"");
    return node["Id"].string();
}

PhysicsVector read_vector(const JsonNode& node) {
    return {node["X"].finite_float(), node["Y"].finite_float()};
}

PhysicsRange read_range(const JsonNode& node) {
    const PhysicsRange range{node["Minimum"].finite_float(), node["Default"].finite_float(),
                             node["Maximum"].finite_float()};
    if (!(range.minimum <= range.default_value && range.default_value <= range.maximum))
        node.fail("expected Minimum <= Default <= Maximum");
    return range;
}

float read_percentage(const JsonNode& node) {
    return node.finite_float() / 100.0f;
}

float read_checked(const JsonNode& node, bool (*valid)(float), std::string_view expected) {
    const float value = node.finite_float();
    if (!valid(value))
        node.fail("expected " + std::string(expected));
    return value;
}

PhysicsInput read_input(const JsonNode& node, const ModelData& model) {
    PhysicsInput input{.id = read_parameter_reference(node["Source"]),
                       .parameter = std::nullopt,
                       .weight = read_percentage(node["Weight"]),
                       .type = read_component(node["Type"]),
                       .reflect = node["Reflect"].boolean()};
    input.parameter = model.parameter_index(input.id);
    return input;
}

PhysicsOutput read_output(const JsonNode& node, const ModelData& model, std::size_t vertex_count) {
    PhysicsOutput output{.id = read_parameter_reference(node["Destination"]),
                         .parameter = std::nullopt,
                         .vertex_index = node["VertexIndex"].index(),
                         .scale = node["Scale"].finite_float(),
                         .weight = read_percentage(node["Weight"]),
                         .type = read_component(node["Type"]),
                         .reflect = node["Reflect"].boolean()};
    if (output.vertex_index < 1 || output.vertex_index >= vertex_count)
        node["VertexIndex"].fail(vertex_count < 2
                                     ? "expected a setting with at least two vertices to read from"
                                     : "expected a vertex index from 1 to " +
                                           std::to_string(vertex_count - 1) + ", found " +
                                           std::to_string(output.vertex_index));
    output.parameter = model.parameter_index(output.id);
    return output;
}

PhysicsVertex read_vertex(const JsonNode& node) {
    return {.position = read_vector(node["Position"]),
            .mobility = read_checked(
                node["Mobility"], [](float v) { return v >= 0.0f && v <= 1.0f; },
                "a number from 0 to 1"),
            .delay = read_checked(
                node["Delay"], [](float v) { return v > 0.0f; }, "a number above 0"),
            .acceleration = node["Acceleration"].finite_float(),
            .radius = read_checked(
                node["Radius"], [](float v) { return v >= 0.0f; }, "a number at or above 0")};
}

PhysicsSetting read_setting(const JsonNode& node, const ModelData& model) {
    PhysicsSetting setting{.id = node["Id"].string(),
                           .inputs = {},
                           .outputs = {},
                           .vertices = {},
                           .position_normalization = {},
                           .angle_normalization = {}};
    const JsonNode inputs = node["Input"];
    for (std::size_t i = 0; i < inputs.size(); ++i)
        setting.inputs.push_back(read_input(inputs[i], model));

    const JsonNode vertices = node["Vertices"];
    if (vertices.size() == 0)
        vertices.fail("expected at least one vertex");
    for (std::size_t i = 0; i < vertices.size(); ++i)
        setting.vertices.push_back(read_vertex(vertices[i]));

    const JsonNode outputs = node["Output"];
    for (std::size_t i = 0; i < outputs.size(); ++i)
        setting.outputs.push_back(read_output(outputs[i], model, setting.vertices.size()));

    const JsonNode normalization = node["Normalization"];
    setting.position_normalization = read_range(normalization["Position"]);
    setting.angle_normalization = read_range(normalization["Angle"]);
    return setting;
}

PhysicsMeta read_meta(const JsonNode& node) {
    PhysicsMeta meta;
    meta.setting_count = node["PhysicsSettingCount"].index();
    meta.total_input_count = node["TotalInputCount"].index();
    meta.total_output_count = node["TotalOutputCount"].index();
    meta.vertex_count = node["VertexCount"].index();
    if (const auto fps = node.find("Fps"))
        meta.fps = read_checked(
            *fps, [](float v) { return v > 0.0f && v <= max_fps; },
            "a number above 0 and at most 1000");
    if (const auto forces = node.find("EffectiveForces")) {
        meta.gravity = read_vector((*forces)["Gravity"]);
        meta.wind = read_vector((*forces)["Wind"]);
    }
    if (const auto dictionary = node.find("PhysicsDictionary")) {
        for (std::size_t i = 0; i < dictionary->size(); ++i) {
            const JsonNode entry = (*dictionary)[i];
            meta.dictionary.push_back({entry["Id"].string(), entry["Name"].string()});
        }
    }
    return meta;
}

void check_count(const JsonNode& meta, std::string_view member, std::size_t stated,
                 std::size_t decoded, std::string_view what) {
    if (stated != decoded)
        meta[member].fail("expected " + std::to_string(decoded) + " (the " + std::string(what) +
                          " in PhysicsSettings), found " + std::to_string(stated));
}

// ---- Simulation ----

PhysicsVector operator+(PhysicsVector a, PhysicsVector b) {
    return {a.x + b.x, a.y + b.y};
}
PhysicsVector operator-(PhysicsVector a, PhysicsVector b) {
    return {a.x - b.x, a.y - b.y};
}
PhysicsVector operator*(PhysicsVector a, double s) {
    return {a.x * s, a.y * s};
}
double length(PhysicsVector a) {
    return std::hypot(a.x, a.y);
}

// Turns `v` so that straight down (0, 1) becomes (sin a, cos a): positive angles turn towards +x,
// counter-clockwise on screen.
PhysicsVector turned(PhysicsVector v, double radians) {
    const double c = std::cos(radians);
    const double s = std::sin(radians);
    return {v.x * c + v.y * s, -v.x * s + v.y * c};
}

// The signed angle from `from` to `to`, in radians, with the sign convention of turned().
double angle_between(PhysicsVector from, PhysicsVector to) {
    return std::atan2(from.y * to.x - from.x * to.y, from.x * to.x + from.y * to.y);
}

// A parameter value in the normalisation range: clamped into the parameter's range (NaN as its
// default), then mapped piecewise linearly so that minimum, default and maximum meet minimum,
// default and maximum.
double normalized(double value, const Parameter& parameter, const PhysicsRange& range) {
    const double v = parameter.drawn(value);
    const double rest = parameter.default_value;
    if (v > rest)
        return range.default_value +
               (v - rest) / (parameter.maximum - rest) * (range.maximum - range.default_value);
    if (v < rest)
        return range.default_value +
               (v - rest) / (rest - parameter.minimum) * (range.default_value - range.minimum);
    return range.default_value;
}

struct Root {
    PhysicsVector position; // chain units
    PhysicsVector force;    // gravity and wind as the chain feels them, y downwards
};

Root read_root(const PhysicsSetting& setting, const PhysicsMeta& meta, const ModelData& model,
               const ModelFrame& frame) {
    double x = 0.0;
    double degrees = 0.0;
    for (const PhysicsInput& input : setting.inputs) {
        if (!input.parameter)
            continue;
        const Parameter& parameter = model.parameters[*input.parameter];
        const double value = frame.parameters[*input.parameter];
        const double weight = input.reflect ? -input.weight : input.weight;
        if (input.type == PhysicsComponent::x)
            x += weight * normalized(value, parameter, setting.position_normalization);
        else
            degrees += weight * normalized(value, parameter, setting.angle_normalization);
    }
    PhysicsVector force{meta.gravity.x + meta.wind.x, -(meta.gravity.y + meta.wind.y)};
    if (length(force) < 1e-6)
        force = {0.0, 1.0};
    return {{x, 0.0}, turned(force, degrees * std::numbers::pi / 180.0)};
}

// Every particle hanging still from its parent along the force (against it when its
// Acceleration is negative).
void place_at_rest(const PhysicsSetting& setting, const Root& root,
                   std::span<PhysicsVector> positions) {
    const PhysicsVector down = root.force * (1.0 / length(root.force));
    positions[0] = root.position;
    for (std::size_t i = 1; i < positions.size(); ++i) {
        const PhysicsVertex& vertex = setting.vertices[i];
        const double side = vertex.acceleration < 0.0f ? -1.0 : 1.0;
        positions[i] = positions[i - 1] + down * (side * vertex.radius);
    }
}

// One fixed step: the root jumps to its input, then every particle, parents first, moves by its
// damped velocity and the force, and is put back at its Radius from its parent. The velocity is
// what that move amounted to, limited to the speed that would lift a hanging particle up to level:
// an abrupt input makes a chain swing hard, never spin around its root.
void step_chain(const PhysicsSetting& setting, const Root& root, double step,
                std::span<PhysicsVector> positions, std::span<PhysicsVector> velocities) {
    positions[0] = root.position;
    for (std::size_t i = 1; i < positions.size(); ++i) {
        const PhysicsVertex& vertex = setting.vertices[i];
        const double h = step / vertex.delay;
        const PhysicsVector pull = root.force * (vertex.acceleration * gravity_strength);
        const PhysicsVector parent = positions[i - 1];
        PhysicsVector& position = positions[i];
        PhysicsVector& velocity = velocities[i];

        velocity =
            velocity * std::exp(-(free_damping + immobile_damping * (1.0 - vertex.mobility)) * h);
        PhysicsVector arm = position + velocity * h + pull * (h * h) - parent;
        double arm_length = length(arm);
        if (!(arm_length > 1e-9)) {
            arm = root.force;
            arm_length = length(arm);
        }
        const PhysicsVector placed = parent + arm * (vertex.radius / arm_length);

        velocity = (placed - position) * (1.0 / h);
        const double speed = length(velocity);
        const double max_speed = std::sqrt(2.0 * length(pull) * vertex.radius);
        if (speed > max_speed)
            velocity = velocity * (max_speed / speed);
        position = placed;
    }
}

bool all_finite(std::span<const PhysicsVector> points) {
    return std::all_of(points.begin(), points.end(),
                       [](PhysicsVector p) { return std::isfinite(p.x) && std::isfinite(p.y); });
}

// X: the particle's x minus its parent's. Angle: the turn from the parent's segment to the
// particle's (for the first particle, from the root's straight down), radians.
double read_output(const PhysicsOutput& output, std::span<const PhysicsVector> positions) {
    const std::size_t i = output.vertex_index;
    const PhysicsVector arm = positions[i] - positions[i - 1];
    if (output.type == PhysicsComponent::x)
        return arm.x;
    const PhysicsVector reference =
        i >= 2 ? positions[i - 1] - positions[i - 2] : PhysicsVector{0.0, 1.0};
    return angle_between(reference, arm);
}

void write_output(const PhysicsOutput& output, double value, const ModelData& model,
                  ModelFrame& frame) {
    if (!output.parameter || !std::isfinite(value))
        return;
    const Parameter& parameter = model.parameters[*output.parameter];
    const double target = value * output.scale * (output.reflect ? -1.0 : 1.0);
    const double current = parameter.drawn(frame.parameters[*output.parameter]);
    frame.parameters[*output.parameter] =
        std::clamp(current + (target - current) * output.weight, double{parameter.minimum},
                   double{parameter.maximum});
}

} // namespace

PhysicsRig load_physics(const std::filesystem::path& file, const ModelData& model) {
    const JsonFile json(file);
    const JsonNode root = json.root();

    const JsonNode meta = root["Meta"];
    PhysicsRig rig{.meta = read_meta(meta), .settings = {}};
    const JsonNode settings = root["PhysicsSettings"];
    std::size_t inputs = 0;
    std::size_t outputs = 0;
    std::size_t vertices = 0;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        PhysicsSetting& setting = rig.settings.emplace_back(read_setting(settings[i], model));
        inputs += setting.inputs.size();
        outputs += setting.outputs.size();
        vertices += setting.vertices.size();
    }
    check_count(meta, "PhysicsSettingCount", rig.meta.setting_count, rig.settings.size(),
                "settings");
    check_count(meta, "TotalInputCount", rig.meta.total_input_count, inputs, "inputs");
    check_count(meta, "TotalOutputCount", rig.meta.total_output_count, outputs, "outputs");
    check_count(meta, "VertexCount", rig.meta.vertex_count, vertices, "vertices");
    return rig;
}

double PhysicsRig::time_step() const {
    return 1.0 / meta.fps.value_or(default_fps);
}

void PhysicsState::update(const PhysicsRig& rig, const ModelData& model, double dt,
                          ModelFrame& frame) {
    if (!(dt > 0.0) || !std::isfinite(dt))
        dt = 0.0;
    const double step = rig.time_step();
    if (chains_.size() != rig.settings.size()) {
        chains_.assign(rig.settings.size(), Chain{});
        unsimulated_time_ = 0.0;
    }
    unsimulated_time_ = std::min(unsimulated_time_ + dt, max_catch_up);
    const double steps = std::floor(unsimulated_time_ / step);
    unsimulated_time_ -= steps * step;
    const double blend = std::clamp(unsimulated_time_ / step, 0.0, 1.0);

    for (std::size_t s = 0; s < rig.settings.size(); ++s) {
        const PhysicsSetting& setting = rig.settings[s];
        Chain& chain = chains_[s];
        const Root root = read_root(setting, rig.meta, model, frame);
        const auto start_at_rest = [&] {
            const std::size_t n = setting.vertices.size();
            chain.positions.resize(n);
            chain.velocities.assign(n, {});
            chain.drawn.resize(n);
            place_at_rest(setting, root, chain.positions);
            chain.previous = chain.positions;
        };

        if (chain.positions.size() != setting.vertices.size())
            start_at_rest();
        for (double k = 0; k < steps; ++k) {
            chain.previous = chain.positions;
            step_chain(setting, root, step, chain.positions, chain.velocities);
        }
        // Cannot happen with finite inputs; if it ever does, the chain starts over rather than
        // handing NaN to the drawing.
        if (!all_finite(chain.positions) || !all_finite(chain.velocities))
            start_at_rest();

        for (std::size_t i = 0; i < chain.drawn.size(); ++i)
            chain.drawn[i] = chain.previous[i] + (chain.positions[i] - chain.previous[i]) * blend;
        for (const PhysicsOutput& output : setting.outputs)
            write_output(output, read_output(output, chain.drawn), model, frame);
    }
}

void PhysicsState::reset() {
    chains_.clear();
    unsimulated_time_ = 0.0;
}

} // namespace puppet
