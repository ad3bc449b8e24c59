/*
 * Shapes a model for one frame. Each deformer's keyforms are blended by the parameter values and
 * mapped into canvas units through its parent, in index order, so each parent must come before its
 * children. Warps are bilinear grids. Rotations are an origin, angle and scale; under a warp
 * parent, they also follow the warp's local turn and stretch, measured by its Jacobian. Meshes
 * blend their own keyforms and pass their vertices through their parent deformer, while opacity
 * multiplies down deformers and parts. settle_rest_scales fixes each rotation's rest stretch so
 * the default pose keeps its authored size.
 */
#include "puppet/deform.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace puppet {

namespace {

Vec2 operator+(Vec2 a, Vec2 b) {
    return {a.x + b.x, a.y + b.y};
}
Vec2 operator-(Vec2 a, Vec2 b) {
    return {a.x - b.x, a.y - b.y};
}
Vec2 operator*(float s, Vec2 v) {
    return {s * v.x, s * v.y};
}

// Canvas y grows downwards, so a turn that looks counter-clockwise on screen is this one.
Vec2 rotate(Vec2 v, float angle) {
    // Example: (1, 0) turned by pi/2 gives (0, -1), straight up on the canvas.
    const float c = std::cos(angle), s = std::sin(angle);
    return {v.x * c + v.y * s, -v.x * s + v.y * c};
}

// The cell of a warp grid that a normalised point falls in (the edge cell outside the grid), and
// the point's position within it, which runs past 0..1 outside the grid.
struct GridCell {
    std::size_t column, row;
    float fu, fv;
};

GridCell locate(const Deformer& warp, Vec2 p) {
    // With 4 columns: x 0.6 gives cu 2.4, column 2, fu 0.4; x 1.2 gives column 3, fu 1.8; x -0.1
    // gives column 0, fu -0.4, so points outside extrapolate from the edge cell.
    const float cu = p.x * static_cast<float>(warp.columns);
    const float cv = p.y * static_cast<float>(warp.rows);
    const auto clamp_cell = [](float c, std::size_t cells) {
        return static_cast<std::size_t>(std::clamp(std::floor(c), 0.0f, float(cells - 1)));
    };
    const std::size_t column = clamp_cell(cu, warp.columns), row = clamp_cell(cv, warp.rows);
    return {column, row, cu - float(column), cv - float(row)};
}

struct CellCorners {
    Vec2 p00, p10, p01, p11;
};

CellCorners corners(const Deformer& warp, const std::vector<Vec2>& grid, const GridCell& cell) {
    // Control points run row by row, columns + 1 to a row, so p10 is the next column and p01 the
    // same column one row down.
    const std::size_t stride = warp.columns + 1;
    const std::size_t at = cell.row * stride + cell.column;
    return {grid[at], grid[at + 1], grid[at + stride], grid[at + stride + 1]};
}

// Bilinear inside the cell, and so linear along each axis outside the grid.
Vec2 warp_point(const Deformer& warp, const std::vector<Vec2>& grid, Vec2 p) {
    const GridCell cell = locate(warp, p);
    const auto [p00, p10, p01, p11] = corners(warp, grid, cell);
    const float u = cell.fu, v = cell.fv;
    // The four weights always sum to 1, so at fu = fv = 0 this is exactly p00.
    return (1 - u) * (1 - v) * p00 + u * (1 - v) * p10 + (1 - u) * v * p01 + u * v * p11;
}

// How the warp maps a small step at a normalised point: canvas units per normalised unit.
struct Jacobian {
    Vec2 du, dv;
};

Jacobian warp_jacobian(const Deformer& warp, const std::vector<Vec2>& grid, Vec2 p) {
    const GridCell cell = locate(warp, p);
    const auto [p00, p10, p01, p11] = corners(warp, grid, cell);
    const float u = cell.fu, v = cell.fv;
    const float columns = float(warp.columns), rows = float(warp.rows);
    // The bilinear form's derivatives by u and v, times cells per normalised unit, since u grows
    // by `columns` for each unit of x.
    return {columns * ((1 - v) * (p10 - p00) + v * (p11 - p01)),
            rows * ((1 - u) * (p01 - p00) + u * (p11 - p10))};
}

float stretch(const Jacobian& j) {
    // The square root of the area factor |det|: a grid stretched 2 times along one axis and 8
    // times along the other gives 4.
    return std::sqrt(std::abs(j.du.x * j.dv.y - j.du.y * j.dv.x));
}

// How much the warp turns "up" at the point, counter-clockwise on screen.
float turn(const Jacobian& j) {
    const Vec2 up = -1.0f * j.dv; // the image of (0, -1)
    // Negating y turns screen axes into mathematical ones, and subtracting pi/2 makes an unturned
    // warp, whose dv is (0, h), give atan2(h, 0) - pi/2 = 0.
    return std::atan2(-up.y, up.x) - std::numbers::pi_v<float> / 2;
}

// A part's opacity times that of every part above it.
void part_opacities_down_the_tree(const ModelData& model, std::span<const float> own,
                                  std::vector<float>& out) {
    // Each part's parent must come earlier in model.parts, since out[*parent] is read as already
    // finished.
    out.resize(model.parts.size());
    for (std::size_t i = 0; i < model.parts.size(); ++i) {
        const auto parent = model.parts[i].parent;
        out[i] = own[i] * (parent ? out[*parent] : 1.0f);
    }
}

// Evaluates deformer `index`; its parent's state must be ready.
void evaluate(const ModelData& model, std::size_t index, std::span<const float> values,
              std::span<const float> part_opacity, std::vector<DeformerState>& states) {
    const Deformer& deformer = model.deformers[index];
    DeformerState& state = states[index];
    const Deformer* parent = deformer.parent ? &model.deformers[*deformer.parent] : nullptr;
    const DeformerState* parent_state = deformer.parent ? &states[*deformer.parent] : nullptr;
    const auto to_canvas = [&](Vec2 p) {
        return parent ? map_to_canvas(*parent, *parent_state, p) : p;
    };

    // Opacity, angle and scale are pure weighted sums starting at 0, so with no keyform weights a
    // deformer ends with opacity 0 and, for a rotation, scale 0.
    float opacity = 0.0f;
    const auto weights = keyform_weights(deformer.keyforms, values);
    if (deformer.kind == Deformer::Kind::warp) {
        const std::size_t points = (deformer.columns + 1) * (deformer.rows + 1);
        state.grid.assign(points, Vec2{0, 0});
        for (const auto& [form_index, weight] : weights) {
            const WarpForm& form = deformer.warp_forms[form_index];
            for (std::size_t i = 0; i < points; ++i)
                state.grid[i] =
                    state.grid[i] + weight * Vec2{form.points[2 * i], form.points[2 * i + 1]};
            opacity += weight * form.opacity;
        }
        // Every control point goes through the parent's mapping, so a warp under a rotation turns
        // and scales with it.
        for (Vec2& point : state.grid)
            point = to_canvas(point);
    } else {
        Vec2 origin{0, 0};
        float angle = 0, scale = 0;
        for (const auto& [form_index, weight] : weights) {
            const RotationForm& form = deformer.rotation_forms[form_index];
            origin = origin + weight * Vec2{form.x, form.y};
            angle += weight * form.angle;
            scale += weight * form.scale;
            opacity += weight * form.opacity;
        }
        state.origin = to_canvas(origin);
        // Keyform angles are in degrees.
        state.angle = angle * std::numbers::pi_v<float> / 180.0f;
        state.scale = scale;
        if (parent && parent->kind == Deformer::Kind::rotation) {
            // Under a rotation parent, angles add and scales multiply: a child at 10 degrees under
            // a parent at 20 ends at 30.
            state.angle += parent_state->angle;
            state.scale *= parent_state->scale;
        } else if (parent) {
            // Measured at the unmapped origin, in the warp's normalised space where the Jacobian
            // is defined. Dividing by the rest stretch leaves the scale unchanged at rest and
            // multiplies it by 1.2 when the local stretch grows from 250 to 300.
            const Jacobian j = warp_jacobian(*parent, parent_state->grid, origin);
            state.angle += turn(j);
            state.scale *= stretch(j) / deformer.rest_warp_scale;
        }
    }
    // The parent's opacity already includes its own chain, so this multiplies all the way up.
    state.opacity = opacity * (parent_state ? parent_state->opacity : 1.0f) *
                    (deformer.part ? part_opacity[*deformer.part] : 1.0f);
}

} // namespace

Vec2 map_to_canvas(const Deformer& deformer, const DeformerState& state, Vec2 point) {
    if (deformer.kind == Deformer::Kind::warp)
        return warp_point(deformer, state.grid, point);
    return state.origin + state.scale * rotate(point, state.angle);
}

void settle_rest_scales(ModelData& model) {
    // Parameters at their defaults and every part fully opaque: the pose that rest scales are
    // taken from.
    std::vector<float> values;
    for (const Parameter& parameter : model.parameters)
        values.push_back(parameter.default_value);
    const std::vector<float> part_opacity(model.parts.size(), 1.0f);
    std::vector<DeformerState> states(model.deformers.size());
    // A child's first evaluation uses its parent's state, which was settled earlier in this loop.
    for (std::size_t i = 0; i < model.deformers.size(); ++i) {
        Deformer& deformer = model.deformers[i];
        evaluate(model, i, values, part_opacity, states);
        if (deformer.kind != Deformer::Kind::rotation || !deformer.parent)
            continue;
        const Deformer& parent = model.deformers[*deformer.parent];
        if (parent.kind != Deformer::Kind::warp)
            continue;
        // The origin in the warp's normalised space, before mapping, at rest.
        Vec2 origin{0, 0};
        for (const auto& [form, weight] : keyform_weights(deformer.keyforms, values))
            origin = origin + weight * Vec2{deformer.rotation_forms[form].x,
                                            deformer.rotation_forms[form].y};
        const float rest = stretch(warp_jacobian(parent, states[*deformer.parent].grid, origin));
        // evaluate() divides by this, so a warp that is degenerate at rest falls back to 1.
        deformer.rest_warp_scale = rest > 1e-6f ? rest : 1.0f;
        // Evaluated again so states[i] holds the settled scale before any later child of this
        // deformer reads it.
        evaluate(model, i, values, part_opacity, states); // with the settled scale
    }
}

void deform(const ModelData& model, std::span<const float> values,
            std::span<const float> part_opacities, float model_opacity, DeformedModel& out) {
    std::vector<float> part_opacity;
    // Each part's opacity times all its ancestors', shared by deformers and meshes.
    part_opacities_down_the_tree(model, part_opacities, part_opacity);

    out.deformers.resize(model.deformers.size());
    for (std::size_t i = 0; i < model.deformers.size(); ++i)
        evaluate(model, i, values, part_opacity, out.deformers);

    out.positions.resize(model.vertex_count * 2);
    out.opacities.resize(model.meshes.size());
    out.draw_orders.resize(model.meshes.size());
    out.multiply_colours.resize(model.meshes.size());
    out.screen_colours.resize(model.meshes.size());
    for (std::size_t m = 0; m < model.meshes.size(); ++m) {
        const ArtMesh& mesh = model.meshes[m];
        float* positions = out.positions.data() + mesh.first_vertex * 2;
        // Zeroed first because the keyform loop below only adds into it.
        std::fill_n(positions, mesh.vertex_count() * 2, 0.0f);
        float opacity = 0, draw_order = 0;
        Colour multiply{0, 0, 0}, screen{0, 0, 0};
        for (const auto& [form_index, weight] : keyform_weights(mesh.keyforms, values)) {
            const MeshForm& form = mesh.forms[form_index];
            for (std::size_t i = 0; i < form.positions.size(); ++i)
                positions[i] += weight * form.positions[i];
            opacity += weight * form.opacity;
            draw_order += weight * form.draw_order;
            multiply = {multiply.r + weight * form.multiply.r,
                        multiply.g + weight * form.multiply.g,
                        multiply.b + weight * form.multiply.b};
            screen = {screen.r + weight * form.screen.r, screen.g + weight * form.screen.g,
                      screen.b + weight * form.screen.b};
        }
        if (mesh.parent) {
            const Deformer& parent = model.deformers[*mesh.parent];
            const DeformerState& state = out.deformers[*mesh.parent];
            for (std::size_t v = 0; v < mesh.vertex_count(); ++v) {
                // Blended positions are in the parent's child space and are replaced in place by
                // canvas positions.
                const Vec2 p =
                    map_to_canvas(parent, state, {positions[2 * v], positions[2 * v + 1]});
                positions[2 * v] = p.x;
                positions[2 * v + 1] = p.y;
            }
            // state.opacity already carries the whole deformer chain and the parts along it.
            opacity *= state.opacity;
        }
        if (mesh.part)
            opacity *= part_opacity[*mesh.part];
        // Colours stay unclamped; only the final opacity is held to 0..1.
        out.opacities[m] = std::clamp(opacity * model_opacity, 0.0f, 1.0f);
        // Files may hold any number; beyond a billion the order among meshes cannot change.
        out.draw_orders[m] = static_cast<int>(std::lround(std::clamp(draw_order, -1e9f, 1e9f)));
        out.multiply_colours[m] = multiply;
        out.screen_colours[m] = screen;
    }
}

std::vector<std::size_t> drawing_order(const DeformedModel& deformed) {
    std::vector<std::size_t> order(deformed.draw_orders.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // stable_sort keeps file order among equal draw orders: orders {500, 300, 500} give {1, 0, 2}.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return deformed.draw_orders[a] < deformed.draw_orders[b];
    });
    return order;
}

} // namespace puppet
