// The built program's settings from its real sources: command lines, KELVARO_* variables and a
// settings file, each read by the program itself. First what it says and whether it exits, then,
// for the settings that show in what it serves, whether it serves with them.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "support/frame_counter.hpp"
#include "support/frame_decoding.hpp"
#include "support/raw_websocket.hpp"
#include "support/server_process.hpp"
#include "support/temporary_folder.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using Variables = std::vector<std::pair<std::string, std::string>>;

// A port no one listens on now: the system picks it, and it is let go at once for the program.
unsigned short free_port() {
    // The socket is bound to port 0 on the loopback address, so the system assigns a free port,
    // and getsockname then reads which port it chose.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Each step runs only when the one before it succeeded, so picked is false if creating,
    // binding or querying the socket failed.
    const bool picked =
        fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    // Closing the socket releases the port before the program is launched, so the program can bind
    // it itself.
    close(fd);
    if (!picked)
        throw std::runtime_error("no free port");
    // sin_port is in network byte order; ntohs turns it into the ordinary number.
    return ntohs(address.sin_port);
}

// Every "{name}" in `text` replaced by its value.
std::string filled(std::string text, const Variables& with) {
    // Placeholders are replaced in the order given, and each search resumes where the last value
    // was put. For example, "port = {port}" with {port} as 8080 becomes "port = 8080".
    for (const auto& [name, value] : with)
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at))
            text.replace(at, name.size(), value);
    return text;
}

// The sample model, which the program finds beside itself when --model names none.
const std::string sample_model = (std::filesystem::path(KELVARO_BINARY).parent_path() /
                                  "resources/Resources/v3/Haru/Haru.model3.json")
                                     .string();

// ---- What the program says, and whether it exits

// One way of starting the program. Arguments, variables and the settings file may say {port} for
// a free port picked for the case, {file} for the settings file, {model} for the sample model.
// A case that says {port} sets the port itself; the others get --port 0 first, so they can run
// beside each other.
struct OptionCase {
    // Used as the test's name suffix by case_name, so it must be made of letters, digits and
    // underscores, as gtest requires.
    std::string name{};
    std::vector<std::string> arguments{};
    // Name and value pairs set in the program's environment; the values may hold placeholders, the
    // names may not.
    Variables environment{};
    // When set, this text is written to {file} with its placeholders filled, before the program
    // starts.
    std::optional<std::string> file{};
    // The exit status; none when the program serves, still running after its start-up line.
    std::optional<int> status{};
    // The first line on standard output when it serves or exits with 0, else on standard error
    // (its only line there, with status 2). {port} is the port the program serves on.
    std::string line{};
};

// gtest finds PrintTo through argument-dependent lookup and prints a failing case by its name
// instead of its raw bytes.
void PrintTo(const OptionCase& c, std::ostream* out) {
    *out << c.name;
}

// {port} is filled with the port the program actually serves on only when the line is compared.
const std::string serving_on_localhost = "Starting WebSocket server on ws://localhost:{port}";
const std::string serving_beyond_loopback =
    "kelvaro: --host 0.0.0.0 lets other machines connect and needs an access token: give one with "
    "KELVARO_TOKEN, token = \"…\" in the settings file, or --token";

// A case that keeps running: status stays empty, and the line defaults to the localhost start-up
// line.
OptionCase serves(std::string name, std::vector<std::string> arguments,
                  std::string line = serving_on_localhost) {
    return {.name = std::move(name), .arguments = std::move(arguments), .line = std::move(line)};
}

// A case that must exit with status 2 and print `line` as its only line on standard error.
OptionCase fails(std::string name, std::vector<std::string> arguments, std::string line) {
    return {.name = std::move(name),
            .arguments = std::move(arguments),
            .status = 2,
            .line = std::move(line)};
}

std::vector<OptionCase> option_cases() {
    // ModelMissingEndsTheProgramWhenAsked is the one case with status 1: the program starts, then
    // stops, and only its standard-error line is checked.
    return {
        serves("NoOptions", {}),
        {.name = "Help",
         .arguments = {"--help"},
         .status = 0,
         .line = "Usage: kelvaro [OPTION]..."},
        {.name = "Version", .arguments = {"--version"}, .status = 0, .line = "kelvaro 0.9.0"},
        fails("UnknownOption", {"--colour", "red"},
              "kelvaro: unknown option --colour (see --help)"),
        fails("UnexpectedArgument", {"model.json"},
              R"(kelvaro: unexpected argument "model.json" (see --help))"),

        // Each option, valid and not.
        serves("Port", {"--port", "{port}"}),
        fails("PortOutOfRange", {"--port", "65536"},
              R"(kelvaro: --port must be a port number from 0 to 65535 (got "65536"))"),
        serves("HostLoopbackAddress", {"--host", "127.0.0.1"},
               "Starting WebSocket server on ws://127.0.0.1:{port}"),
        serves("HostIpv6Loopback", {"--host", "::1"},
               "Starting WebSocket server on ws://[::1]:{port}"),
        fails("HostBeyondThisMachine", {"--host", "0.0.0.0"}, serving_beyond_loopback),
        fails("HostMalformed", {"--host", "my host"},
              R"(kelvaro: --host must be an IP address or a host name (got "my host"))"),
        serves("Model", {"--model", "{model}"}),
        {.name = "ModelMissingEndsTheProgramWhenAsked",
         .arguments = {"--model", "/nonexistent/avatar.model3.json", "--exit-on-render-failure"},
         .status = 1,
         .line = "Render thread stopped: /nonexistent/avatar.model3.json: cannot open the file"},
        serves("Size", {"--size", "320x240"}),
        fails("SizeTooSmall", {"--size", "15x480"},
              "kelvaro: --size must be WIDTHxHEIGHT, each a whole number from 16 to 4096 "
              R"((got "15x480"))"),
        serves("Fps", {"--fps", "60"}),
        fails("FpsZero", {"--fps", "0"},
              R"(kelvaro: --fps must be a whole number from 1 to 120 (got "0"))"),
        serves("Quality", {"--quality", "10"}),
        fails("QualityTooHigh", {"--quality", "101"},
              R"(kelvaro: --quality must be a whole number from 1 to 100 (got "101"))"),
        serves("Background", {"--background", "#00ff00"}),
        fails("BackgroundByName", {"--background", "green"},
              R"(kelvaro: --background must be a colour written #rrggbb (got "green"))"),
        serves("NoViewer", {"--no-viewer"}),
        fails("NoViewerGivenAValue", {"--no-viewer=false"}, "kelvaro: --no-viewer takes no value"),
        serves("Token", {"--token", "s3cr3t"}),
        fails("TokenWithASpaceIsNotRepeated", {"--token", "my secret"},
              "kelvaro: --token must be letters, digits and - . _ ~"),
        serves("ExitOnRenderFailure", {"--exit-on-render-failure"}),
        serves("MaxConnections", {"--max-connections", "8"}),
        fails("MaxConnectionsZero", {"--max-connections", "0"},
              "kelvaro: --max-connections must be a whole number from 1 to 1000000 "
              R"((got "0"))"),
        fails("MissingValue", {"--fps"},
              "kelvaro: --fps needs a value: a whole number from 1 to 120"),

        // Several together.
        serves("Combined",
               {"--port", "{port}", "--size", "640x480", "--fps", "60", "--quality", "90",
                "--background", "#102030", "--no-viewer", "--max-connections", "100"}),
        fails("CombinedWithOneBad", {"--size", "640x480", "--fps", "0", "--quality", "90"},
              R"(kelvaro: --fps must be a whole number from 1 to 120 (got "0"))"),

        // The environment.
        {.name = "VariablePort",
         .environment = {{"KELVARO_PORT", "{port}"}},
         .line = serving_on_localhost},
        {.name = "VariableFpsZero",
         .environment = {{"KELVARO_FPS", "0"}},
         .status = 2,
         .line = R"(kelvaro: KELVARO_FPS must be a whole number from 1 to 120 (got "0"))"},
        {.name = "VariableHostBeyondThisMachine",
         .environment = {{"KELVARO_HOST", "0.0.0.0"}},
         .status = 2,
         .line = serving_beyond_loopback},
        {.name = "VariableSwitchAsWord",
         .environment = {{"KELVARO_NO_VIEWER", "yes"}},
         .status = 2,
         .line = R"(kelvaro: KELVARO_NO_VIEWER must be 1, true, 0 or false (got "yes"))"},
        {.name = "OptionBeatsVariable",
         .arguments = {"--fps", "30"},
         .environment = {{"KELVARO_FPS", "abc"}},
         .line = serving_on_localhost},

        // The settings file.
        {.name = "FilePort",
         .arguments = {"--config", "{file}"},
         .file = "port = {port}\nsize = \"320x240\"\nno-viewer = true\n",
         .line = serving_on_localhost},
        {.name = "FileNamedByVariable",
         .environment = {{"KELVARO_CONFIG", "{file}"}},
         .file = "port = {port}\n",
         .line = serving_on_localhost},
        {.name = "VariableBeatsFile",
         .arguments = {"--config", "{file}"},
         .environment = {{"KELVARO_PORT", "{port}"}},
         .file = "port = 1\n",
         .line = serving_on_localhost},
        {.name = "FileValueOutOfRange",
         .arguments = {"--config", "{file}"},
         .file = "size = \"320x240\"\nfps = 0\n",
         .status = 2,
         .line = "kelvaro: {file}:2:7: fps must be a whole number from 1 to 120 (got 0)"},
        {.name = "FileUnknownKey",
         .arguments = {"--config", "{file}"},
         .file = "colour = \"red\"\n",
         .status = 2,
         .line = R"(kelvaro: {file}:1:1: unknown setting "colour")"},
        fails("FileMissing", {"--config", "/nonexistent/kelvaro.toml"},
              "kelvaro: cannot read the settings file /nonexistent/kelvaro.toml (--config): No "
              "such file or directory"),
    };
}

// For example, VariablePort names "{port}" through KELVARO_PORT, so the test picks a port for it
// and does not add --port 0.
bool names_port(const OptionCase& c) {
    const auto has = [](std::string_view text) { return text.find("{port}") != text.npos; };
    return std::ranges::any_of(c.arguments, has) ||
           std::ranges::any_of(c.environment, [&](const auto& v) { return has(v.second); }) ||
           (c.file && has(*c.file));
}

class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, ExitStatusAndFirstLine) {
    const OptionCase& c = GetParam();
    // Each case gets its own folder, so the settings files of cases running side by side do not
    // collide.
    const test::TemporaryFolder folder("kelvaro-options");
    const std::string file = (folder.path() / "kelvaro.toml").string();
    // 0: the program is given --port 0 and picks its own.
    const unsigned short port = names_port(c) ? free_port() : 0;
    const Variables placeholders{
        {"{port}", std::to_string(port)}, {"{file}", file}, {"{model}", sample_model}};
    // The program reads the file at start-up, so it must be written in full before the launch
    // below.
    if (c.file)
        std::ofstream(file) << filled(*c.file, placeholders);
    // A case that names its port gets no extra --port, so the port comes only from its own
    // settings. Every other case gets --port 0, and the system picks the port.
    test::Launch launch{.port = port != 0 ? std::nullopt : std::optional<unsigned short>(0)};
    for (const std::string& argument : c.arguments)
        launch.arguments.push_back(filled(argument, placeholders));
    for (const auto& [name, value] : c.environment)
        launch.environment.emplace_back(name, filled(value, placeholders));

    test::ServerProcess program(KELVARO_BINARY, launch);

    // Without an expected status, the program must be serving and must still be running.
    if (!c.status) {
        // When there is no start-up line, the first line on standard error, if any, is shown to
        // explain why.
        ASSERT_TRUE(program.startup_line().has_value()) << program.stderr_line(1s).value_or("");
        // With --port 0, the served port is known only from what the program reports.
        const unsigned short serving = port != 0 ? port : program.port();
        EXPECT_EQ(*program.startup_line(), filled(c.line, {{"{port}", std::to_string(serving)}}));
        EXPECT_EQ(program.port(), serving);
        // A port named by the settings is named before the program listens on it.
        EXPECT_NO_THROW(test::RawConnection(program.port(), std::nullopt, 5s))
            << "nothing listens on the port named";
        // The program must still be running 300 ms after its start-up line, and it must have
        // written nothing to standard error.
        EXPECT_FALSE(program.wait_for_exit(300ms).has_value()) << "it stopped";
        EXPECT_EQ(program.stderr_line(100ms), std::nullopt);
        return;
    }
    // A program that is still running after ten seconds fails the case as "still running".
    const auto status = program.wait_for_exit(10s);
    ASSERT_TRUE(status.has_value()) << "still running";
    // A death by signal has no exit status, so WIFEXITED must hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), *c.status);
    // The expected line may name the settings file, as in "{file}:2:7:", so it is filled with
    // every placeholder.
    const std::string line = filled(c.line, placeholders);
    // Status 0 (help, version): the line is on standard output, and standard error stays silent.
    if (c.status == 0) {
        EXPECT_EQ(program.startup_line(), line);
        EXPECT_EQ(program.stderr_line(1s), std::nullopt);
    } else if (c.status == 2) {
        EXPECT_EQ(program.startup_line(), std::nullopt) << "standard output stays empty";
        EXPECT_EQ(program.stderr_line(1s), line);
        EXPECT_EQ(program.stderr_line(1s), std::nullopt) << "one line only";
    } else { // it started, then failed
        // For any other status the program had started, so only the standard-error line is
        // checked, and not what it wrote on standard output.
        EXPECT_EQ(program.stderr_line(1s), line);
    }
}

std::string case_name(const testing::TestParamInfo<OptionCase>& row) {
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(CommandLines, Options, testing::ValuesIn(option_cases()), case_name);

// Reads the whole --help text and checks that every option has an entry and that the text names
// the option's variable.
TEST(OptionsManual, HelpHasAnEntryForEveryOptionWithItsVariable) {
    test::ServerProcess program(KELVARO_BINARY, {.arguments = {"--help"}});
    // startup_line holds the first line of standard output, so it goes first, and the rest is read
    // until no line comes within 2 s.
    std::string manual = program.startup_line().value_or("") + '\n';
    while (const auto line = program.stdout_line(2s))
        manual += *line + '\n';
    // An entry is an indented line that starts with its option, "-h, --help" with both.
    std::set<std::string> entries;
    std::istringstream lines(manual);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        // The first word of the line: for "  -h, --help ..." it is "-h,", and the check below
        // replaces it with "--help".
        words >> word;
        // Only the short "-h," form is skipped. An entry written with some other short form would
        // be recorded under its short name.
        if (line.starts_with("  -") && word == "-h,")
            words >> word;
        if (line.starts_with("  -"))
            entries.insert(word);
    }
    // Each const char* in the list becomes a std::string, so substr below works on it.
    for (const std::string option :
         {"--port", "--host", "--model", "--size", "--fps", "--quality", "--background",
          "--no-viewer", "--token", "--exit-on-render-failure", "--max-connections", "--config"}) {
        EXPECT_TRUE(entries.contains(option)) << option;
        // The variable name comes from the option: "--max-connections" drops its leading dashes,
        // turns its dashes into underscores and is upper-cased, giving "KELVARO_MAX_CONNECTIONS".
        std::string variable = "KELVARO_";
        for (const char c : option.substr(2))
            variable += c == '-' ? '_' : static_cast<char>(std::toupper(c));
        // The phrase "variable KELVARO_..." may appear anywhere in the text, not only on the
        // option's own entry line.
        EXPECT_NE(manual.find("variable " + variable), std::string::npos) << variable;
    }
    EXPECT_TRUE(entries.contains("--help"));
    EXPECT_TRUE(entries.contains("--version"));
}

// ---- What the program serves with its settings

// The Base64 JPEG of a frame message.
std::string_view frame_data(std::string_view message) {
    // A frame message is exactly this prefix, then the Base64 text, then `"}`; any other message
    // gives an empty view.
    constexpr std::string_view prefix = R"({"type": "frame", "data": ")";
    if (!message.starts_with(prefix) || !message.ends_with("\"}"))
        return {};
    // The length leaves out the prefix and the two closing characters, so `{"type": "frame",
    // "data": "QUJD"}` gives "QUJD". The view points into `message`, so that text must outlive it.
    return message.substr(prefix.size(), message.size() - prefix.size() - 2);
}

// A program started with settings from any source, serving.
class Served {
  public:
    // A settings file, when given, is written into the folder and named with --config after all
    // other arguments.
    Served(std::vector<std::string> arguments, Variables environment = {},
           std::optional<std::string> file = std::nullopt) {
        if (file) {
            const std::string name = (folder_.path() / "kelvaro.toml").string();
            std::ofstream(name) << *file;
            arguments.insert(arguments.end(), {"--config", name});
        }
        // program_ is an optional so the process starts only after the file exists. folder_ is
        // declared first, so it is built before program_ and destroyed after it.
        program_.emplace(KELVARO_BINARY, test::Launch{.arguments = std::move(arguments),
                                                      .environment = std::move(environment)});
    }

    // Callers check that this is not 0 before they connect.
    [[nodiscard]] unsigned short port() const { return program_->port(); }

    // A frame a new client receives, decoded; empty when none came.
    [[nodiscard]] cv::Mat frame() const { return test::decode_frame(frame_data(message())); }
    // Each call opens a new client, returns the first message it reads and closes the client on
    // return.
    [[nodiscard]] std::string message() const {
        test::WsClient client(port());
        return client.read();
    }

  private:
    test::TemporaryFolder folder_{"kelvaro-options"};
    std::optional<test::ServerProcess> program_;
};

// One configuration and the frame it should give: the frame's size and the colour of its top-left
// pixel.
struct FrameCase {
    std::string name;
    std::vector<std::string> arguments;
    Variables environment;
    std::optional<std::string> file;
    // cv::Size takes width, then height, so {320, 240} is 320 pixels wide and 240 high.
    cv::Size size;
    cv::Vec3b corner; // blue, green, red: the background, which no avatar covers at the corner
};

// The order is blue, green, red, so this is #e0e8f2 written as --background would write it.
const cv::Vec3b default_background{0xf2, 0xe8, 0xe0};

// --background is written #rrggbb but corners are BGR, so "#ff0000" expects {0, 0, 255}. In
// OptionOverVariableOverFile the size comes from the option and the background from the variable,
// while the file's values lose both times.
const FrameCase frame_cases[] = {
    {"Defaults", {}, {}, {}, {512, 512}, default_background},
    {"SizeOption", {"--size", "320x240"}, {}, {}, {320, 240}, default_background},
    {"BackgroundOption", {"--background", "#00ff00"}, {}, {}, {512, 512}, {0, 255, 0}},
    {"FromTheEnvironment",
     {},
     {{"KELVARO_SIZE", "200x100"}, {"KELVARO_BACKGROUND", "#ff0000"}},
     {},
     {200, 100},
     {0, 0, 255}},
    {"FromASettingsFile",
     {},
     {},
     "size = \"128x256\"\nbackground = \"#0000ff\"\n",
     {128, 256},
     {255, 0, 0}},
    {"OptionOverVariableOverFile",
     {"--size", "320x240"},
     {{"KELVARO_SIZE", "100x100"}, {"KELVARO_BACKGROUND", "#00ff00"}},
     "size = \"64x64\"\nbackground = \"#ff0000\"\n",
     {320, 240},
     {0, 255, 0}},
};

class FramesWithSettings : public testing::TestWithParam<FrameCase> {};

TEST_P(FramesWithSettings, HaveTheirSizeAndBackground) {
    const FrameCase& c = GetParam();
    // A new program is started for each case and stops when served goes out of scope at the end of
    // the test.
    const Served served(c.arguments, c.environment, c.file);
    ASSERT_NE(served.port(), 0);
    const cv::Mat frame = served.frame();
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame.size(), c.size);
    // A flat colour survives JPEG within a few steps a channel.
    const cv::Vec3b corner = frame.at<cv::Vec3b>(0, 0);
    // A tolerance of 12 per channel lets 0xe0 match anything from 212 to 236.
    for (int channel = 0; channel < 3; ++channel)
        EXPECT_NEAR(corner[channel], c.corner[channel], 12) << "channel " << channel << " (BGR)";
}

std::string frame_case_name(const testing::TestParamInfo<FrameCase>& row) {
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Settings, FramesWithSettings, testing::ValuesIn(frame_cases),
                         frame_case_name);

TEST(ServedWithSettings, LowQualityMakesMuchSmallerFrames) {
    // The avatar moves a little from frame to frame: the median of a few frames for each.
    const auto median_size = [](const Served& served) {
        test::WsClient client(served.port());
        std::vector<std::size_t> sizes;
        for (int i = 0; i < 5; ++i)
            sizes.push_back(frame_data(client.read()).size());
        std::ranges::sort(sizes);
        return sizes[sizes.size() / 2];
    };
    // Each Served is a temporary, so the default program stops before the one at quality 10
    // starts.
    const std::size_t usual = median_size(Served(std::vector<std::string>{}));
    const std::size_t low = median_size(Served({"--quality", "10"}));
    std::printf("frames of %zu bytes of Base64 at quality 80, %zu at quality 10\n", usual, low);
    EXPECT_GT(low, 0u);
    // Quality 10 must more than halve the size: with 20000 bytes at the defaults, it may have at
    // most 9999.
    EXPECT_LT(low * 2, usual);
}

// Sends `request` on its own connection and returns the answer's status line.
std::string status_line(unsigned short port, const std::string& request) {
    // read_to_end reads until the server closes the connection, which the request's "Connection:
    // close" asks for.
    test::RawConnection connection(port);
    connection.send(request);
    const std::string answer = connection.read_to_end();
    // Keeps what comes before the first CRLF; an answer without one is returned whole.
    return answer.substr(0, answer.find("\r\n"));
}

TEST(ServedWithSettings, WithoutTheViewerOnlyWebSocketIsServed) {
    const Served served({"--no-viewer"});
    ASSERT_NE(served.port(), 0);
    // Each viewer path, the root page included, must answer 404 when --no-viewer is given.
    for (const char* path : {"/", "/viewer.js", "/frame.jpg", "/stream.mjpg"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(status_line(served.port(), std::string("GET ") + path + " HTTP/1.1\r\n" +
                                                 test::host_header(served.port()) +
                                                 "Connection: close\r\n\r\n"),
                  "HTTP/1.1 404 Not Found");
    }
    // The WebSocket side still sends frames.
    EXPECT_FALSE(served.frame().empty());
}

// Frame rates, hence its own suite for the timing label.
TEST(ServedWithSettingsTiming, FramesComeAtTheAskedRate) {
    const Served served({"--fps", "15"});
    ASSERT_NE(served.port(), 0);
    const test::FrameCounter counter(served.port());
    // Waiting for three frames first keeps start-up delay out of the rate being measured.
    ASSERT_TRUE(counter.receives(3, 10s)) << counter.failure();
    const int before = counter.count();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    // The time is measured instead of taken as 3 s, since the sleep can overrun. For example, 45
    // frames in 3.02 s gives about 14.9 a second.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = (counter.count() - before) / seconds;
    std::printf("%.1f frames a second at --fps 15\n", rate);
    // The rate passes from 13.5 to 16.5 frames a second.
    EXPECT_NEAR(rate, 15, 1.5);
}

} // namespace
