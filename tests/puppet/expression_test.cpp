/*
 * Tests three parts of the expression layer. Expression::apply blends parameter values into a
 * ModelFrame by add, multiply or overwrite at a given weight. load_expression reads fade times and
 * parameters from a file, and its errors name the file and the JSON path. ExpressionPlayer fades
 * expressions in and out along a cosine ease over successive update calls, and crossfades when
 * another is started. The player tests compute expected values from the defaults of
 * `two_parameter_model`, because `updated` rebuilds the frame from them on each call.
 */
#include "puppet/expression.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "data/rigs/rig_files.hpp"

namespace {

using puppet::Expression;
using puppet::ExpressionBlend;
using puppet::ExpressionPlayer;
using puppet::ModelFrame;

// ParamX (default 0.4) and ParamY (default 0), both 0..1.
puppet::ModelData two_parameter_model() {
    // Each entry is id, minimum, default, maximum.
    puppet::ModelData model{};
    model.parameters = {{"ParamX", 0.0f, 0.4f, 1.0f}, {"ParamY", 0.0f, 0.0f, 1.0f}};
    return model;
}

const puppet::ModelData model = two_parameter_model();

std::shared_ptr<const Expression> expression(double fade_in, double fade_out,
                                             std::vector<puppet::ExpressionParameter> parameters) {
    // The player takes shared pointers, and the tests compare `current()` against `.get()` of
    // these.
    return std::make_shared<const Expression>(Expression{fade_in, fade_out, std::move(parameters)});
}

// The frame after one update of the player, starting from the model's defaults.
ModelFrame updated(ExpressionPlayer& player, double dt) {
    // A fresh frame on each call keeps values from piling up between updates. Only the player's
    // own fade state carries over.
    ModelFrame frame;
    frame.reset(model);
    player.update(dt, frame);
    return frame;
}

// Rises from 0 to 1 over x in 0..1. eased(0.25) is about 0.146, and eased(0.5) is 0.5.
double eased(double x) {
    return 0.5 - 0.5 * std::cos(std::numbers::pi * x);
}

// Traced from 0.2: add gives 0.2 + 0.5 × 0.5 = 0.45. Multiply scales by 1 + (2 − 1) × weight, so
// 0.2 × 1.5 = 0.3, and multiplying by 0 at weight 0.5 gives 0.2 × 0.5 = 0.1. Overwrite moves
// toward 0.8 by the weight: 0.2 + 0.6 × 0.5 = 0.5.
TEST(ExpressionBlend, AppliesEachBlendAtItsWeight) {
    struct Case {
        const char* name;
        ExpressionBlend blend;
        double value;
        double weight;
        double expected; // from ParamX = 0.2
    };
    const Case cases[] = {
        {"add at 0", ExpressionBlend::add, 0.5, 0.0, 0.2},
        {"add at 0.5", ExpressionBlend::add, 0.5, 0.5, 0.45},
        {"add at 1", ExpressionBlend::add, 0.5, 1.0, 0.7},
        {"add a negative offset", ExpressionBlend::add, -0.5, 1.0, -0.3},
        {"multiply at 0", ExpressionBlend::multiply, 2.0, 0.0, 0.2},
        {"multiply at 0.5", ExpressionBlend::multiply, 2.0, 0.5, 0.3},
        {"multiply at 1", ExpressionBlend::multiply, 2.0, 1.0, 0.4},
        {"multiply by 0 at 0.5", ExpressionBlend::multiply, 0.0, 0.5, 0.1},
        {"overwrite at 0", ExpressionBlend::overwrite, 0.8, 0.0, 0.2},
        {"overwrite at 0.5", ExpressionBlend::overwrite, 0.8, 0.5, 0.5},
        {"overwrite at 1", ExpressionBlend::overwrite, 0.8, 1.0, 0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFrame frame;
        frame.reset(model);
        frame.parameters[0] = 0.2;
        // Fade times, then entries of parameter index, blend and value. Index 0 is ParamX.
        Expression{1.0, 1.0, {{0, c.blend, c.value}}}.apply(frame, c.weight);
        EXPECT_NEAR(frame.parameters[0], c.expected, 1e-12);
        EXPECT_EQ(frame.parameters[1], 0.0); // untouched
    }
}

// Entries whose ids the model lacks are dropped. So indices here count loaded entries, not
// positions in the file; the broken-entry case below shows that such entries are still checked.
TEST(ExpressionLoading, ReadsFadesAndParametersAndSkipsIdsTheModelLacks) {
    const Expression smile = puppet::load_expression(test::rig_path("smile.exp3.json"), model);
    EXPECT_DOUBLE_EQ(smile.fade_in_time, 0.5);
    EXPECT_DOUBLE_EQ(smile.fade_out_time, 0.25); // both exact in float
    ASSERT_EQ(smile.parameters.size(), 3u);
    EXPECT_EQ(smile.parameters[0].parameter, 0u);
    EXPECT_EQ(smile.parameters[0].blend, ExpressionBlend::add); // no Blend
    EXPECT_DOUBLE_EQ(smile.parameters[0].value, 0.5);
    EXPECT_EQ(smile.parameters[1].parameter, 1u);
    EXPECT_EQ(smile.parameters[1].blend, ExpressionBlend::multiply);
    EXPECT_EQ(smile.parameters[2].blend, ExpressionBlend::overwrite);

    // File order: ParamX += 0.5, ParamY *= 2, then ParamX overwritten with 0.25.
    ModelFrame frame;
    frame.reset(model);
    frame.parameters[1] = 0.3;
    // ParamX starts at its default 0.4, becomes 0.9 after the add, and is then overwritten with
    // 0.25. ParamY goes from 0.3 to 0.6.
    smile.apply(frame, 1.0);
    EXPECT_DOUBLE_EQ(frame.parameters[0], 0.25);
    EXPECT_DOUBLE_EQ(frame.parameters[1], 0.6);
}

TEST(ExpressionLoading, FadesDefaultToOneSecond) {
    std::optional<Expression> loaded;
    // load_error writes the text to a file under that name, runs the loader on it and returns the
    // error text. That text must be empty here.
    const std::string error =
        test::load_error("plain.exp3.json", R"({"Parameters": []})",
                         [&](const auto& path) { loaded = puppet::load_expression(path, model); });
    ASSERT_EQ(error, "");
    EXPECT_DOUBLE_EQ(loaded->fade_in_time, 1.0);
    EXPECT_DOUBLE_EQ(loaded->fade_out_time, 1.0);
}

// Every case must report a message containing the file name and the JSON path. In "not JSON" the
// input is 15 characters, so column 16 is just past its end.
TEST(ExpressionLoading, BrokenFilesNameTheFileAndThePath) {
    const std::string good = test::rig_text("smile.exp3.json");
    struct Case {
        const char* name;
        std::string text;
        std::string expected; // a part of the error message
    };
    const Case cases[] = {
        {"not JSON", "{\"Parameters\": ", "smile.exp3.json:1:16: not valid JSON: "},
        {"not an object", "[]", "smile.exp3.json: /: expected an object"},
        {"no parameters", test::replaced(good, "\"Parameters\"", "\"Params\""),
         "smile.exp3.json: /Parameters: missing"},
        {"parameters not an array", R"({"Parameters": {"Id": "ParamX", "Value": 1}})",
         "smile.exp3.json: /Parameters: expected an array, found an object"},
        {"value a string", test::replaced(good, "\"Value\": 2", "\"Value\": \"2\""),
         "smile.exp3.json: /Parameters/1/Value: expected a number, found a string"},
        {"unknown blend", test::replaced(good, "\"Multiply\"", "\"Screen\""),
         "/Parameters/1/Blend: expected \"Add\", \"Multiply\" or \"Overwrite\", found \"Screen\""},
        {"no id", test::replaced(good, "\"Id\": \"ParamY\"", "\"Name\": \"ParamY\""),
         "/Parameters/1/Id: missing"},
        {"broken entry for a parameter the model lacks",
         test::replaced(good, "\"Value\": 1, \"Blend\"", "\"Value\": null, \"Blend\""),
         "/Parameters/2/Value: expected a number, found null"},
        {"negative fade-in", test::replaced(good, "\"FadeInTime\": 0.5", "\"FadeInTime\": -1"),
         "smile.exp3.json: /FadeInTime: expected a number of seconds at or above 0"},
        {"fade-out a string",
         test::replaced(good, "\"FadeOutTime\": 0.25", "\"FadeOutTime\": \"soon\""),
         "smile.exp3.json: /FadeOutTime: expected a number, found a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the error matters here, so the result is discarded.
        const std::string error = test::load_error("smile.exp3.json", c.text, [](const auto& path) {
            (void)puppet::load_expression(path, model);
        });
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

// Fade-in time adds up: 0.25 s, then 0.5 s (halfway, 0.5 × 0.5 = 0.25), then 1 s, which is full.
// After the stop, 0.1 s of a 0.5 s fade-out is 0.2 of the way out. At 0.25 s it is halfway, and at
// 0.5 s it is done, which clears `current()`.
TEST(ExpressionPlayer, FadesInAndOutAlongASineCurve) {
    // Adds 0.5 to ParamY (default 0) with a 1 s fade in and a 0.5 s fade out.
    const auto raise = expression(1.0, 0.5, {{1, ExpressionBlend::add, 0.5}});
    struct Step {
        const char* name;
        bool stop_first;
        double dt;
        double expected_y;
    };
    const Step timeline[] = {
        {"started, no time yet", false, 0.0, 0.0},
        {"a quarter in", false, 0.25, 0.5 * eased(0.25)},
        {"halfway", false, 0.25, 0.25},
        {"fully in", false, 0.5, 0.5},
        {"stays", false, 3.0, 0.5},
        {"stopped, a fifth out", true, 0.1, 0.5 * (1.0 - eased(0.2))},
        {"halfway out", false, 0.15, 0.25},
        {"fully out", false, 0.25, 0.0},
    };
    ExpressionPlayer player;
    player.start(raise);
    for (const Step& step : timeline) {
        SCOPED_TRACE(step.name);
        if (step.stop_first)
            player.start(nullptr);
        EXPECT_NEAR(updated(player, step.dt).parameters[1], step.expected_y, 1e-9);
    }
    EXPECT_EQ(player.current(), nullptr);
}

TEST(ExpressionPlayer, SwitchingCrossfadesWithoutJumps) {
    const auto a = expression(
        0.5, 0.5, {{0, ExpressionBlend::overwrite, 1.0}, {1, ExpressionBlend::add, 0.5}});
    const auto b = expression(0.6, 0.8, {{0, ExpressionBlend::overwrite, 0.0}});
    const auto c =
        expression(1.0, 0.5, {{0, ExpressionBlend::multiply, 0.5}, {1, ExpressionBlend::add, 1.0}});
    using Switch = std::pair<double, std::shared_ptr<const Expression>>; // at seconds, to
    struct Case {
        const char* name;
        std::vector<Switch> switches;
    };
    const Case cases[] = {
        {"after the first is fully in", {{0.0, a}, {1.0, b}}},
        {"before the first is fully in", {{0.0, a}, {0.2, b}}},
        {"three in quick succession", {{0.0, a}, {0.1, b}, {0.25, c}}},
        {"back to the one fading out", {{0.0, a}, {1.0, b}, {1.2, a}}},
        {"to no expression", {{0.0, c}, {1.5, nullptr}}},
    };
    // 480 frames at 1/120 s cover 4 s, long enough for every fade to finish.
    constexpr double dt = 1.0 / 120.0;
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        ExpressionPlayer player;
        ModelFrame previous;
        previous.reset(model);
        double largest_change = 0.0;
        std::size_t next = 0;
        for (int frame = 0; frame < 4 * 120; ++frame) {
            // A switch fires on the first frame whose time reaches it. The 1e-9 slack keeps
            // rounding in frame × dt from pushing a switch one frame late.
            while (next < test_case.switches.size() &&
                   test_case.switches[next].first <= frame * dt + 1e-9)
                player.start(test_case.switches[next++].second);
            const ModelFrame now = updated(player, dt);
            for (std::size_t p = 0; p < 2; ++p)
                largest_change =
                    std::max(largest_change, std::abs(now.parameters[p] - previous.parameters[p]));
            previous = now;
        }
        // A weight that jumped (a fade restarting, an expression dropped early) moves a value
        // by a tenth or more in one frame; eased fades of 0.5 s and more stay well below.
        EXPECT_LT(largest_change, 0.06);

        // In the end only the last expression shows, fully.
        const auto& last = test_case.switches.back().second;
        // The last expression applied at full weight to the defaults is the state expected after 4
        // s.
        ModelFrame expected;
        expected.reset(model);
        if (last)
            last->apply(expected, 1.0);
        EXPECT_EQ(player.current(), last.get());
        EXPECT_NEAR(previous.parameters[0], expected.parameters[0], 1e-12);
        EXPECT_NEAR(previous.parameters[1], expected.parameters[1], 1e-12);
    }
}

// After 2 s the expression is fully in. Starting it again must not restart its fade, so 0.1 s
// later ParamY is still 1.
TEST(ExpressionPlayer, StartingTheShownExpressionAgainKeepsIt) {
    const auto raise = expression(1.0, 1.0, {{1, ExpressionBlend::add, 1.0}});
    ExpressionPlayer player;
    player.start(raise);
    (void)updated(player, 2.0);
    player.start(raise);
    EXPECT_DOUBLE_EQ(updated(player, 0.1).parameters[1], 1.0);
    EXPECT_EQ(player.current(), raise.get());
}

// With no fade time, the new expression shows in full even on an update of 0 s.
TEST(ExpressionPlayer, ZeroFadeTimesSwitchAtOnce) {
    const auto up = expression(0.0, 0.0, {{1, ExpressionBlend::overwrite, 1.0}});
    const auto down = expression(0.0, 0.0, {{1, ExpressionBlend::overwrite, 0.25}});
    ExpressionPlayer player;
    player.start(up);
    EXPECT_DOUBLE_EQ(updated(player, 0.0).parameters[1], 1.0);
    player.start(down);
    EXPECT_DOUBLE_EQ(updated(player, 0.0).parameters[1], 0.25);
}

// After 0.5 s of a 1 s fade, ParamY is 1 × eased(0.5) = 0.5. NaN, infinity and negative steps must
// each leave it there.
TEST(ExpressionPlayer, BadTimeStepsCountAsNone) {
    const auto raise = expression(1.0, 1.0, {{1, ExpressionBlend::add, 1.0}});
    ExpressionPlayer player;
    player.start(raise);
    (void)updated(player, 0.5);
    for (const double dt : {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), -1.0}) {
        SCOPED_TRACE(dt);
        EXPECT_DOUBLE_EQ(updated(player, dt).parameters[1], 0.5);
    }
}

} // namespace
