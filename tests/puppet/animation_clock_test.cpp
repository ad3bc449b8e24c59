#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "puppet/animation_clock.hpp"

namespace {

using namespace std::chrono_literals;
using puppet::AnimationClock;

struct Step {
    std::chrono::milliseconds at; // since the clock began
    bool paused_before;           // drawing paused after the step before this one
    double seconds;               // the animation's step expected
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

class AnimationClockSteps : public ::testing::TestWithParam<Case> {};

TEST_P(AnimationClockSteps, AdvanceAsExpected) {
    AnimationClock clock;
    const auto start = AnimationClock::Clock::time_point{} + 1h;
    for (const Step& step : GetParam().steps) {
        if (step.paused_before)
            clock.pause();
        EXPECT_DOUBLE_EQ(clock.step(start + step.at), step.seconds) << "at " << step.at.count();
    }
}

INSTANTIATE_TEST_SUITE_P(
    , AnimationClockSteps,
    ::testing::Values(
        Case{"RealTimeBetweenFrames",
             {{0ms, false, 0.0}, {40ms, false, 0.04}, {70ms, false, 0.03}}},
        Case{"AStallCountsAQuarterSecond", {{0ms, false, 0.0}, {5000ms, false, 0.25}}},
        // However long nobody watched, the animation goes on by one more step like the last,
        // then in real time.
        Case{"APauseCountsOneFrame",
             {{0ms, false, 0.0}, {40ms, false, 0.04}, {9000ms, true, 0.04}, {9020ms, false, 0.02}}},
        Case{"APauseBeforeTheFirstFrameIsNoStep", {{3000ms, true, 0.0}, {3040ms, false, 0.04}}}),
    [](const ::testing::TestParamInfo<Case>& row) { return row.param.name; });

} // namespace
