#include "puppet/ambient.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

puppet::ModelData eyes_and_breath() {
    puppet::ModelData model{};
    for (const char* id : {"ParamEyeLOpen", "ParamEyeROpen"})
        model.parameters.push_back({id, 0.0f, 1.0f, 1.0f});
    model.parameters.push_back({"ParamBreath", 0.0f, 0.0f, 1.0f});
    model.parameters.push_back({"ParamAngleX", -30.0f, 0.0f, 30.0f});
    model.groups["EyeBlink"] = {"ParamEyeLOpen", "ParamEyeROpen"};
    return model;
}

TEST(EyeBlink, BlinksNowAndThenAndOpensAgain) {
    const puppet::ModelData model = eyes_and_breath();
    puppet::EyeBlink blink(model, 7);
    puppet::ModelFrame frame;
    int blinks = 0;
    bool was_closed = false;
    double lowest = 1.0;
    for (int step = 0; step < 30 * 60; ++step) { // a minute at 30 frames a second
        frame.reset(model);
        blink.update(1.0 / 30, frame);
        const double left = frame.parameters[0];
        EXPECT_EQ(left, frame.parameters[1]); // both eyes together
        lowest = std::min(lowest, left);
        const bool closed = left < 0.5;
        blinks += closed && !was_closed;
        was_closed = closed;
    }
    EXPECT_EQ(lowest, 0.0); // the lids close fully
    EXPECT_GE(blinks, 8);   // natural rates are roughly 10 to 20 a minute
    EXPECT_LE(blinks, 30);
    frame.reset(model);
    blink.update(0.0, frame);
    EXPECT_GE(frame.parameters[0], 0.0);
    EXPECT_LE(frame.parameters[0], 1.0);
}

// Over a minute at 30 frames a second: each dart lands within two frames, then the eyes rest
// half a second to three seconds, and they wander but never far.
TEST(EyeDarts, JumpQuicklyThenRest) {
    puppet::ModelData model{};
    model.parameters = {{"ParamEyeBallX", -1.0f, 0.0f, 1.0f}, {"ParamEyeBallY", -1.0f, 0.0f, 1.0f}};
    puppet::EyeDarts darts(model, 11);
    puppet::ModelFrame frame;
    std::vector<double> rests; // seconds between the ends of two darts
    double still_for = 0, moving_for = 0, widest = 0;
    double last_x = 0, last_y = 0;
    for (int step = 0; step < 30 * 60; ++step) {
        frame.reset(model);
        darts.update(1.0 / 30, frame);
        const double x = frame.parameters[0], y = frame.parameters[1];
        const bool moving = std::hypot(x - last_x, y - last_y) > 1e-9;
        if (moving) {
            if (moving_for == 0 && !rests.empty())
                rests.back() += still_for;
            moving_for += 1.0 / 30;
            still_for = 0;
        } else {
            if (moving_for > 0) {
                EXPECT_LE(moving_for, 2.5 / 30) << "a dart took longer than two frames";
                rests.push_back(0);
            }
            moving_for = 0;
            still_for += 1.0 / 30;
        }
        widest = std::max({widest, std::abs(x), std::abs(y)});
        last_x = x;
        last_y = y;
    }
    rests.pop_back(); // the last one was cut off by the end of the minute
    EXPECT_GE(rests.size(), 20u);
    EXPECT_LE(rests.size(), 110u);
    for (const double rest : rests) {
        EXPECT_GE(rest, puppet::EyeDarts::shortest_rest - 0.05);
        EXPECT_LE(rest, puppet::EyeDarts::longest_rest + 0.05);
    }
    EXPECT_GT(widest, 0.2);
    EXPECT_LE(widest, 0.4);
}

TEST(Breath, SwaysGentlyAroundTheModelsValues) {
    const puppet::ModelData model = eyes_and_breath();
    puppet::Breath breath(model);
    puppet::ModelFrame frame;
    double breath_low = 1, breath_high = 0, sway = 0;
    for (int step = 0; step < 30 * 20; ++step) {
        frame.reset(model);
        breath.update(1.0 / 30, frame);
        breath_low = std::min(breath_low, frame.parameters[2]);
        breath_high = std::max(breath_high, frame.parameters[2]);
        sway = std::max(sway, std::abs(frame.parameters[3]));
    }
    EXPECT_LT(breath_low, 0.1);
    EXPECT_GT(breath_high, 0.9);
    EXPECT_GT(sway, 0.5); // it moves
    EXPECT_LT(sway, 5.0); // but only slightly
}

} // namespace

// Levels at 30 a second in, openings out: opening at once, closing over a tenth of a second.
TEST(MouthEnvelope, OpensAtOnceAndClosesOverATenthOfASecond) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::vector<double> levels;
        std::vector<double> openings;
    } rows[] = {
        {"opens within the frame", {0, 1, 0.4}, {0, 1, 2.0 / 3}},
        {"closes over three frames", {1, 0, 0, 0, 0}, {1, 2.0 / 3, 1.0 / 3, 0, 0}},
        {"a dropped syllable does not shut it", {1, 0, 1}, {1, 2.0 / 3, 1}},
        {"follows a slow fall exactly", {0.8, 0.7, 0.6}, {0.8, 0.7, 0.6}},
        {"levels beyond the range", {5, -3, 0}, {1, 2.0 / 3, 1.0 / 3}},
        {"NaN closes", {1, nan, nan}, {1, 2.0 / 3, 1.0 / 3}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        puppet::MouthEnvelope mouth;
        for (std::size_t i = 0; i < row.levels.size(); ++i)
            EXPECT_NEAR(mouth.update(row.levels[i], 1.0 / 30), row.openings[i], 1e-9) << i;
    }
}
