// The built program's plain HTTP side: the viewer's files, the latest frame, the MJPEG stream, and
// the requests it refuses, with real sockets.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/server_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// One client connection that sends raw bytes, so that a request can be as malformed as a case
// needs, and reads answers with a deadline on every read.
class HttpConnection {
  public:
    // Connects at once with the throwing overload, so a server that is not listening yet shows up
    // as a boost::system::system_error from the constructor; SetUp's polling loop depends on that.
    explicit HttpConnection(unsigned short port) {
        const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
        stream_.socket().connect(server);
    }

    void send(std::string_view bytes) {
        // The lambda captures bytes by reference, which holds only because run blocks until
        // async_write has sent every byte or failed.
        run([&](auto done) { asio::async_write(stream_, asio::buffer(bytes), done); });
    }

    // The next response's header, and its body when it has a length (not a stream's).
    http::response<http::string_body> read_response(bool to_head = false) {
        // A fresh parser for each response, while buffer_ keeps whatever arrived past the previous
        // one; with pipelined requests the next response may already be sitting there.
        http::response_parser<http::string_body> parser;
        // For a HEAD, skip(true) makes the parser treat the response as bodiless even though it
        // announces a Content-Length; without it the read below would wait for bytes that never
        // come and time out.
        parser.skip(to_head);
        // A body over 1 MiB fails the read, and run turns that into a thrown system_error.
        parser.body_limit(1 << 20);
        run([&](auto done) { http::async_read_header(stream_, buffer_, parser, done); });
        // The body is read only when the header gives a length. The MJPEG response has none, so
        // its parts stay unread, in buffer_ or on the socket, for read_through and read_exactly.
        if (!parser.is_done() && parser.content_length())
            run([&](auto done) { http::async_read(stream_, buffer_, parser, done); });
        // Moves the message out of the parser; a header-only response comes back with an empty
        // body.
        return parser.release();
    }

    // The bytes up to and including the delimiter.
    std::string read_through(std::string_view delimiter) {
        // Searches everything buffered so far and reads another chunk on each miss. For example,
        // with "--kelvaroframe\r\nContent-Type: ..." held and the delimiter "\r\n", it returns and
        // consumes the first 16 bytes and leaves the rest for the next call.
        for (;;) {
            const std::string held = beast::buffers_to_string(buffer_.data());
            if (const auto at = held.find(delimiter); at != std::string::npos) {
                buffer_.consume(at + delimiter.size());
                // held is a copy, so the returned text is unaffected by the consume just before.
                return held.substr(0, at + delimiter.size());
            }
            read_more();
        }
    }

    std::string read_exactly(std::size_t size) {
        // Reads until at least size bytes are held. Any surplus from the last read stays in
        // buffer_ after the prefix is consumed.
        while (buffer_.size() < size)
            read_more();
        std::string bytes = beast::buffers_to_string(beast::buffers_prefix(size, buffer_.data()));
        buffer_.consume(size);
        return bytes;
    }

  private:
    void read_more() {
        // Offers up to 64 KiB and commits only the count actually read, so buffer_.size() grows by
        // exactly the bytes received. prepare's space stays valid until that commit.
        run([&](auto done) { stream_.async_read_some(buffer_.prepare(64 * 1024), done); },
            [&](std::size_t size) { buffer_.commit(size); });
    }

    // Starts one operation and runs it to its end, at most 10 s.
    template <typename Start, typename Then = void (*)(std::size_t)>
    void run(
        Start start, Then then = [](std::size_t) {}) {
        // Written by the completion handler only. They are valid to read once io_.run() returns,
        // because the operation has then completed.
        boost::system::error_code error;
        std::size_t size = 0;
        // The tcp_stream timer fails the pending operation with a timeout error after 10 s, so a
        // server that never answers makes run throw instead of hanging the test.
        stream_.expires_after(10s);
        start([&](boost::system::error_code e, std::size_t n) {
            error = e;
            size = n;
        });
        // After a previous run() has run out of work, the context counts as stopped; without
        // restart() every later run() would return at once and leave the operation unfinished.
        io_.restart();
        io_.run();
        // Every failure, whether a reset, a timeout or a too-large body, reaches the caller as an
        // exception. then() is called only on success.
        if (error)
            throw boost::system::system_error(error);
        then(size);
    }

    // Declared before stream_, which is built from it; members are initialised in declaration
    // order.
    asio::io_context io_;
    beast::tcp_stream stream_{io_};
    beast::flat_buffer buffer_;
};

// A request as it goes on the wire: the request line, then each header line.
std::string request(std::string_view line, std::initializer_list<std::string_view> headers = {},
                    std::string_view body = {}) {
    // Adds no Content-Length or Host of its own; each case supplies exactly the headers it tests.
    // request("GET / HTTP/1.0") is "GET / HTTP/1.0\r\n\r\n".
    std::string text(line);
    text += "\r\n";
    for (const std::string_view header : headers)
        text.append(header).append("\r\n");
    // The empty line ends the header and the body follows it unchanged, so a body whose length
    // differs from its announced Content-Length goes out as written.
    return text.append("\r\n").append(body);
}

// The Host header of a request to the server on the port from this machine.
std::string local_host(unsigned short port) {
    return "Host: localhost:" + std::to_string(port);
}

// With good_key, these make a complete handshake. Each case that should fail changes just one
// thing: the Origin, the Host, the target or the key.
constexpr std::string_view upgrade_headers[] = {"Upgrade: websocket", "Connection: Upgrade",
                                                "Sec-WebSocket-Version: 13"};
constexpr std::string_view good_key = "dGhlIHNhbXBsZSBub25jZQ==";

std::string upgrade(std::initializer_list<std::string_view> headers,
                    std::string_view request_line = "GET / HTTP/1.1",
                    std::string_view key = good_key) {
    // No body is passed, so the text ends in exactly one blank line "\r\n". Cutting those 2 bytes
    // leaves the last header's own "\r\n" in place, and the upgrade headers then join the same
    // header.
    std::string text = request(request_line, headers);
    text.resize(text.size() - 2); // before the blank line that ends the header
    for (const std::string_view header : upgrade_headers)
        text.append(header).append("\r\n");
    // An empty key still sends the header line, as "Sec-WebSocket-Key: \r\n", so the server sees
    // the field present but empty.
    return text.append("Sec-WebSocket-Key: ").append(key).append("\r\n\r\n");
}

struct HttpCase {
    std::string name;
    std::string request;
    // The expected status. 101 stands for an accepted WebSocket upgrade.
    unsigned status;
    // Left empty for a 101, since an absent field reads back from the response as an empty string.
    std::string content_type; // compared whole
};

const std::string html = "text/html; charset=utf-8";
const std::string text = "text/plain; charset=utf-8";
const std::string javascript = "text/javascript; charset=utf-8";
// The boundary here must match the one MjpegReader expects at the start of the stream and after
// every part.
const std::string mjpeg = "multipart/x-mixed-replace; boundary=kelvaroframe";

// `port` is the server's, for the Host headers and the URLs that name this machine.
std::vector<HttpCase> http_cases(unsigned short port) {
    // Appended to loopback hosts and origins so they carry the server's own port.
    const std::string at = ":" + std::to_string(port);
    const std::string local = local_host(port);
    return {
        // What is served
        {"the viewer", request("GET / HTTP/1.1", {local}), 200, html},
        {"the viewer with a query", request("GET /?bare HTTP/1.1", {local}), 200, html},
        {"the viewer's head", request("HEAD / HTTP/1.1", {local}), 200, html},
        {"its script", request("GET /viewer.js HTTP/1.1", {local}), 200, javascript},
        {"its lip-sync module", request("GET /lip-sync.js HTTP/1.1", {local}), 200, javascript},
        {"its directing module", request("GET /direction.js HTTP/1.1", {local}), 200, javascript},
        {"its styles", request("GET /viewer.css HTTP/1.1", {local}), 200,
         "text/css; charset=utf-8"},
        {"its icon", request("GET /favicon.svg HTTP/1.1", {local}), 200, "image/svg+xml"},
        {"the latest frame", request("GET /frame.jpg HTTP/1.1", {local}), 200, "image/jpeg"},
        {"the MJPEG stream", request("GET /stream.mjpg HTTP/1.1", {local}), 200, mjpeg},
        {"the health report", request("GET /health HTTP/1.1", {local}), 200, "application/json"},
        {"the health report's head", request("HEAD /health HTTP/1.1", {local}), 200,
         "application/json"},
        {"the model's description", request("GET /model.json HTTP/1.1", {local}), 200,
         "application/json"},
        {"HTTP/1.0 without Host", request("GET / HTTP/1.0"), 200, html},
        // What is not there
        {"an unknown path", request("GET /index.htm HTTP/1.1", {local}), 404, text},
        {"a path out of the web folder", request("GET /../CMakeLists.txt HTTP/1.1", {local}), 404,
         text},
        {"another method on an unknown path", request("DELETE /x HTTP/1.1", {local}), 404, text},
        {"another method on the viewer", request("POST / HTTP/1.1", {local, "Content-Length: 0"}),
         405, text},
        // Malformed or oversized
        {"a body, 1 MiB of 100 MB sent",
         request("POST / HTTP/1.1", {local, "Content-Length: 100000000"},
                 std::string(1 << 20, 'x')),
         413, text},
        {"a chunked body",
         request("POST / HTTP/1.1", {local, "Transfer-Encoding: chunked"},
                 "5\r\nhello\r\n0\r\n\r\n"),
         413, text},
        {"a 20 KiB header",
         request("GET / HTTP/1.1", {local, "X-Padding: " + std::string(20'000, 'a')}), 431, text},
        {"no request line", "HELLO\r\n\r\n", 400, text},
        {"HTTP/1.1 without Host", request("GET / HTTP/1.1"), 400, text},
        {"two Host headers", request("GET / HTTP/1.1", {local, "Host: localhost"}), 400, text},
        // Host: loopback names only (DNS rebinding)
        {"Host 127.0.0.1", request("GET / HTTP/1.1", {"Host: 127.0.0.1" + at}), 200, html},
        {"Host [::1]", request("GET / HTTP/1.1", {"Host: [::1]" + at}), 200, html},
        {"Host LOCALHOST without port", request("GET / HTTP/1.1", {"Host: LOCALHOST"}), 200, html},
        {"a foreign Host", request("GET / HTTP/1.1", {"Host: evil.example"}), 403, text},
        {"a Host that starts with localhost",
         request("GET / HTTP/1.1", {"Host: localhost.evil.example"}), 403, text},
        {"a rebinding name of 127.0.0.1",
         request("GET / HTTP/1.1", {"Host: 127.0.0.1.nip.io" + at}), 403, text},
        {"a Host with a bad port", request("GET / HTTP/1.1", {"Host: localhost:http"}), 403, text},
        // Origin: pages on this machine only
        {"a loopback Origin, any port",
         request("GET / HTTP/1.1", {local, "Origin: http://localhost:3000"}), 200, html},
        {"an https loopback Origin",
         request("GET / HTTP/1.1", {local, "Origin: https://127.0.0.1"}), 200, html},
        {"an IPv6 loopback Origin", request("GET / HTTP/1.1", {local, "Origin: http://[::1]" + at}),
         200, html},
        {"a foreign Origin", request("GET / HTTP/1.1", {local, "Origin: http://evil.example"}), 403,
         text},
        {"a foreign Origin on the frame",
         request("GET /frame.jpg HTTP/1.1", {local, "Origin: https://evil.example"}), 403, text},
        {"a foreign Origin on the model's description",
         request("GET /model.json HTTP/1.1", {local, "Origin: https://evil.example"}), 403, text},
        {"a foreign Host on the model's description",
         request("GET /model.json HTTP/1.1", {"Host: evil.example"}), 403, text},
        {"an Origin that starts with localhost",
         request("GET / HTTP/1.1", {local, "Origin: http://localhost.evil.example"}), 403, text},
        {"the null Origin", request("GET / HTTP/1.1", {local, "Origin: null"}), 403, text},
        {"a file page's Origin", request("GET / HTTP/1.1", {local, "Origin: file://"}), 403, text},
        {"two Origins",
         request("GET / HTTP/1.1",
                 {local, "Origin: http://localhost", "Origin: http://evil.example"}),
         403, text},
        // WebSocket upgrades, screened alike
        {"an upgrade without Origin", upgrade({local}), 101, ""},
        {"an upgrade from a loopback page", upgrade({local, "Origin: http://localhost" + at}), 101,
         ""},
        {"an upgrade from a foreign page", upgrade({local, "Origin: https://evil.example"}), 403,
         text},
        {"an upgrade from a null Origin", upgrade({local, "Origin: null"}), 403, text},
        {"an upgrade to a foreign Host", upgrade({"Host: evil.example" + at}), 403, text},
        // Targets in absolute form: their authority stands for Host
        {"an absolute target naming this machine",
         request("GET http://localhost" + at + "/frame.jpg HTTP/1.1", {local}), 200, "image/jpeg"},
        {"an absolute target naming another host",
         request("GET http://evil.example/ HTTP/1.1", {local}), 403, text},
        {"an upgrade to an absolute target naming another host",
         upgrade({local}, "GET http://evil.example/ HTTP/1.1"), 403, text},
        {"an upgrade to an absolute target naming this machine",
         upgrade({local}, "GET ws://127.0.0.1" + at + "/ HTTP/1.1"), 101, ""},
        // The WebSocket key: 16 bytes in Base64
        {"a key of 15 bytes", upgrade({local}, "GET / HTTP/1.1", "dGhlIHNhbXBsZSBub25j"), 400,
         text},
        {"a key of 17 bytes", upgrade({local}, "GET / HTTP/1.1", "dGhlIHNhbXBsZSBub25jZSE="), 400,
         text},
        {"a key that is not Base64", upgrade({local}, "GET / HTTP/1.1", "not a key at all, no!!=="),
         400, text},
        {"an empty key", upgrade({local}, "GET / HTTP/1.1", ""), 400, text},
    };
}

cv::Mat decode_jpeg(std::string_view jpeg) {
    // cv::imdecode returns an empty Mat when the bytes are not a decodable image, and every caller
    // checks for that. IMREAD_COLOR gives three 8-bit channels in BGR order, which
    // OpenMouthColours reads as cv::Vec3b.
    return cv::imdecode(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
}

// Where the sample character's mouth is in a 512 x 512 frame, generously.
const cv::Rect mouth_region(176, 256, 160, 150);

// Each test gets its own server process through server_, which is built with the fixture, before
// SetUp runs.
class Http : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp stops Google Test from running the test body.
        ASSERT_NE(port(), 0);
        // Until the first frame is drawn, /frame.jpg answers 503.
        for (auto until = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
            try {
                // A new connection for each try, since a refused connect throws before anything is
                // sent.
                HttpConnection connection(port());
                connection.send(request("GET /frame.jpg HTTP/1.1", {local()}));
                // Any status other than 200, a 503 for instance, goes around the loop again after
                // 50 ms.
                if (connection.read_response().result_int() == 200)
                    return;
            } catch (const boost::system::system_error&) {
                // not listening yet
            }
        }
        FAIL() << "no frame within 10 s";
    }

    [[nodiscard]] unsigned short port() const { return server_.port(); }
    [[nodiscard]] std::string local() const { return local_host(port()); }

    test::ServerProcess server_{KELVARO_BINARY};
};

TEST_F(Http, EveryRequestGetsItsStatusAndContentType) {
    // One server answers every case, and each case has a connection of its own, so a case the
    // server refuses or closes does not disturb the next.
    for (const HttpCase& c : http_cases(port())) {
        SCOPED_TRACE(c.name);
        try {
            HttpConnection connection(port());
            connection.send(c.request);
            // HEAD cases must tell the parser to expect no body; otherwise it would wait for the
            // bytes the Content-Length announces.
            const auto response = connection.read_response(c.request.starts_with("HEAD "));
            EXPECT_EQ(response.result_int(), c.status);
            EXPECT_EQ(response[http::field::content_type], c.content_type);
        } catch (const boost::system::system_error& e) {
            ADD_FAILURE() << e.what(); // a reset or a timeout instead of an answer
        }
    }
}

TEST_F(Http, TheViewerAndItsFilesComeOverOneConnection) {
    HttpConnection connection(port());
    // All three requests go out in a single write. The three responses must then come back in
    // order on the same connection, with buffer_ carrying any bytes read past one response into
    // the next.
    connection.send(request("GET / HTTP/1.1", {local()}) +
                    request("GET /viewer.js HTTP/1.1", {local()}) +
                    request("HEAD /viewer.css HTTP/1.1", {local()}));
    const auto page = connection.read_response();
    const auto script = connection.read_response();
    const auto styles = connection.read_response(true);
    EXPECT_NE(page.body().find(R"(<script type="module" src="/viewer.js">)"), std::string::npos);
    EXPECT_NE(page["Content-Security-Policy"].find("connect-src 'self'"), std::string::npos);
    EXPECT_NE(script.body().find("audio_level"), std::string::npos);
    EXPECT_EQ(styles.result_int(), 200);
    // Compares strings, not numbers: "1234" > "0" holds, while "0" and an absent field ("") do
    // not. So this checks for a nonzero length, given digits.
    EXPECT_GT(styles[http::field::content_length], "0");
    EXPECT_TRUE(styles.body().empty());
}

TEST_F(Http, FrameJpgIsTheLatestFrameAs512SquaredJpeg) {
    HttpConnection connection(port());
    connection.send(request("GET /frame.jpg HTTP/1.1", {local()}));
    const auto response = connection.read_response();
    const cv::Mat frame = decode_jpeg(response.body());
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame.cols, 512);
    EXPECT_EQ(frame.rows, 512);
    // The latest frame changes all the time, so the response must not be stored by a cache.
    EXPECT_EQ(response[http::field::cache_control], "no-store");
}

// The parts of an MJPEG stream: each a JPEG with its length, the boundary after every part.
class MjpegReader {
  public:
    // read_response returns only the stream's header because it has no length. The bytes after it
    // must begin with the opening boundary line.
    explicit MjpegReader(unsigned short port) : connection_(port) {
        connection_.send(request("GET /stream.mjpg HTTP/1.1", {local_host(port)}));
        const auto response = connection_.read_response();
        EXPECT_EQ(response[http::field::content_type], mjpeg);
        EXPECT_EQ(connection_.read_through("\r\n"), "--kelvaroframe\r\n");
    }

    std::string next_part() {
        // Reads a part's header through the blank line that ends it.
        const std::string head = connection_.read_through("\r\n\r\n");
        EXPECT_TRUE(head.starts_with("Content-Type: image/jpeg\r\n")) << head;
        const auto length_at = head.find("Content-Length: ");
        EXPECT_NE(length_at, std::string::npos) << head;
        // 16 is the length of "Content-Length: ". std::stoul reads the digits and stops at the
        // "\r\n" that follows them.
        const std::string jpeg = connection_.read_exactly(std::stoul(head.substr(length_at + 16)));
        // 18 bytes are "\r\n" (2), "--kelvaroframe" (14) and "\r\n" (2). Consuming them leaves the
        // stream at the next part's header.
        EXPECT_EQ(connection_.read_exactly(18), "\r\n--kelvaroframe\r\n");
        return jpeg;
    }

  private:
    HttpConnection connection_;
};

TEST_F(Http, MjpegPartsAre512SquaredJpegs) {
    MjpegReader stream(port());
    for (int part = 0; part < 2; ++part) {
        SCOPED_TRACE(part);
        const cv::Mat frame = decode_jpeg(stream.next_part());
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(frame.cols, 512);
        EXPECT_EQ(frame.rows, 512);
    }
}

TEST_F(Http, MjpegIsPacedLikeTheWebSocketSender) {
    MjpegReader stream(port());
    (void)stream.next_part();
    int parts = 0;
    const auto until = std::chrono::steady_clock::now() + 1s;
    // Counts whole parts. The last one started before the deadline may finish after it.
    for (; std::chrono::steady_clock::now() < until; ++parts)
        (void)stream.next_part();
    EXPECT_GE(parts, 15); // about 30: a send, its wait, then 1/30 s of pause
    EXPECT_LE(parts, 33);
}

// Idle motion sways the head and breathes, so frames at one mouth level differ all over the mouth
// region; but an open mouth shows colours that a closed one never does. Colours go into 512 boxes
// (8 steps a channel): the boxes that fill in the open frames and stay empty in the closed ones
// hold the open mouth's colours.
class OpenMouthColours {
  public:
    OpenMouthColours(const std::vector<cv::Mat>& closed, const std::vector<cv::Mat>& open) {
        const auto in_closed = box_counts(closed);
        const auto in_open = box_counts(open);
        for (std::size_t box = 0; box < boxes; ++box)
            open_only_[box] = in_closed[box] == 0 && in_open[box] >= 20 * open.size();
    }

    // How many pixels of the mouth region show open-mouth colours.
    std::size_t pixels(const cv::Mat& frame) const {
        std::size_t count = 0;
        for (const cv::Vec3b& bgr : mouth_pixels(frame))
            count += open_only_[box(bgr)];
        return count;
    }

  private:
    // 8 levels for each of 3 channels: 8 × 8 × 8 = 512.
    static constexpr std::size_t boxes = 512;

    static std::size_t box(const cv::Vec3b& bgr) {
        // Each channel's top 3 bits give a digit from 0 to 7, with red the most significant. BGR
        // (10, 200, 255) gives 7·64 + 6·8 + 0 = 496.
        return (bgr[2] >> 5) * 64u + (bgr[1] >> 5) * 8u + (bgr[0] >> 5);
    }
    // Walked on this thread: cv::Mat::forEach would share the counting among OpenCV's workers.
    static cv::Mat_<cv::Vec3b> mouth_pixels(const cv::Mat& frame) { return frame(mouth_region); }
    static std::array<std::size_t, boxes> box_counts(const std::vector<cv::Mat>& frames) {
        // Counts every pixel of the mouth region across all the frames together.
        std::array<std::size_t, boxes> counts{};
        for (const cv::Mat& frame : frames)
            for (const cv::Vec3b& bgr : mouth_pixels(frame))
                ++counts[box(bgr)];
        return counts;
    }

    std::array<bool, boxes> open_only_{};
};

TEST_F(Http, MjpegFollowsTheMouthLevel) {
    MjpegReader stream(port());
    // Any WebSocket client may set the level; here through a loopback page's Origin.
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> socket(io);
    // The raw socket is connected first; handshake then sends the upgrade over it.
    beast::get_lowest_layer(socket).connect({asio::ip::make_address("127.0.0.1"), port()});
    const std::string authority = "localhost:" + std::to_string(port());
    // The decorator adds a loopback page's Origin to the handshake request. A foreign one would
    // get 403 and make handshake throw.
    socket.set_option(beast::websocket::stream_base::decorator(
        [&authority](beast::websocket::request_type& upgrade_request) {
            upgrade_request.set(http::field::origin, "http://" + authority);
        }));
    socket.handshake(authority, "/");
    const auto parts_at = [&](std::string_view level, int count) {
        // Sets the mouth level over the WebSocket; the frames that follow on the MJPEG stream
        // should show it.
        socket.write(
            asio::buffer(R"({"type": "audio_level", "value": )" + std::string(level) + "}"));
        std::vector<cv::Mat> frames;
        for (int i = 0; i < count; ++i) {
            // More than a render period and the tenth of a second the mouth takes to close.
            const auto until = std::chrono::steady_clock::now() + 300ms;
            // At least one part is always read. Parts keep being read until 300 ms have passed,
            // and only the last is kept, so it shows the mouth after it has settled.
            std::string jpeg = stream.next_part();
            while (std::chrono::steady_clock::now() < until)
                jpeg = stream.next_part();
            frames.push_back(decode_jpeg(jpeg));
        }
        return frames;
    };
    // The colours are learned from three frames with the mouth shut and three with it fully open.
    const OpenMouthColours colours(parts_at("0", 3), parts_at("1", 3));
    // A new open frame, not one of those it learned from.
    const std::size_t open = colours.pixels(parts_at("1", 1).front());
    EXPECT_GE(open, 100u);
    // A shut mouth may show at most a twentieth of that: with 400 open pixels, at most 20.
    EXPECT_LE(colours.pixels(parts_at("0", 1).front()), open / 20);
}

TEST(HttpWithoutFrames, FrameJpgIs503UntilAFrameExists) {
    const test::ProgramWithBrokenModel program(KELVARO_BINARY, "kelvaro-http-no-frame");
    {
        // The inner block ends server at its closing brace, before program, whose binary it runs.
        test::ServerProcess server(program.binary().c_str());
        ASSERT_NE(server.port(), 0);
        // The test continues only once the server's port is known and it has written a line on
        // standard error.
        ASSERT_TRUE(server.stderr_line(10s).has_value()); // the render thread has stopped
        const std::string local = local_host(server.port());
        HttpConnection connection(server.port());
        connection.send(request("GET /frame.jpg HTTP/1.1", {local}));
        const auto response = connection.read_response();
        EXPECT_EQ(response.result_int(), 503);
        EXPECT_EQ(response[http::field::content_type], text);
        // Retry-After of 1 second tells a client when to ask for the frame again.
        EXPECT_EQ(response[http::field::retry_after], "1");
        // A 503 leaves the connection open: the next request on it still gets an answer.
        connection.send(request("GET / HTTP/1.1", {local})); // and the connection goes on
        EXPECT_EQ(connection.read_response().result_int(), 200);
    }
}

} // namespace
