// What clients ask of the avatar, frame by frame: values held and eased back, the gaze taken over
// and handed back smoothly, and the mouth closed when the client that opened it goes.

#include "render/avatar_director.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

using Clock = AvatarDirector::Clock;

const ModelDescription model{
    .parameters = {{"ParamAngleX", -30, 30, 0},
                   {"ParamAngleY", -30, 30, 0},
                   {"ParamEyeBallX", -1, 1, 0},
                   {"ParamEyeBallY", -1, 1, 0},
                   {"ParamBodyAngleX", -10, 10, 0},
                   {"ParamCheek", 0, 1, 0}},
    .expressions = {},
    .motion_groups = {},
};
constexpr std::size_t angle_x = 0, eye_ball_y = 3, body_angle_x = 4, cheek = 5;

std::optional<ParameterValue> value_of(const std::vector<ParameterValue>& values,
                                       std::size_t parameter) {
    const auto found = std::ranges::find(values, parameter, &ParameterValue::parameter);
    return found == values.end() ? std::nullopt : std::optional(*found);
}

TEST(AvatarDirector, ASentValueHoldsThenEasesBackAndIsGone) {
    const Clock::time_point sent = Clock::now();
    DirectionCell::Requests requests;
    requests.parameters.push_back({{cheek, 0.8, 0.5}, sent});
    const struct {
        std::chrono::milliseconds age;
        double lowest_weight, highest_weight; // std::nullopt-like: -1 when no value at all
    } rows[] = {
        {0ms, 0.5, 0.5},      // as sent, with the client's weight
        {990ms, 0.5, 0.5},    // held while the client might still send it again
        {1250ms, 0.1, 0.4},   // easing back into the model's own animation
        {1490ms, 0.0, 0.01},  // nearly all the model's
        {1510ms, -1.0, -1.0}, // let go
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.age.count());
        AvatarDirector director(model);
        const auto value =
            value_of(director.frame_values({0.0, {}}, requests, sent + row.age).values, cheek);
        if (row.highest_weight < 0) {
            EXPECT_FALSE(value);
            continue;
        }
        ASSERT_TRUE(value);
        EXPECT_EQ(value->value, 0.8);
        EXPECT_GE(value->weight, row.lowest_weight);
        EXPECT_LE(value->weight, row.highest_weight);
    }
}

// The gaze turns head, eyes and body toward the point, takes over from the model's own motion
// gradually, follows a moving point without jumps, and hands back after a second of silence.
TEST(AvatarDirector, TheGazeTakesOverFollowsAndHandsBack) {
    AvatarDirector director(model);
    const Clock::time_point start = Clock::now();
    const auto frame = std::chrono::milliseconds(33);
    DirectionCell::Requests requests;
    requests.gaze = DirectionCell::Gaze{GazePoint{1.0, -0.5}, start};

    std::vector<ParameterValue> values = director.frame_values({0.0, {}}, requests, start).values;
    double weight = value_of(values, angle_x) ? value_of(values, angle_x)->weight : 0.0;
    EXPECT_LT(weight, 0.1) << "the face does not snap to the point";
    for (int i = 1; i <= 15; ++i) // half a second
        values = director.frame_values({0.0, {}}, requests, start + i * frame).values;
    ASSERT_TRUE(value_of(values, angle_x));
    EXPECT_EQ(value_of(values, angle_x)->weight, 1.0);
    EXPECT_EQ(value_of(values, angle_x)->value, 30.0);     // all the way right
    EXPECT_EQ(value_of(values, eye_ball_y)->value, -0.5);  // eyes halfway down
    EXPECT_EQ(value_of(values, body_angle_x)->value, 5.0); // the body a little

    // A point that jumps across is followed over a few frames.
    Clock::time_point now = start + 15 * frame;
    requests.gaze = DirectionCell::Gaze{GazePoint{-1.0, -0.5}, now};
    double previous = 30.0;
    for (int i = 1; i <= 20; ++i) {
        const double angle =
            value_of(director.frame_values({0.0, {}}, requests, now + i * frame).values, angle_x)
                ->value;
        EXPECT_LT(std::abs(angle - previous), 20.0) << "frame " << i;
        previous = angle;
    }
    EXPECT_LT(previous, -25.0);

    // Silence: held for a second, then handed back within the next second.
    now += 20 * frame;
    values = director.frame_values({0.0, {}}, requests, requests.gaze->sent_at + 900ms).values;
    EXPECT_EQ(value_of(values, angle_x)->weight, 1.0);
    for (auto t = 1000ms; t <= 2000ms; t += frame)
        values = director.frame_values({0.0, {}}, requests, requests.gaze->sent_at + t).values;
    EXPECT_FALSE(value_of(values, angle_x));
}

TEST(AvatarDirector, ASentValueWinsOverTheGaze) {
    AvatarDirector director(model);
    const Clock::time_point now = Clock::now();
    DirectionCell::Requests requests;
    requests.gaze = DirectionCell::Gaze{GazePoint{1.0, 0.0}, now};
    requests.parameters.push_back({{angle_x, -12.0, 1.0}, now});
    for (int i = 0; i < 20; ++i) {
        const auto values = director.frame_values({0.0, {}}, requests, now + i * 33ms).values;
        EXPECT_EQ(std::ranges::count(values, angle_x, &ParameterValue::parameter), 1);
        EXPECT_EQ(value_of(values, angle_x)->value, -12.0);
    }
}

TEST(AvatarDirector, TheGazeMovesOnlyWhatTheModelHas) {
    const ModelDescription plain{
        .parameters = {{"ParamCheek", 0, 1, 0}}, .expressions = {}, .motion_groups = {}};
    AvatarDirector director(plain);
    DirectionCell::Requests requests;
    const Clock::time_point now = Clock::now();
    requests.gaze = DirectionCell::Gaze{GazePoint{1.0, 1.0}, now};
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(director.frame_values({0.0, {}}, requests, now + i * 33ms).values.empty());
}

// The mouth follows the level through its envelope, and a value sent for it wins while it holds.
TEST(AvatarDirector, TheMouthFollowsTheLevelUnlessAValueIsSentForIt) {
    const ModelDescription with_mouth{
        .parameters = {{"ParamMouthOpenY", 0, 1, 0}}, .expressions = {}, .motion_groups = {}};
    AvatarDirector director(with_mouth);
    const Clock::time_point now = Clock::now();
    DirectionCell::Requests requests;
    EXPECT_EQ(value_of(director.frame_values({1.0, {}}, requests, now).values, 0)->value, 1.0);
    EXPECT_NEAR(value_of(director.frame_values({0.0, {}}, requests, now + 50ms).values, 0)->value,
                0.5, 1e-9);
    requests.parameters.push_back({{0, 0.25, 1.0}, now});
    const auto values = director.frame_values({1.0, {}}, requests, now + 100ms).values;
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].value, 0.25);
}

TEST(DirectionCell, KeepsTheLastOfEachAndTakesOneOffRequestsOnce) {
    DirectionCell cell;
    const Clock::time_point now = Clock::now();
    const ParameterValue first[] = {{cheek, 0.2, 1.0}, {angle_x, 5.0, 1.0}};
    const ParameterValue second[] = {{cheek, 0.9, 1.0}};
    cell.set_parameters(first, now - 3s);
    cell.set_parameters(second, now);
    cell.set_expression("Smile");
    cell.set_expression(std::nullopt);
    cell.start_motion({"Idle", 1});

    const DirectionCell::Requests taken = cell.take(now, 2s);
    ASSERT_EQ(taken.parameters.size(), 1u); // angle_x was sent too long ago
    EXPECT_EQ(taken.parameters[0].setting.value, 0.9);
    ASSERT_TRUE(taken.expression);
    EXPECT_FALSE(*taken.expression); // the later request, for no expression
    ASSERT_TRUE(taken.motion);
    EXPECT_EQ(taken.motion->index, 1u);

    const DirectionCell::Requests again = cell.take(now, 2s);
    EXPECT_EQ(again.parameters.size(), 1u);
    EXPECT_FALSE(again.expression);
    EXPECT_FALSE(again.motion);
}

TEST(MouthCell, ClosesWhenTheClientThatSetItLastGoes) {
    MouthCell mouth;
    mouth.set({0.7, Vowel::o}, 1);
    mouth.set({0.4, Vowel::e}, 2);
    mouth.release(1); // not the one whose level stands
    EXPECT_EQ(mouth.level().level, 0.4);
    EXPECT_EQ(mouth.level().vowel, Vowel::e);
    mouth.release(2);
    EXPECT_EQ(mouth.level().level, 0.0);
    EXPECT_EQ(mouth.level().vowel, std::nullopt);
    mouth.set({0.6, {}}, 0); // set by nobody in particular: no client's going closes it
    mouth.release(0);
    EXPECT_EQ(mouth.level().level, 0.6);
}

} // namespace
} // namespace kelvaro
