#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "publish/latest_frame.hpp"

namespace kelvaro {
namespace {

using namespace std::chrono_literals;

cv::Mat frame_of(unsigned char value) {
    return {16, 16, CV_8UC3, cv::Scalar::all(value)};
}

// An encoder that falls behind gets the newest frame, never one it has already had.
TEST(LatestFrame, TakesOnlyTheNewestFrameOnce) {
    LatestFrame slot;
    const auto start = std::chrono::steady_clock::now();
    slot.offer(frame_of(1), start);
    slot.offer(frame_of(2), start + 33ms);

    cv::Mat taken;
    FrameTime drawn_at;
    ASSERT_TRUE(slot.take(taken, drawn_at, 0ms));
    EXPECT_EQ(taken.at<cv::Vec3b>(0, 0)[0], 2);
    EXPECT_EQ(drawn_at, start + 33ms);
    EXPECT_FALSE(slot.take(taken, drawn_at, 10ms)) << "the same frame again";

    // The buffer given back is written over by the next offer, not shared with the taker's.
    slot.offer(frame_of(3), start + 66ms);
    EXPECT_EQ(taken.at<cv::Vec3b>(0, 0)[0], 2);
    ASSERT_TRUE(slot.take(taken, drawn_at, 0ms));
    EXPECT_EQ(taken.at<cv::Vec3b>(0, 0)[0], 3);
}

// Closing wakes an encoder waiting for a frame, or for its next attempt, at once: a publisher's end
// never waits out a timeout or a back-off.
TEST(LatestFrame, ClosingWakesWaitersAndRefusesFrames) {
    LatestFrame slot;
    auto waiting_for_frame = std::async(std::launch::async, [&slot] {
        cv::Mat taken;
        FrameTime drawn_at;
        return slot.take(taken, drawn_at, 60s);
    });
    auto backing_off = std::async(std::launch::async, [&slot] { return slot.closed_within(60s); });
    std::this_thread::sleep_for(50ms);
    slot.close();
    ASSERT_EQ(waiting_for_frame.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(backing_off.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting_for_frame.get());
    EXPECT_TRUE(backing_off.get());

    slot.offer(frame_of(1), std::chrono::steady_clock::now());
    cv::Mat taken;
    FrameTime drawn_at;
    EXPECT_FALSE(slot.take(taken, drawn_at, 0ms));
}

} // namespace
} // namespace kelvaro
