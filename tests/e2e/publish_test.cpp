// The built program publishing its avatar as video: to a real RTMP server (nginx with its RTMP
// module, which also cuts the stream into HLS), to a server that is down or goes away, and into
// files. ffprobe and ffmpeg read what arrives (scripts/setup.sh installs all three).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/frame_counter.hpp"
#include "support/frame_decoding.hpp"
#include "support/server_process.hpp"
#include "support/temporary_folder.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A loopback port nothing listens on, as far as anyone can tell a moment later.
unsigned short free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

bool accepts_connections(unsigned short port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return connected;
}

// Whether a server just started takes connections on `port` within 10 s.
bool comes_up(unsigned short port) {
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !accepts_connections(port) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    return accepts_connections(port);
}

// A command's standard output (standard error goes to the test's), and whether it ended with 0.
struct Outcome {
    bool succeeded = false;
    std::string output;
};

Outcome run(const std::string& command) {
    Outcome outcome;
    FILE* const pipe = popen(("timeout 30 " + command).c_str(), "r");
    if (pipe == nullptr)
        return outcome;
    std::array<char, 4096> chunk{};
    while (const std::size_t got = fread(chunk.data(), 1, chunk.size(), pipe))
        outcome.output.append(chunk.data(), got);
    outcome.succeeded = pclose(pipe) == 0;
    return outcome;
}

// ffprobe's key=value lines of the first video stream (and the container, with `format`).
std::map<std::string, std::string> probe(const std::string& input, const std::string& extra = "") {
    const Outcome outcome = run("ffprobe -v error -select_streams v:0 " + extra +
                                " -show_entries stream=codec_name,width,height,r_frame_rate,"
                                "nb_read_packets:format=format_name,duration -of default=nw=1 '" +
                                input + "'");
    std::map<std::string, std::string> values;
    std::istringstream lines(outcome.output);
    for (std::string line; std::getline(lines, line);)
        if (const auto equals = line.find('='); equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    return values;
}

// Waits for a line that `wanted` accepts among those `next` gives; the lines read on the way are
// kept in `seen` for the failure message.
bool line_appears(const std::function<std::optional<std::string>(std::chrono::milliseconds)>& next,
                  const std::function<bool(const std::string&)>& wanted,
                  std::chrono::milliseconds timeout, std::string& seen) {
    for (const auto until = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < until;)
        if (const auto line = next(100ms)) {
            seen += *line + '\n';
            if (wanted(*line))
                return true;
        }
    return false;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// nginx with its RTMP module on a loopback port of its own, in the foreground, its files (log,
// pid, HLS fragments) in a temporary folder. Stopping and starting it again keeps the port.
class RtmpServer {
  public:
    RtmpServer() {
        fs::create_directories(hls());
        std::string conf = R"(load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid {folder}/nginx.pid;
error_log {folder}/error.log info;
events { worker_connections 64; }
rtmp {
    access_log off; # the module's own log, in the system's log folder unless told
    server {
        listen 127.0.0.1:{port};
        application live { live on; hls on; hls_path {folder}/hls; hls_fragment 1s; }
    }
}
)";
        for (const auto& [name, value] :
             {std::pair<std::string, std::string>{"{folder}", folder_.path().string()},
              {"{port}", std::to_string(port_)}})
            for (auto at = conf.find(name); at != std::string::npos; at = conf.find(name, at))
                conf.replace(at, name.size(), value);
        std::ofstream(folder_.path() / "nginx.conf") << conf;
        start();
    }
    ~RtmpServer() { stop(); }
    RtmpServer(const RtmpServer&) = delete;
    RtmpServer& operator=(const RtmpServer&) = delete;

    void start() {
        const std::string conf = (folder_.path() / "nginx.conf").string();
        const std::string log = (folder_.path() / "error.log").string();
        const std::string prefix = folder_.path().string() + "/";
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), "-e", log.c_str(),
                   nullptr);
            _exit(127);
        }
        ASSERT_TRUE(comes_up(port_)) << "nginx did not start: " << log;
    }
    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    [[nodiscard]] std::string url() const {
        return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/avatar";
    }
    [[nodiscard]] fs::path hls() const { return folder_.path() / "hls"; }

    // A fragment of the HLS stream written since `after` and listed in the playlist, once there
    // is one within the timeout.
    std::optional<fs::path> new_fragment(fs::file_time_type after,
                                         std::chrono::milliseconds timeout) const {
        for (const auto until = std::chrono::steady_clock::now() + timeout;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
            std::ifstream playlist(hls() / "avatar.m3u8");
            for (std::string line; std::getline(playlist, line);) {
                std::error_code error;
                const fs::path fragment = hls() / line;
                if (line.ends_with(".ts") && fs::last_write_time(fragment, error) > after && !error)
                    return fragment;
            }
        }
        return std::nullopt;
    }

  private:
    test::TemporaryFolder folder_{"kelvaro_rtmp"};
    unsigned short port_ = free_port();
    pid_t pid_ = -1;
};

// A TLS server with a self-signed certificate for 127.0.0.1, which no authority the system trusts
// has signed (openssl s_server). What a client sends it once the handshake is done is written to
// a file.
class UntrustedTlsServer {
  public:
    UntrustedTlsServer() {
        const std::string key = (folder_.path() / "key.pem").string();
        const std::string certificate = (folder_.path() / "certificate.pem").string();
        EXPECT_TRUE(run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                        key + " -out " + certificate + " 2>&1")
                        .succeeded);
        const std::string accept = "127.0.0.1:" + std::to_string(port_);
        const std::string received = received_path().string();
        int input[2];
        if (pipe(input) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // s_server ends a connection at the end of its input: the pipe stays open instead.
            dup2(input[0], STDIN_FILENO);
            close(input[1]);
            if (FILE* const out = freopen(received.c_str(), "w", stdout); out == nullptr)
                _exit(127);
            execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert",
                   certificate.c_str(), "-key", key.c_str(), nullptr);
            _exit(127);
        }
        close(input[0]);
        input_ = input[1];
        EXPECT_TRUE(comes_up(port_)) << "openssl s_server did not start";
    }
    ~UntrustedTlsServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(input_);
    }
    UntrustedTlsServer(const UntrustedTlsServer&) = delete;
    UntrustedTlsServer& operator=(const UntrustedTlsServer&) = delete;

    [[nodiscard]] std::string url() const {
        return "rtmps://127.0.0.1:" + std::to_string(port_) + "/live/avatar";
    }
    [[nodiscard]] std::uintmax_t bytes_received() const {
        std::error_code missing;
        const auto size = fs::file_size(received_path(), missing);
        return missing ? 0 : size;
    }

  private:
    [[nodiscard]] fs::path received_path() const { return folder_.path() / "received"; }

    test::TemporaryFolder folder_{"kelvaro_tls"};
    unsigned short port_ = free_port();
    pid_t pid_ = -1;
    int input_ = -1;
};

// Kelvaro publishing to the given targets, once it has said where.
class Publishing {
  public:
    explicit Publishing(const std::vector<std::string>& targets,
                        const std::vector<std::string>& arguments = {})
        : server_(KELVARO_BINARY, launch(targets, arguments)) {
        std::string seen;
        for (std::size_t i = 0; i < targets.size(); ++i)
            EXPECT_TRUE(line_appears(
                [this](auto t) { return server_.stdout_line(t); },
                [](const std::string& line) { return line.starts_with("Publishing to "); }, 10s,
                seen))
                << seen;
    }
    test::ServerProcess& server() { return server_; }

    // Waits for a line on the program's standard error that `wanted` accepts; the lines read on
    // the way are kept in `seen`.
    bool error_line_appears(const std::function<bool(const std::string&)>& wanted,
                            std::chrono::milliseconds timeout, std::string& seen) {
        return line_appears([this](auto t) { return server_.stderr_line(t); }, wanted, timeout,
                            seen);
    }

  private:
    static test::Launch launch(const std::vector<std::string>& targets,
                               const std::vector<std::string>& arguments) {
        test::Launch launch{.arguments = arguments};
        for (const std::string& target : targets)
            launch.arguments.insert(launch.arguments.end(), {"--publish", target});
        return launch;
    }
    test::ServerProcess server_;
};

// Decodes the first frames of the RTMP stream into PNG files and returns the last one.
cv::Mat frame_from(const std::string& url, const fs::path& folder) {
    const fs::path pattern = folder / "frame%02d.png";
    const fs::path last = folder / "frame10.png";
    fs::remove(last);
    EXPECT_TRUE(run("ffmpeg -v error -y -analyzeduration 1000000 -i '" + url + "' -frames:v 10 '" +
                    pattern.string() + "'")
                    .succeeded);
    return cv::imread(last.string(), cv::IMREAD_COLOR);
}

TEST(Publish, TheRtmpServerGetsH264AndCutsItIntoHls) {
    RtmpServer rtmp;
    Publishing kelvaro({rtmp.url()});
    EXPECT_EQ(kelvaro.server().startup_line()->rfind(test::startup_prefix, 0), 0u)
        << "the start-up line stays first";

    const auto stream = probe(rtmp.url());
    EXPECT_EQ(stream.count("codec_name") ? stream.at("codec_name") : "", "h264");
    EXPECT_EQ(stream.count("width") ? stream.at("width") : "", "512");
    EXPECT_EQ(stream.count("height") ? stream.at("height") : "", "512");
    EXPECT_EQ(stream.count("r_frame_rate") ? stream.at("r_frame_rate") : "", "30/1");

    const auto fragment = rtmp.new_fragment(fs::file_time_type::min(), 20s);
    ASSERT_TRUE(fragment) << "no HLS fragment in " << rtmp.hls();
    const auto cut = probe(fragment->string());
    EXPECT_EQ(cut.count("codec_name") ? cut.at("codec_name") : "", "h264");
    EXPECT_TRUE(run("ffmpeg -v error -i '" + fragment->string() + "' -f null -").succeeded)
        << "the fragment does not decode";
}

TEST(Publish, TheVideosMouthOpensWithTheAudioLevel) {
    RtmpServer rtmp;
    Publishing kelvaro({rtmp.url()});
    const test::TemporaryFolder frames("kelvaro_published_frames");
    test::WsClient speaker(kelvaro.server().port());
    const auto mouth_at = [&](const char* level) {
        speaker.send_text(std::string(R"({"type": "audio_level", "value": )") + level + "}");
        std::this_thread::sleep_for(300ms); // the mouth's tenth of a second to close, and more
        // The speaker reads its frames meanwhile, as a client that stops reading is let go.
        auto decoded =
            std::async(std::launch::async, [&] { return frame_from(rtmp.url(), frames.path()); });
        while (decoded.wait_for(0s) != std::future_status::ready)
            (void)speaker.read();
        const cv::Mat frame = decoded.get();
        EXPECT_EQ(frame.size(), cv::Size(512, 512));
        return frame.empty() ? -1 : test::mouth_interior_pixels(frame);
    };
    const int closed = mouth_at("0");
    const int open = mouth_at("1");
    EXPECT_GT(open, 200);
    EXPECT_LT(closed, open / 4);
}

// Recording into files of four formats at once, with drawing paused while nobody watches: the
// recordings watch, so each gets its frames, and each is whole once the program has been stopped,
// its index written. The program is stopped once every file holds a second or so of video, which
// a sanitized build, slow to start, takes far longer to write than a plain one.
TEST(Publish, FilesAreWholeAfterTheProgramStops) {
    const test::TemporaryFolder folder("kelvaro_recordings");
    const std::map<std::string, std::string> formats{{"avatar.mp4", "mov,mp4,m4a,3gp,3g2,mj2"},
                                                     {"avatar.mkv", "matroska,webm"},
                                                     {"avatar.ts", "mpegts"},
                                                     {"avatar.flv", "flv"}};
    std::vector<std::string> files;
    for (const auto& [name, format] : formats)
        files.push_back((folder.path() / name).string());
    {
        Publishing kelvaro(files, {"--pause-unwatched"});
        const auto written = [&] {
            return std::all_of(files.begin(), files.end(), [](const std::string& file) {
                std::error_code missing;
                return std::filesystem::file_size(file, missing) > 150'000 && !missing;
            });
        };
        for (const auto deadline = std::chrono::steady_clock::now() + 60s;
             !written() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(100ms);
        kelvaro.server().send_signal(SIGTERM);
        ASSERT_TRUE(kelvaro.server().wait_for_exit(10s));
    }
    for (const auto& [name, format] : formats) {
        const auto file = probe((folder.path() / name).string(), "-count_packets");
        EXPECT_EQ(file.count("format_name") ? file.at("format_name") : "", format) << name;
        EXPECT_EQ(file.count("codec_name") ? file.at("codec_name") : "", "h264") << name;
        const int packets =
            file.count("nb_read_packets") ? std::stoi(file.at("nb_read_packets")) : 0;
        // A second or so of frames; none at all if drawing paused.
        EXPECT_GT(packets, 10) << name;
    }
}

// What can never be published ends the program at start with one line saying why; so does a
// program without its publishing module, which it looks for beside itself and where an
// installation puts it.
TEST(Publish, ImpossiblePublishingIsRefusedAtStart) {
    const test::TemporaryFolder folder("kelvaro_alone");
    const fs::path alone = folder.path() / "bin" / "kelvaro";
    fs::create_directories(alone.parent_path());
    fs::copy_file(KELVARO_BINARY, alone);
    const struct {
        std::string program;
        std::vector<std::string> arguments;
        std::string line;
    } cases[] = {
        {KELVARO_BINARY,
         {"--publish", "avatar.txt"},
         "kelvaro: --publish avatar.txt: its extension names no video format (.mp4, .mkv, .ts, "
         ".flv, ...)"},
        {KELVARO_BINARY,
         {"--size", "511x512", "--publish", "avatar.ts"},
         "kelvaro: --publish needs an even width and height (--size 511x512)"},
        {alone.string(),
         {"--publish", "avatar.ts"},
         "kelvaro: cannot publish: the publishing module is in neither " +
             (folder.path() / "bin" / "kelvaro-publish.so").string() + " nor " +
             (folder.path() / "lib" / "kelvaro" / "kelvaro-publish.so").string()},
    };
    for (const auto& c : cases) {
        test::ServerProcess kelvaro(c.program.c_str(), {.arguments = c.arguments});
        EXPECT_EQ(kelvaro.wait_for_exit(10s), 2 << 8) << c.line;
        EXPECT_EQ(kelvaro.stderr_line(1s), c.line);
    }
}

// The encoders' libraries make every start that loads them slower, so only publishing loads them.
TEST(Publish, TheEncodersAreLoadedOnlyToPublish) {
    const test::TemporaryFolder folder("kelvaro_loaded");
    for (const bool publishing : {false, true}) {
        test::Launch launch;
        if (publishing)
            launch.arguments = {"--publish", (folder.path() / "avatar.ts").string()};
        test::ServerProcess kelvaro(KELVARO_BINARY, launch);
        std::ifstream maps("/proc/" + std::to_string(kelvaro.pid()) + "/maps");
        const std::string mapped{std::istreambuf_iterator<char>(maps), {}};
        EXPECT_EQ(has(mapped, "/kelvaro-publish.so"), publishing) << publishing;
        EXPECT_EQ(has(mapped, "/libavcodec.so"), publishing) << publishing;
    }
}

// RTMPS carries the stream key, so the server has to prove its name first: one whose certificate
// no trusted authority has signed gets not a byte of the stream (the RTMP handshake would come
// first), and the program says so and keeps trying.
TEST(Publish, RtmpsRefusesAServerWhoseCertificateIsNotTrusted) {
    const UntrustedTlsServer server;
    Publishing kelvaro({server.url()});
    std::string seen;
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_TRUE(kelvaro.error_line_appears(
            [&](const std::string& line) {
                return line.starts_with("publish " + server.url() + ": cannot connect");
            },
            10s, seen))
            << seen;
    EXPECT_EQ(server.bytes_received(), 0U);
}

// The server goes away mid-stream and comes back on the same port: the program says it lost the
// connection, keeps trying, and publishes again, so that the HLS stream gets new fragments.
TEST(Publish, PublishingResumesWhenTheServerComesBack) {
    RtmpServer rtmp;
    Publishing kelvaro({rtmp.url()});
    ASSERT_TRUE(rtmp.new_fragment(fs::file_time_type::min(), 20s))
        << "no HLS fragment before the server went";

    rtmp.stop();
    std::string seen;
    EXPECT_TRUE(kelvaro.error_line_appears(
        [&](const std::string& line) {
            return line.starts_with("publish " + rtmp.url() + ": lost the connection (");
        },
        10s, seen))
        << seen;
    std::this_thread::sleep_for(1500ms); // a failed attempt or two while the server is gone
    const auto restarted = fs::file_time_type::clock::now();
    rtmp.start();
    EXPECT_TRUE(kelvaro.error_line_appears(
        [&](const std::string& line) {
            return line == "publish " + rtmp.url() + ": publishing again";
        },
        15s, seen))
        << seen;
    const auto fragment = rtmp.new_fragment(restarted, 20s);
    ASSERT_TRUE(fragment) << "no new HLS fragment after the server came back";
    EXPECT_TRUE(run("ffmpeg -v error -i '" + fragment->string() + "' -f null -").succeeded);
}

// Timing: what the video's frame rate is, and that a publisher with no server costs the
// WebSocket clients nothing.

// Four seconds of the RTMP stream as recorded by its first viewer carry about 30 frames a second.
TEST(PublishTiming, TheStreamCarriesThirtyFramesASecond) {
    RtmpServer rtmp;
    Publishing kelvaro({rtmp.url()});
    const test::TemporaryFolder folder("kelvaro_rtmp_recording");
    const std::string recording = (folder.path() / "recording.flv").string();
    ASSERT_TRUE(run("ffmpeg -v error -y -i '" + rtmp.url() + "' -t 4 -c copy '" + recording + "'")
                    .succeeded);
    const auto file = probe(recording, "-count_packets");
    ASSERT_TRUE(file.count("nb_read_packets") && file.count("duration"));
    const double rate = std::stod(file.at("nb_read_packets")) / std::stod(file.at("duration"));
    EXPECT_NEAR(rate, 30, 3);
}

// Nothing listens where the program publishes: it says so, in one line without the URL's secrets,
// tries again later and later, and its WebSocket clients get their full 30 frames a second.
TEST(PublishTiming, AServerThatIsDownCostsTheClientsNothing) {
    const std::string port = std::to_string(free_port());
    Publishing kelvaro({"rtmp://user:secret@127.0.0.1:" + port + "/live/avatar?key=secret"});
    const std::string shown = "rtmp://127.0.0.1:" + port + "/live/avatar";
    const test::FrameCounter client(kelvaro.server().port());
    ASSERT_TRUE(client.receives(5, 10s)) << client.failure();

    std::string seen;
    for (const char* pause : {"1 s", "2 s", "4 s"})
        EXPECT_TRUE(kelvaro.error_line_appears(
            [&](const std::string& line) {
                return line == "publish " + shown +
                                   ": cannot connect (Connection refused); "
                                   "trying again in " +
                                   pause;
            },
            10s, seen))
            << seen;
    EXPECT_FALSE(has(seen, "secret")) << seen;

    const int before = client.count();
    std::this_thread::sleep_for(2s);
    EXPECT_GE(client.count() - before, 54) << "frames in two seconds";
}

} // namespace
