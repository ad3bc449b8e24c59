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
    model.parameters.push_back({"ParamAngleY", -30.0f, 0.0f, 30.0f});
    model.parameters.push_back({"ParamAngleZ", -30.0f, 0.0f, 30.0f});
    model.parameters.push_back({"ParamBodyAngleX", -10.0f, 0.0f, 10.0f});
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

// Two minutes of breath and sway at 30 frames a second, parameter by parameter.
std::vector<std::vector<double>> breathe(const puppet::ModelData& model, int frames) {
    puppet::Breath breath(model);
    puppet::ModelFrame frame;
    std::vector<std::vector<double>> traces(model.parameters.size());
    for (int step = 0; step < frames; ++step) {
        frame.reset(model);
        breath.update(1.0 / 30, frame);
        for (std::size_t p = 0; p < traces.size(); ++p)
            traces[p].push_back(frame.parameters[p] - model.parameters[p].default_value);
    }
    return traces;
}

TEST(Breath, BreathesCalmlyEveryFourSecondsOrSo) {
    const puppet::ModelData model = eyes_and_breath();
    const std::vector<double> breath = breathe(model, 30 * 120)[2];
    EXPECT_LT(*std::min_element(breath.begin(), breath.end()), 0.05);
    EXPECT_GT(*std::max_element(breath.begin(), breath.end()), 0.95);
    std::vector<std::size_t> rises; // frames where the breath crosses its middle going up
    for (std::size_t i = 1; i < breath.size(); ++i)
        if (breath[i - 1] < 0.5 && breath[i] >= 0.5)
            rises.push_back(i);
    ASSERT_GE(rises.size(), 2u);
    for (std::size_t i = 1; i < rises.size(); ++i) {
        EXPECT_GE(rises[i] - rises[i - 1], 3.5 * 30) << "breath " << i;
        EXPECT_LE(rises[i] - rises[i - 1], 4.5 * 30) << "breath " << i;
    }
}

// The sway moves each parameter visibly but slightly, and no stretch of it comes back within a
// minute: a single sine, or sines with a short common beat, would.
TEST(Breath, SwaysSlightlyAndNeverRepeats) {
    const puppet::ModelData model = eyes_and_breath();
    const std::vector<std::vector<double>> traces = breathe(model, 30 * 120);
    const struct {
        std::size_t parameter;
        double least, most; // the widest the sway reaches either way
    } cases[] = {{3, 1.5, 5.0}, {4, 1.0, 4.0}, {5, 1.2, 4.0}, {6, 0.8, 2.5}};
    for (const auto& c : cases) {
        const std::vector<double>& sway = traces[c.parameter];
        SCOPED_TRACE(model.parameters[c.parameter].id);
        double widest = 0, fastest = 0;
        for (std::size_t i = 0; i < sway.size(); ++i) {
            widest = std::max(widest, std::abs(sway[i]));
            if (i > 0)
                fastest = std::max(fastest, std::abs(sway[i] - sway[i - 1]) * 30);
        }
        EXPECT_GT(widest, c.least);
        EXPECT_LT(widest, c.most);
        EXPECT_LT(fastest, c.most) << "per second: a drift, not a jerk";
        // The smallest difference, over the next minute, between this minute and itself later.
        double closest = std::numeric_limits<double>::infinity();
        for (std::size_t lag = 30 * 5; lag <= 30 * 60; ++lag) {
            double apart = 0;
            for (std::size_t i = 0; i < 30 * 60; ++i)
                apart = std::max(apart, std::abs(sway[i + lag] - sway[i]));
            closest = std::min(closest, apart);
        }
        EXPECT_GT(closest, 0.3 * c.least);
    }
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
