// The built program, started as it is shipped but on a free port, against real WebSocket clients.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "support/frame_decoding.hpp"
#include "support/http_get.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;

// The line the program prints first, naming the port it listens on.
std::string startup_line(unsigned short port) {
    return "Starting WebSocket server on ws://localhost:" + std::to_string(port);
}

// The frame text of a frame message, after checking the message's exact shape.
std::string frame_text(const std::string& message) {
    rapidjson::Document json;
    json.Parse(message.c_str(), message.size());
    EXPECT_FALSE(json.HasParseError()) << message.substr(0, 80);
    EXPECT_TRUE(json.IsObject() && json.MemberCount() == 2 && json["type"] == "frame" &&
                json["data"].IsString());
    const std::string prefix = R"({"type": "frame", "data": ")";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix);
    EXPECT_EQ(message.substr(message.size() - 2), "\"}");
    return json["data"].GetString();
}

// A frame drawn after this call once the mouth has had time to close: frames already in flight
// are skipped.
cv::Mat fresh_frame(test::WsClient& client) {
    // More than a render period and the tenth of a second the mouth takes to close.
    const auto until = std::chrono::steady_clock::now() + 300ms;
    std::string message = client.read();
    while (std::chrono::steady_clock::now() < until)
        message = client.read();
    return test::decode_frame(frame_text(message));
}

class Server : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(server_.port(), 0) << server_.startup_line().value_or("no start-up line");
        ASSERT_EQ(server_.startup_line(), startup_line(server_.port()));
    }

    test::ServerProcess server_{KELVARO_BINARY};
};

TEST_F(Server, StreamsUprightFramesOf512Squared) {
    test::WsClient client(server_.port());
    for (int i = 0; i < 3; ++i) {
        const cv::Mat frame = test::decode_frame(frame_text(client.read()));
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(frame.cols, 512);
        EXPECT_EQ(frame.rows, 512);
    }
}

TEST_F(Server, AudioLevelOpensTheMouth) {
    test::WsClient client(server_.port());
    const auto mouth_at = [&](const char* level) {
        client.send_text(std::string(R"({"type": "audio_level", "value": )") + level + "}");
        return test::mouth_interior_pixels(fresh_frame(client));
    };
    const int closed = mouth_at("0");
    const int open = mouth_at("1.0");
    const int closed_again = mouth_at("0");
    // Closed, a few pixels of the lip line can pass for the inside, more in some idle poses.
    EXPECT_GT(open, 200);
    EXPECT_LT(closed, open / 4);
    EXPECT_LT(closed_again, open / 4);
}

TEST_F(Server, BadMessageGetsAnErrorLineAndTheConnectionKeepsStreaming) {
    test::WsClient client(server_.port());
    (void)client.read();
    client.send_text("this is not JSON");
    const auto line = server_.stdout_line(5s);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->starts_with("Error processing message: ")) << *line;
    client.send_text(R"({"type": "Audio_level", "value": 1})"); // ignored without a word
    client.send_binary(R"({"type": "audio_level", "value": [1]})");
    EXPECT_TRUE(server_.stdout_line(5s)->starts_with("Error processing message: "));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(test::decode_frame(frame_text(client.read())).empty());
    EXPECT_FALSE(server_.stdout_line(200ms).has_value());
}

TEST_F(Server, ClientsAtAnyPathAreServedAndADisconnectLeavesTheOthersAlone) {
    test::WsClient root(server_.port(), "/");
    test::WsClient other(server_.port(), "/some/where?x=1");
    EXPECT_FALSE(frame_text(root.read()).empty());
    EXPECT_FALSE(frame_text(other.read()).empty());
    root.close();
    for (int i = 0; i < 30; ++i) // about a second of frames
        EXPECT_FALSE(frame_text(other.read()).empty());
    test::WsClient late(server_.port(), "/late");
    EXPECT_FALSE(frame_text(late.read()).empty());
}

TEST_F(Server, ClientsOfTheIpv6LoopbackAreServed) {
    boost::asio::io_context io;
    boost::beast::websocket::stream<boost::beast::tcp_stream> client(io);
    // The system picked the port for 127.0.0.1; the program listens on it for [::1] as well.
    boost::beast::get_lowest_layer(client).connect(
        {boost::asio::ip::make_address("::1"), server_.port()});
    client.handshake("[::1]:" + std::to_string(server_.port()), "/");
    boost::beast::flat_buffer buffer;
    boost::beast::get_lowest_layer(client).expires_after(10s);
    client.read(buffer);
    EXPECT_FALSE(frame_text(boost::beast::buffers_to_string(buffer.data())).empty());
}

TEST(ServerStartup, SignalsEndItAtOnceWithALine) {
    for (const auto& [signal_number, name] :
         {std::pair{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        test::ServerProcess server(KELVARO_BINARY);
        ASSERT_NE(server.port(), 0);
        test::WsClient client(server.port());
        (void)client.read(); // serving, with the render thread at work
        server.send_signal(signal_number);
        const auto status = server.wait_for_exit(1s);
        ASSERT_TRUE(status.has_value()) << "still running a second later";
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 128 + signal_number);
        EXPECT_EQ(server.stderr_line(1s), std::string("Stopping on ") + name);
    }
}

TEST(ServerStartup, AHangUpIsIgnoredWhenStartedIgnoringIt) {
    test::ServerProcess server(KELVARO_BINARY, {.hangup_ignored = true}); // as under nohup
    ASSERT_NE(server.port(), 0);
    test::WsClient client(server.port());
    (void)client.read();
    server.send_signal(SIGHUP);
    EXPECT_FALSE(server.wait_for_exit(1s).has_value());
    EXPECT_NO_THROW((void)client.read());
}

TEST(ServerStartup, ABrokenModelStopsOnlyTheRenderThread) {
    const test::ProgramWithBrokenModel program(KELVARO_BINARY, "kelvaro-broken-model");

    test::ServerProcess server(program.binary().c_str());
    ASSERT_NE(server.port(), 0);
    const auto description = server.stderr_line(10s);
    ASSERT_TRUE(description.has_value());
    EXPECT_NE(description->find("Haru.model3.json: /FileReferences: missing"), std::string::npos)
        << *description;
    test::WsClient client(server.port(), "/");
    client.send_text(R"({"type": "audio_level", "value": 0.5})");
    EXPECT_THROW(client.read(300ms), boost::system::system_error); // no frame ever exists
    EXPECT_FALSE(server.wait_for_exit(100ms).has_value());

    // A supervisor or the viewer learns why from /health.
    rapidjson::Document health;
    const std::string report = test::http_get("/health", server.port());
    health.Parse(report.c_str());
    ASSERT_TRUE(health.IsObject() && health.HasMember("frames") && health.HasMember("render") &&
                health.HasMember("error") && health["error"].IsString())
        << report;
    EXPECT_EQ(health["frames"].GetUint64(), 0u);
    EXPECT_STREQ(health["render"].GetString(), "failed");
    EXPECT_NE(std::string(health["error"].GetString()).find("/FileReferences: missing"),
              std::string::npos);
}

TEST(ServerStartup, ABrokenModelEndsTheProcessWhenAskedTo) {
    const test::ProgramWithBrokenModel program(KELVARO_BINARY, "kelvaro-broken-model-exits");
    test::ServerProcess server(program.binary().c_str(),
                               {.environment = {{"KELVARO_EXIT_ON_RENDER_FAILURE", "1"}}});
    const auto status = server.wait_for_exit(10s);
    ASSERT_TRUE(status.has_value()) << "still running with a broken model";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
}

TEST(ServerStartup, EitherLoopbackAddressTakenPrintsTheLineThenFails) {
    // Both are listened on whatever the hosts file says of localhost: a browser may try either.
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        // Another program holds a port the system picked on one address; the server is told to
        // take that port.
        boost::asio::io_context io;
        const boost::asio::ip::tcp::endpoint any_port(boost::asio::ip::make_address(address), 0);
        boost::asio::ip::tcp::acceptor squatter(io, any_port.protocol());
        squatter.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
        if (any_port.address().is_v6())
            squatter.set_option(boost::asio::ip::v6_only(true));
        squatter.bind(any_port);
        squatter.listen();
        const unsigned short taken = squatter.local_endpoint().port();
        const std::string shown = (any_port.address().is_v6() ? "[::1]" : "127.0.0.1") +
                                  std::string(" port ") + std::to_string(taken);

        test::ServerProcess server(KELVARO_BINARY, {.port = taken});
        EXPECT_EQ(server.startup_line(), startup_line(taken));
        const auto status = server.wait_for_exit(10s);
        ASSERT_TRUE(status.has_value()) << "still running with the port taken";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
        const auto description = server.stderr_line(1s);
        ASSERT_TRUE(description.has_value());
        EXPECT_NE(description->find(shown), std::string::npos) << *description;
    }
}

} // namespace
