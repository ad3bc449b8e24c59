/*
 * Turns parameter values into blend weights over a keyform grid. locate finds, for one axis, the
 * bracketing key and the fraction past it. keyform_weights then grows a list of corners axis by
 * axis: each corner splits into a lower and an upper neighbour, whose weights multiply and whose
 * form indices step by the axis's stride.
 */
#include "puppet/keyforms.hpp"

#include <algorithm>

namespace puppet {

// With no axes the product is 1, so an object with no keyform parameters has exactly one form.
std::size_t KeyformGrid::form_count() const {
    std::size_t count = 1;
    for (const KeyAxis& axis : axes)
        count *= axis.keys.size();
    return count;
}

namespace {

// Where a value sits on one axis: the lower bracketing key and the fraction towards the next.
struct AxisPosition {
    std::size_t lower;
    float t;
};

AxisPosition locate(const std::vector<float>& keys, float value) {
    if (keys.size() == 1 || !(value > keys.front())) // NaN lands on the first key
        return {0, 0.0f};
    // At or past the last key, the upper key takes all the weight.
    if (value >= keys.back())
        return {keys.size() - 2, 1.0f};
    const auto upper = std::upper_bound(keys.begin(), keys.end(), value);
    const auto lower = static_cast<std::size_t>(upper - keys.begin()) - 1;
    // For keys {0, 10, 20} and value 15, upper_bound lands on index 2, so lower is 1 and t is (15
    // - 10) / 10 = 0.5.
    return {lower, (value - keys[lower]) / (keys[lower + 1] - keys[lower])};
}

} // namespace

std::vector<WeightedForm> keyform_weights(const KeyformGrid& grid,
                                          std::span<const float> parameter_values) {
    std::vector<WeightedForm> corners{{0, 1.0f}};
    std::size_t stride = 1;
    for (const KeyAxis& axis : grid.axes) {
        const AxisPosition at = locate(axis.keys, parameter_values[axis.parameter]);
        std::vector<WeightedForm> next;
        next.reserve(corners.size() * 2);
        for (const WeightedForm& corner : corners) {
            // A fraction of exactly 0 or 1 adds only one neighbour, so zero-weight corners never
            // appear and the list can stay at one entry.
            if (at.t < 1.0f)
                next.push_back({corner.form + at.lower * stride, corner.weight * (1.0f - at.t)});
            if (at.t > 0.0f)
                next.push_back({corner.form + (at.lower + 1) * stride, corner.weight * at.t});
        }
        corners = std::move(next);
        // The first axis varies fastest. With axes of 3 and 2 keys, the second axis steps by 3, so
        // its upper key of lower corner 1 is form 4.
        stride *= axis.keys.size();
    }
    return corners;
}

} // namespace puppet
