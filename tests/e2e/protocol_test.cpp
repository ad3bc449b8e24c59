// The built program against clients that break the WebSocket protocol, send bytes that are not
// HTTP at all, or stop reading: each is answered or cut off alone, while an ordinary client that
// stays connected throughout keeps streaming.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/frame_counter.hpp"
#include "support/proc_stats.hpp"
#include "support/raw_websocket.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace ws = test::frame_bits;
using test::client_frame;
using test::close_payload;
using Clock = std::chrono::steady_clock;

using test::frame_prefix;
using test::FrameCounter;

class Protocol : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(port(), 0); }
    void TearDown() override {
        EXPECT_FALSE(server_.wait_for_exit(0ms).has_value()) << "the server has died";
    }

    [[nodiscard]] unsigned short port() const { return server_.port(); }

    // The ordinary client that stayed connected still streams, and a new one is served.
    void expect_others_served(const FrameCounter& bystander) const {
        EXPECT_TRUE(bystander.receives(3, 5s)) << bystander.failure();
        try {
            test::WsClient newcomer(port());
            EXPECT_TRUE(newcomer.read().starts_with(frame_prefix));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "a new client: " << e.what();
        }
    }

    test::ServerProcess server_{KELVARO_BINARY};
};

// What the server answers first, among its frame messages.
struct Answer {
    std::uint8_t opcode;
    std::string payload;
};

Answer closes_with(std::uint16_t code) {
    return {ws::close, close_payload(code)};
}
Answer pongs(std::string payload) {
    return {ws::pong, std::move(payload)};
}

struct ViolationCase {
    std::string name;
    std::string bytes; // sent after a real upgrade
    Answer answer;     // a close ends the connection; a pong leaves it streaming
};

const std::string level = R"({"type": "audio_level", "value": 0.5})";
const std::string largest(64 * 1024, ' '); // the largest message taken

const ViolationCase violation_cases[] = {
    // Framing
    {"an unmasked frame", client_frame(ws::fin | ws::text, level, false), closes_with(1002)},
    {"reserved bit 1 without an extension", client_frame(ws::fin | ws::rsv1 | ws::text, level),
     closes_with(1002)},
    {"reserved bit 3 on a ping", client_frame(ws::fin | ws::rsv3 | ws::ping, "x"),
     closes_with(1002)},
    {"data opcode 3", client_frame(ws::fin | 0x3, level), closes_with(1002)},
    {"control opcode 11", client_frame(ws::fin | 0xB, ""), closes_with(1002)},
    {"a fragmented ping",
     client_frame(ws::ping, "x") + client_frame(ws::fin | ws::continuation, "y"),
     closes_with(1002)},
    {"a ping of 126 bytes", client_frame(ws::fin | ws::ping, std::string(126, 'p')),
     closes_with(1002)},
    {"a continuation with nothing to continue", client_frame(ws::fin | ws::continuation, level),
     closes_with(1002)},
    {"a new message inside a fragmented one",
     client_frame(ws::text, "{") + client_frame(ws::fin | ws::text, level), closes_with(1002)},
    // Payloads
    {"invalid UTF-8 in a text message", client_frame(ws::fin | ws::text, "\xC3\x28"),
     closes_with(1007)},
    {"UTF-8 cut between fragments and never completed",
     client_frame(ws::text, "\xE2\x82") + client_frame(ws::fin | ws::continuation, "("),
     closes_with(1007)},
    {"a UTF-16 surrogate as UTF-8", client_frame(ws::fin | ws::text, "\xED\xA0\x80"),
     closes_with(1007)},
    {"a message of 64 KiB + 1", client_frame(ws::fin | ws::binary, largest + ' '),
     closes_with(1009)},
    {"fragments that add up to 64 KiB + 1",
     client_frame(ws::binary, largest.substr(1 << 15)) +
         client_frame(ws::fin | ws::continuation, largest.substr(1 << 15) + ' '),
     closes_with(1009)},
    {"an announced length of 2^63",
     std::string("\x82\xFF\x80\0\0\0\0\0\0\0\x37\xFA\x21\x3D", 14) + "abc", closes_with(1009)},
    // Control frames
    {"a ping", client_frame(ws::fin | ws::ping, "are you there?"), pongs("are you there?")},
    {"a ping between two fragments",
     client_frame(ws::text, R"({"type": )") + client_frame(ws::fin | ws::ping, "between") +
         client_frame(ws::fin | ws::continuation, R"("audio_level", "value": 0})"),
     pongs("between")},
    {"a message of exactly 64 KiB, then a ping",
     client_frame(ws::fin | ws::binary, largest) + client_frame(ws::fin | ws::ping, "after"),
     pongs("after")},
    {"a clean close", client_frame(ws::fin | ws::close, close_payload(1000, "bye")),
     closes_with(1000)},
    {"a close with an application's code", client_frame(ws::fin | ws::close, close_payload(4321)),
     closes_with(4321)},
    {"a close without a code", client_frame(ws::fin | ws::close, ""), closes_with(1000)},
    {"a close with the reserved code 1005", client_frame(ws::fin | ws::close, close_payload(1005)),
     closes_with(1002)},
    {"a close with a one-byte payload", client_frame(ws::fin | ws::close, "\x03"),
     closes_with(1002)},
    {"a close whose reason is not UTF-8",
     client_frame(ws::fin | ws::close, close_payload(1000, "\xC3\x28")), closes_with(1002)},
};

// The first frame that is not a frame message; nothing when the connection ended first.
std::optional<test::ServerFrame> first_answer(test::RawConnection& client) {
    for (;;) {
        auto frame = client.next_frame();
        if (!frame || frame->opcode() != ws::text || !frame->payload.starts_with(frame_prefix))
            return frame;
    }
}

TEST_F(Protocol, EachViolationGetsItsAnswerAndOnlyItsConnectionEnds) {
    const FrameCounter bystander(port());
    ASSERT_TRUE(bystander.receives(1, 10s)) << bystander.failure();
    for (const ViolationCase& c : violation_cases) {
        SCOPED_TRACE(c.name);
        try {
            test::RawConnection client(port());
            client.upgrade();
            client.send(c.bytes);
            const auto answer = first_answer(client);
            ASSERT_TRUE(answer.has_value()) << "the connection ended without an answer";
            EXPECT_EQ(answer->first_byte, ws::fin | c.answer.opcode);
            EXPECT_EQ(answer->payload, c.answer.payload);
            if (c.answer.opcode == ws::close)
                EXPECT_FALSE(client.next_frame().has_value()) << "a frame after the close";
            else if (const auto next = client.next_frame(); next)
                EXPECT_TRUE(next->payload.starts_with(frame_prefix)) << "no streaming after it";
            else
                ADD_FAILURE() << "the connection ended after the answer";
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what(); // a timeout: the server neither answered nor closed
        }
        expect_others_served(bystander);
    }
}

// What a client that speaks something else sends first on this port.
struct NotHttpCase {
    std::string name;
    std::string bytes;
};

const NotHttpCase not_http_cases[] = {
    {"a TLS ClientHello (wss:// to this port)",
     std::string("\x16\x03\x01\x00\xA5\x01\x00\x00\xA1\x03\x03", 11) + std::string(32, '\x5A')},
    {"zero bytes", std::string(64, '\0')},
    {"a WebSocket frame without an upgrade", client_frame(ws::fin | ws::text, level)},
    {"an SSH greeting", "SSH-2.0-OpenSSH_9.2\r\n"},
};

// Refused like any request that cannot be read: one 400, then the end of that connection.
TEST_F(Protocol, AMessageInThePacketOfTheUpgradeIsRead) {
    test::RawConnection client(port());
    client.send(test::upgrade_request(port()) +
                client_frame(ws::fin | ws::text, R"({"type": "audio_level", "value": null})"));
    const auto line = server_.stdout_line(5s);
    ASSERT_TRUE(line.has_value()) << "the message was dropped";
    EXPECT_TRUE(line->starts_with("Error processing message: ")) << *line;
}

TEST_F(Protocol, BytesThatAreNotHttpGetA400AndTheEnd) {
    const FrameCounter bystander(port());
    ASSERT_TRUE(bystander.receives(1, 10s)) << bystander.failure();
    for (const NotHttpCase& c : not_http_cases) {
        SCOPED_TRACE(c.name);
        try {
            test::RawConnection client(port());
            client.send(c.bytes);
            const std::string reply = client.read_to_end();
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply.substr(0, 40);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        expect_others_served(bystander);
    }
}

// A client that asks for a stream and then reads nothing, with a small window: the server's send
// buffer fills, a send stays unfinished for the 5 s send deadline, and the server cuts it off.
// Until then it holds no frames of its own and costs the other clients nothing.
struct StalledCase {
    std::string name;
    std::string (*request)(unsigned short port);
};

const StalledCase stalled_cases[] = {
    {"a WebSocket client", test::upgrade_request},
    {"an MJPEG client",
     [](unsigned short port) {
         return "GET /stream.mjpg HTTP/1.1\r\n" + test::host_header(port) + "\r\n";
     }},
};

class StalledClient : public Protocol {};

// What another client received, and the most memory the server held, over a while.
struct Watch {
    double seconds;
    double frames_per_second;
    long most_kib;
};

TEST_F(StalledClient, IsCutOffWhileTheOthersStream) {
    const FrameCounter bystander(port());
    ASSERT_TRUE(bystander.receives(1, 10s)) << bystander.failure();
    // Watches until `done` or the limit.
    const auto watch = [&](std::chrono::milliseconds limit, auto done) {
        const auto start = Clock::now();
        const int first = bystander.count();
        long most_kib = 0;
        for (; !done() && Clock::now() - start < limit; std::this_thread::sleep_for(50ms))
            most_kib = std::max(most_kib, sample_process(server_.pid()).rss_kb);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return Watch{seconds, (bystander.count() - first) / seconds, most_kib};
    };
    const auto never = [] { return false; };
    for (const StalledCase& c : stalled_cases) {
        SCOPED_TRACE(c.name);
        const Watch before = watch(3s, never);
        test::RawConnection stalled(port(), 4096);
        stalled.send(c.request(port()));
        const Watch stall = watch(15s, [&] { return stalled.ended(); });
        EXPECT_TRUE(stalled.ended()) << "still connected 15 s after it stopped reading";
        const Watch after = watch(2s, never);

        std::cout << c.name << " stalled: cut off after " << stall.seconds
                  << " s. Frames/s of another client before, during, after: "
                  << before.frames_per_second << ", " << stall.frames_per_second << ", "
                  << after.frames_per_second << ". Server VmRSS (KiB): " << before.most_kib << ", "
                  << stall.most_kib << ", " << after.most_kib << std::endl;
        // Its sends finish while the kernel's buffers take them; only the first one left
        // unfinished starts the deadline.
        EXPECT_GE(stall.seconds, 5);
        // About 30 a second on an idle machine; half that leaves room for a loaded one.
        EXPECT_GE(before.frames_per_second, 15);
        EXPECT_GE(stall.frames_per_second, 15);
        EXPECT_GE(after.frames_per_second, 15);
        // A stalled client whose frames piled up would hold megabytes within seconds.
        EXPECT_LT(stall.most_kib - before.most_kib, 8 * 1024);
    }
}

} // namespace
