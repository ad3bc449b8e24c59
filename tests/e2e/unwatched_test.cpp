// Drawing only while someone watches (--pause-unwatched): the render loop sleeps with nobody there,
// a viewer that comes gets a frame drawn for it, and the animation carries on from where it
// stopped.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <rapidjson/document.h>

#include "support/frame_decoding.hpp"
#include "support/http_get.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;

// The frames the render loop has published, from /health, which does not count as watching.
std::uint64_t frames_drawn(unsigned short port) {
    rapidjson::Document health;
    health.Parse(test::http_get("/health", port).c_str());
    EXPECT_TRUE(health.IsObject() && health.HasMember("frames"));
    return health.IsObject() && health.HasMember("frames") ? health["frames"].GetUint64() : 0;
}

// The number of frames drawn once the model is loaded (/model.json answers; on a slow, sanitized
// build that takes seconds, with no frame drawn meanwhile either) and the count has stood still
// for a while: drawing has paused.
std::uint64_t frames_once_paused(unsigned short port) {
    unsigned status = 0;
    for (int tries = 0; tries < 300; ++tries) {
        (void)test::http_get("/model.json", port, &status);
        if (status == 200)
            break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200u) << "the model never loaded";
    std::uint64_t frames = frames_drawn(port);
    for (int tries = 0; tries < 50; ++tries) {
        std::this_thread::sleep_for(300ms);
        const std::uint64_t now = frames_drawn(port);
        if (now == frames)
            return frames;
        frames = now;
    }
    ADD_FAILURE() << "drawing never paused";
    return frames;
}

cv::Mat frame_jpg(unsigned short port) {
    unsigned status = 0;
    const std::string jpeg = test::http_get("/frame.jpg", port, &status);
    EXPECT_EQ(status, 200u);
    return cv::imdecode(
        cv::Mat(1, static_cast<int>(jpeg.size()), CV_8U, const_cast<char*>(jpeg.data())),
        cv::IMREAD_COLOR);
}

class Unwatched : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(server_.port(), 0); }

    test::ServerProcess server_{KELVARO_BINARY, {.arguments = {"--pause-unwatched"}}};
};

TEST_F(Unwatched, NothingIsDrawnUntilAClientComesAndItsFirstFrameIsDrawnForIt) {
    const std::uint64_t before = frames_once_paused(server_.port());
    EXPECT_EQ(before, 0u) << "nobody has watched yet";
    for (int visit = 0; visit < 2; ++visit) {
        const std::uint64_t idle = frames_once_paused(server_.port());
        test::WsClient client(server_.port());
        const std::string first = client.read(5s);
        // Published before the first frame was sent, and drawn after the client came: the
        // render loop had drawn nothing since `idle`.
        EXPECT_GT(frames_drawn(server_.port()), idle);
        const std::string_view prefix = R"({"type": "frame", "data": ")";
        ASSERT_TRUE(first.starts_with(prefix)) << first.substr(0, 80);
        EXPECT_FALSE(test::decode_frame(std::string_view(first).substr(
                                            prefix.size(), first.size() - prefix.size() - 2))
                         .empty());
        for (int i = 0; i < 10; ++i)
            (void)client.read(5s); // frames keep coming while it watches
    }
}

TEST_F(Unwatched, FrameJpgIsDrawnForTheRequest) {
    for (int request = 0; request < 2; ++request) {
        const std::uint64_t idle = frames_once_paused(server_.port());
        const cv::Mat frame = frame_jpg(server_.port());
        EXPECT_EQ(frame.cols, 512);
        EXPECT_GT(frames_drawn(server_.port()), idle);
    }
}

// However long the pauses, the animation goes on from the frame it stopped at: across five pauses
// it moves about as far as ten frames' steps, far less than in the same time with drawing on.
// (Each pause counted as the quarter second a stall counts for would take it as far.)
TEST_F(Unwatched, TheAnimationCarriesOnFromWhereItStopped) {
    const cv::Rect body(96, 150, 320, 362); // head, hair and shoulders: they sway and breathe
    const auto difference_across = [&](int frames_between) {
        const cv::Mat first = frame_jpg(server_.port());
        for (int i = 0; i < frames_between; ++i) {
            std::this_thread::sleep_for(400ms);
            (void)frame_jpg(server_.port());
        }
        std::this_thread::sleep_for(400ms);
        return test::region_difference(first, frame_jpg(server_.port()), body);
    };
    const double across_pauses = difference_across(4);
    test::WsClient watcher(server_.port());
    const double while_drawing = difference_across(4);
    std::printf("difference across five pauses %.3f, across the same time drawing %.3f\n",
                across_pauses, while_drawing);
    EXPECT_LT(across_pauses, 0.4 * while_drawing);
}

} // namespace
