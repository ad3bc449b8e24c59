// Directing the avatar through the built program: expressions and parameters show in the frames
// and let go again, /model.json describes the model that is drawn, and a client's mouth closes
// when the client goes.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "support/frame_decoding.hpp"
#include "support/http_get.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::filesystem::path sample_model =
    std::filesystem::path(KELVARO_BINARY).parent_path() / "resources/Resources/v3/Haru";

cv::Mat decode(const std::string& message) {
    const std::string_view prefix = R"({"type": "frame", "data": ")";
    EXPECT_TRUE(message.starts_with(prefix)) << message.substr(0, 80);
    return test::decode_frame(
        std::string_view(message).substr(prefix.size(), message.size() - prefix.size() - 2));
}

// Holds everything that moves the face on its own (head, body, eyes, brows, blinks, breath) still,
// by sending it as parameters a few times a second while frames are read, so that what a test
// changes is all that changes.
class StillFace {
  public:
    // Waits for the first frame: from then on the model is loaded, and takes parameters.
    explicit StillFace(unsigned short port) : client_(port) { (void)client_.read(); }

    // The last frame after `time` of frames, with the face held still throughout.
    cv::Mat frame_after(std::chrono::milliseconds time) {
        const auto until = Clock::now() + time;
        std::string message;
        do {
            if (Clock::now() - last_sent_ > 250ms) {
                client_.send_text(still);
                last_sent_ = Clock::now();
            }
            message = client_.read();
        } while (Clock::now() < until);
        return decode(message);
    }
    void send(const std::string& text) { client_.send_text(text); }

  private:
    static constexpr const char* still =
        R"({"type": "parameters", "values": {"ParamAngleX": 0, "ParamAngleY": 0, "ParamAngleZ": 0,
 "ParamBodyAngleX": 0, "ParamEyeBallX": 0, "ParamEyeBallY": 0, "ParamEyeLOpen": 1,
 "ParamEyeROpen": 1, "ParamBrowLY": 0, "ParamBrowRY": 0, "ParamBreath": 0}})";
    test::WsClient client_;
    Clock::time_point last_sent_{};
};

// Mean difference per channel value across the sample character's face.
double difference(const cv::Mat& a, const cv::Mat& b) {
    return test::region_difference(a, b, cv::Rect(140, 110, 232, 240));
}

class Direction : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(server_.port(), 0); }

    test::ServerProcess server_{KELVARO_BINARY};
};

TEST_F(Direction, AnExpressionAndAParameterShowAndLetGo) {
    StillFace face(server_.port());
    const cv::Mat neutral = face.frame_after(1500ms);
    const cv::Mat neutral_later = face.frame_after(300ms);
    const double stillness = difference(neutral, neutral_later);

    face.send(R"({"type": "expression", "name": "Smile"})");
    const cv::Mat smiling = face.frame_after(1000ms);
    face.send(R"({"type": "expression", "name": null})");
    const cv::Mat neutral_again = face.frame_after(1000ms);
    EXPECT_GT(difference(smiling, neutral), 4 * stillness + 0.5);
    EXPECT_LT(difference(neutral_again, neutral), 2 * stillness + 0.3);

    face.send(R"({"type": "parameters", "values": {"ParamEyeLSmile": 1, "ParamEyeRSmile": 1}})");
    const cv::Mat changed = face.frame_after(300ms);
    const cv::Mat still_changed = face.frame_after(500ms); // within the second a value holds
    const cv::Mat let_go = face.frame_after(2000ms);       // a second's hold, then eased back
    const double change = difference(changed, neutral);
    EXPECT_GT(change, 4 * stillness + 0.5);
    EXPECT_LT(difference(still_changed, changed), change / 4);
    EXPECT_LT(difference(let_go, neutral), change / 4);
}

TEST_F(Direction, RequestsTheModelLacksAreRejectedAndTheConnectionStays) {
    test::WsClient client(server_.port());
    (void)client.read();
    client.send_text(R"({"type": "parameter", "id": "ParamTail", "value": 1})");
    EXPECT_EQ(server_.stdout_line(5s), "Error processing message: unknown parameter \"ParamTail\"");
    client.send_text(R"({"type": "motion", "group": "Dance"})");
    EXPECT_EQ(server_.stdout_line(5s), "Error processing message: unknown motion group \"Dance\"");
    client.send_text(R"({"type": "motion", "group": "Idle", "index": 1})");
    client.send_text(R"({"type": "look_at", "x": -0.5, "y": 0.5})");
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(decode(client.read()).empty());
    EXPECT_FALSE(server_.stdout_line(300ms).has_value());
}

// The body of /model.json, once the render thread has loaded the model (503 before).
std::string model_json(unsigned short port) {
    unsigned status = 0;
    std::string body;
    const auto until = Clock::now() + 10s;
    do
        body = test::http_get("/model.json", port, &status);
    while (status == 503 && Clock::now() < until && (std::this_thread::sleep_for(50ms), true));
    EXPECT_EQ(status, 200u);
    return body;
}

// What /model.json lists is what the model's own files hold.
TEST_F(Direction, ModelJsonListsTheParametersExpressionsAndMotions) {
    const auto read_json = [](const std::string& text) {
        rapidjson::Document json;
        json.Parse(text.c_str(), text.size());
        EXPECT_FALSE(json.HasParseError()) << text.substr(0, 200);
        return json;
    };
    const auto read_file = [&](const std::filesystem::path& file) {
        std::ostringstream text;
        text << std::ifstream(file).rdbuf();
        return read_json(text.str());
    };
    const rapidjson::Document listed = read_json(model_json(server_.port()));
    ASSERT_TRUE(listed.IsObject());
    const rapidjson::Document mesh = read_file(sample_model / "Haru.mesh.json");
    const rapidjson::Document setting = read_file(sample_model / "Haru.model3.json");

    const auto& parameters = listed["parameters"];
    ASSERT_EQ(parameters.Size(), mesh["Parameters"].Size());
    for (rapidjson::SizeType i = 0; i < parameters.Size(); ++i) {
        const auto& in_file = mesh["Parameters"][i];
        EXPECT_EQ(parameters[i]["id"], in_file["Id"]);
        EXPECT_EQ(parameters[i]["minimum"].GetDouble(), in_file["Minimum"].GetDouble());
        EXPECT_EQ(parameters[i]["maximum"].GetDouble(), in_file["Maximum"].GetDouble());
        EXPECT_EQ(parameters[i]["default"].GetDouble(), in_file["Default"].GetDouble());
    }
    const auto& expressions = setting["FileReferences"]["Expressions"];
    ASSERT_EQ(listed["expressions"].Size(), expressions.Size());
    for (rapidjson::SizeType i = 0; i < expressions.Size(); ++i)
        EXPECT_EQ(listed["expressions"][i], expressions[i]["Name"]);
    const auto& groups = setting["FileReferences"]["Motions"];
    EXPECT_EQ(listed["motions"].MemberCount(), groups.MemberCount());
    for (const auto& group : groups.GetObject())
        EXPECT_EQ(listed["motions"][group.name].GetUint(), group.value.Size());
}

TEST(DirectionOptions, ModelJsonIsServedWithTheViewerOffToo) {
    test::ServerProcess server(KELVARO_BINARY, {.arguments = {"--no-viewer"}});
    EXPECT_NE(model_json(server.port()).find("\"ParamMouthOpenY\""), std::string::npos);
    unsigned status = 0;
    (void)test::http_get("/", server.port(), &status);
    EXPECT_EQ(status, 404u);
}

TEST_F(Direction, TheMouthClosesWhenTheClientThatOpenedItGoes) {
    test::WsClient watcher(server_.port());
    const auto mouth = [&] {
        const auto until = Clock::now() + 200ms;
        std::string message;
        do
            message = watcher.read();
        while (Clock::now() < until);
        return test::mouth_interior_pixels(decode(message));
    };
    {
        test::WsClient speaker(server_.port());
        speaker.send_text(R"({"type": "audio_level", "value": 1})");
        EXPECT_GT(mouth(), 200);
    }
    // The server learns of the close, then the mouth eases shut: a few frames, but seconds on a
    // sanitized build or a machine busy with other tests, where the same frame is sent again
    // until the next is drawn.
    int left_open = mouth();
    for (const auto until = Clock::now() + 20s; left_open >= 50 && Clock::now() < until;)
        left_open = mouth();
    EXPECT_LT(left_open, 50) << "closed once its client is gone";

    // A client that goes while another's level stands changes nothing.
    test::WsClient first(server_.port());
    test::WsClient second(server_.port());
    first.send_text(R"({"type": "audio_level", "value": 0})");
    (void)mouth();
    second.send_text(R"({"type": "audio_level", "value": 1})");
    EXPECT_GT(mouth(), 200);
    first.close();
    EXPECT_GT(mouth(), 200) << "still open: the level standing is the second client's";
}

} // namespace
