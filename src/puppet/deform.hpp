#pragma once
// Deformation: from parameter values and part opacities to every mesh's vertices in canvas units.
// Deformers are evaluated parents first; each maps its children's positions into canvas units.

#include <span>
#include <vector>

#include "puppet/model_data.hpp"

namespace puppet {

struct Vec2 {
    float x, y;
};

// One deformer's mapping for this frame, already composed with its parents.
struct DeformerState {
    float opacity = 1.0f;
    std::vector<Vec2> grid; // warp: control points in canvas units
    Vec2 origin{};          // rotation: canvas units
    float angle = 0.0f;     // rotation: radians, counter-clockwise on screen
    float scale = 1.0f;     // rotation
};

// The deformed model for one frame. Kept between frames so its buffers are reused.
struct DeformedModel {
    std::vector<float> positions; // x, y per vertex of every mesh, canvas units, in mesh order
    std::vector<float> opacities; // per mesh: its own, its deformers', its parts' and the model's
    std::vector<int> draw_orders; // per mesh
    std::vector<Colour> multiply_colours; // per mesh
    std::vector<Colour> screen_colours;   // per mesh
    std::vector<DeformerState> deformers;
};

// Shapes the model. `values` holds one drawn (clamped) value per parameter, `part_opacities` one
// opacity per part before multiplying down the tree.
void deform(const ModelData& model, std::span<const float> values,
            std::span<const float> part_opacities, float model_opacity, DeformedModel& out);

// Settles every rotation deformer's rest_warp_scale, at the parameters' defaults. Part of loading.
void settle_rest_scales(ModelData& model);

// Where a point of a deformer's child space lands in canvas units.
[[nodiscard]] Vec2 map_to_canvas(const Deformer& deformer, const DeformerState& state, Vec2 point);

// Mesh indices from back to front: ascending draw order, ties in file order.
[[nodiscard]] std::vector<std::size_t> drawing_order(const DeformedModel& deformed);

} // namespace puppet
