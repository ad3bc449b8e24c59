#pragma once
// Keyform interpolation: an object shaped by n parameters has one keyform per point of the grid of
// their key values; a frame blends the 2^n keyforms at the corners of the cell that the current
// parameter values fall in.

#include <cstddef>
#include <span>
#include <vector>

namespace puppet {

struct KeyAxis {
    std::size_t parameter;   // index into the model's parameters
    std::vector<float> keys; // strictly increasing, at least one
};

// Forms are stored with the first axis's key index varying fastest.
struct KeyformGrid {
    std::vector<KeyAxis> axes;

    [[nodiscard]] std::size_t form_count() const;
};

struct WeightedForm {
    std::size_t form;
    float weight;
};

// The corner forms and their weights (summing to 1) for the given parameter values. Each value is
// clamped into its axis's key range first; corners with weight 0 are left out.
[[nodiscard]] std::vector<WeightedForm> keyform_weights(const KeyformGrid& grid,
                                                        std::span<const float> parameter_values);

} // namespace puppet
