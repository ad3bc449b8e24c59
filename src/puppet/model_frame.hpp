#pragma once
// The model's animated state for one frame. Every Update starts it from the model's defaults, then
// motions, eye blink, expressions, breath, physics, pose and last the values set from outside
// write into it, in that order; deformation and drawing read it. Render thread only.

#include <vector>

#include "puppet/model_data.hpp"

namespace puppet {

struct ModelFrame {
    std::vector<double> parameters;    // one per ModelData::parameters, not yet clamped
    std::vector<float> part_opacities; // one per ModelData::parts, before multiplying down the tree
    float model_opacity = 1.0f;        // the whole model's opacity (a motion's Model/Opacity curve)

    // Every value back to the model's own default.
    void reset(const ModelData& model) {
        parameters.resize(model.parameters.size());
        for (std::size_t i = 0; i < parameters.size(); ++i)
            parameters[i] = model.parameters[i].default_value;
        part_opacities.resize(model.parts.size());
        for (std::size_t i = 0; i < part_opacities.size(); ++i)
            part_opacities[i] = model.parts[i].opacity;
        model_opacity = 1.0f;
    }
};

} // namespace puppet
