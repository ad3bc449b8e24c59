/*
 * Checks that puppet::keyform_weights maps one value per grid axis to weights over the forms at
 * the corners of the cell the values fall in. Forms are numbered with the first axis varying
 * fastest, and values outside an axis's keys clamp to its end keys. The test folds the returned
 * pairs into a map and requires exactly the expected forms, with weights within 1e-6.
 */
#include "puppet/keyforms.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

namespace {

using puppet::KeyformGrid;

// The weights as form index -> weight, to compare without caring about order.
std::map<std::size_t, float> weights(const KeyformGrid& grid, std::vector<float> values) {
    std::map<std::size_t, float> by_form;
    for (const auto& [form, weight] : puppet::keyform_weights(grid, values))
        by_form[form] += weight;
    return by_form;
}

struct Case {
    const char* name;
    KeyformGrid grid;
    std::vector<float> values;
    std::map<std::size_t, float> expected;
};

const KeyformGrid one_axis{{{0, {-1.0f, 0.0f, 1.0f}}}};
const KeyformGrid two_axes{{{0, {0.0f, 1.0f}}, {1, {0.0f, 10.0f, 20.0f}}}};
const KeyformGrid three_axes{{{0, {0.0f, 1.0f}}, {1, {0.0f, 1.0f}}, {2, {0.0f, 1.0f}}}};

// Worked example for "two axes, between on both": 0.5 lies halfway between keys 0 and 1 of axis 0,
// and 15 halfway between keys 1 and 2 of axis 1. The corners are forms 0 + 2*1 = 2, 3, 4 and 5,
// each weighted 0.5 * 0.5 = 0.25.
const Case cases[] = {
    {"no axes: the only form", {}, {}, {{0, 1.0f}}},
    {"below the first key clamps to it", one_axis, {-5.0f}, {{0, 1.0f}}},
    {"on the first key", one_axis, {-1.0f}, {{0, 1.0f}}},
    {"on an inner key", one_axis, {0.0f}, {{1, 1.0f}}},
    {"between keys", one_axis, {0.25f}, {{1, 0.75f}, {2, 0.25f}}},
    {"on the last key", one_axis, {1.0f}, {{2, 1.0f}}},
    {"above the last key clamps to it", one_axis, {7.0f}, {{2, 1.0f}}},
    {"NaN takes the first key", one_axis, {std::numeric_limits<float>::quiet_NaN()}, {{0, 1.0f}}},
    {"single key axis", KeyformGrid{{{0, {0.5f}}}}, {0.9f}, {{0, 1.0f}}},
    // First axis varies fastest: form = a + 2 * b.
    {"two axes, on keys", two_axes, {1.0f, 10.0f}, {{3, 1.0f}}},
    {"two axes, between on both",
     two_axes,
     {0.5f, 15.0f},
     {{2, 0.25f}, {3, 0.25f}, {4, 0.25f}, {5, 0.25f}}},
    {"two axes, between on the second only", two_axes, {0.0f, 5.0f}, {{0, 0.5f}, {2, 0.5f}}},
    {"three axes, centre of the cube",
     three_axes,
     {0.5f, 0.5f, 0.5f},
     {{0, 0.125f},
      {1, 0.125f},
      {2, 0.125f},
      {3, 0.125f},
      {4, 0.125f},
      {5, 0.125f},
      {6, 0.125f},
      {7, 0.125f}}},
    {"three axes, a corner", three_axes, {1.0f, 0.0f, 1.0f}, {{5, 1.0f}}},
    {"three axes, on an edge", three_axes, {1.0f, 0.25f, 0.0f}, {{1, 0.75f}, {3, 0.25f}}},
};

TEST(KeyformWeights, BlendTheCornersOfTheCell) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto actual = weights(c.grid, c.values);
        // Checking the size first makes any extra form in the result fail, even one with a tiny
        // weight.
        ASSERT_EQ(actual.size(), c.expected.size());
        for (const auto& [form, weight] : c.expected) {
            ASSERT_TRUE(actual.contains(form)) << "form " << form;
            EXPECT_NEAR(actual.at(form), weight, 1e-6f) << "form " << form;
        }
    }
}

} // namespace
