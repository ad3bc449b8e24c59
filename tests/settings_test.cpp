#include "settings.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "puppet/lapp_model.hpp"
#include "support/temporary_folder.hpp"

namespace kelvaro {

void PrintTo(const Settings& s, std::ostream* out) {
    *out << "{port " << s.port << ", host " << s.host << ", token \"" << s.token << "\""
         << ", model " << s.model << ", size " << s.width << "x" << s.height << ", fps " << s.fps
         << ", quality " << s.quality << ", background " << int{s.background.red} << ","
         << int{s.background.green} << "," << int{s.background.blue} << ", viewer " << s.viewer
         << ", exit on render failure " << s.exit_on_render_failure << ", pause unwatched "
         << s.pause_unwatched << ", max connections " << s.max_connections << ", publish [";
    for (const std::string& target : s.publish)
        *out << target << ";";
    *out << "] at " << s.publish_bitrate << " kbit/s, config " << s.config << "}";
}

namespace {

struct Case {
    std::string name{};
    std::vector<std::string> args{};                  // after the program's name
    std::map<std::string, std::string> environment{}; // every other variable is unset
    std::optional<std::string> file{};                // the text of {file}, a settings file
    // On success, the change from the defaults; a case with a file expects it in `config`.
    std::function<void(Settings&)> expected = [](Settings&) {};
    int status = 0;           // of an exit
    std::string first_line{}; // of an exit's text
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// The name of a temporary settings file: args, variables and the first line say {file} for it.
std::string replace_file(std::string text, const std::string& file) {
    for (auto at = text.find("{file}"); at != std::string::npos; at = text.find("{file}", at))
        text.replace(at, 6, file);
    return text;
}

Case exits(std::string name, std::vector<std::string> args, int status, std::string first_line) {
    return {.name = std::move(name),
            .args = std::move(args),
            .status = status,
            .first_line = std::move(first_line)};
}

Case fails(std::string name, std::vector<std::string> args, std::string first_line) {
    return exits(std::move(name), std::move(args), 2, std::move(first_line));
}

Case sets(std::string name, std::vector<std::string> args,
          std::function<void(Settings&)> expected) {
    return {.name = std::move(name), .args = std::move(args), .expected = std::move(expected)};
}

std::vector<Case> cases() {
    return {
        sets("NoArguments", {}, [](Settings&) {}),

        // The program's own exits.
        exits("Help", {"--help"}, 0, "Usage: kelvaro [OPTION]..."),
        exits("HelpShort", {"-h"}, 0, "Usage: kelvaro [OPTION]..."),
        exits("HelpBeforeBadValues", {"--fps", "0", "--bogus", "--help"}, 0,
              "Usage: kelvaro [OPTION]..."),
        exits("Version", {"--version"}, 0, "kelvaro 0.9.0"),
        exits("VersionBeforeBadOptions", {"--bogus", "--version"}, 0, "kelvaro 0.9.0"),
        fails("UnknownOption", {"--colour", "red"},
              "kelvaro: unknown option --colour (see --help)"),
        fails("UnknownOptionWithValue", {"--colour=red"},
              "kelvaro: unknown option --colour (see --help)"),
        fails("UnknownShortOption", {"-p", "80"}, "kelvaro: unknown option -p (see --help)"),
        fails("UnexpectedArgument", {"model.json"},
              R"(kelvaro: unexpected argument "model.json" (see --help))"),
        fails("MissingValue", {"--fps"},
              "kelvaro: --fps needs a value: a whole number from 1 to 120"),
        fails("ValueIsTheNextOption", {"--fps", "--port", "9000"},
              "kelvaro: --fps needs a value: a whole number from 1 to 120"),
        fails("SwitchGivenAValue", {"--no-viewer=false"}, "kelvaro: --no-viewer takes no value"),

        // One option at a time, at its bounds and past them.
        sets("PortZero", {"--port", "0"}, [](Settings& s) { s.port = 0; }),
        sets("PortHighest", {"--port=65535"}, [](Settings& s) { s.port = 65535; }),
        fails("PortTooHigh", {"--port", "65536"},
              R"(kelvaro: --port must be a port number from 0 to 65535 (got "65536"))"),
        fails("PortNegative", {"--port=-1"},
              R"(kelvaro: --port must be a port number from 0 to 65535 (got "-1"))"),
        fails("PortTrailingText", {"--port", "80x"},
              R"(kelvaro: --port must be a port number from 0 to 65535 (got "80x"))"),
        fails("PortHugeNumber", {"--port", "99999999999999999999999"},
              R"(kelvaro: --port must be a port number from 0 to 65535 (got )"
              R"("99999999999999999999999"))"),
        fails("HostAllInterfacesWithoutToken", {"--host", "0.0.0.0"},
              "kelvaro: --host 0.0.0.0 lets other machines connect and needs an access token: give "
              "one with KELVARO_TOKEN, token = \"…\" in the settings file, or --token"),
        fails("HostIpv6AllInterfacesWithoutToken", {"--host", "::"},
              "kelvaro: --host :: lets other machines connect and needs an access token: give one "
              "with KELVARO_TOKEN, token = \"…\" in the settings file, or --token"),
        fails(
            "HostNameWithoutToken", {"--host", "avatar-1.example.org"},
            "kelvaro: --host avatar-1.example.org lets other machines connect and needs an access "
            "token: give one with KELVARO_TOKEN, token = \"…\" in the settings file, or --token"),
        sets("HostWithTokenKeepsIt", {"--host", "192.168.1.20", "--token", "k3y"},
             [](Settings& s) {
                 s.host = "192.168.1.20";
                 s.token = "k3y";
             }),
        sets("HostLoopbackIpv4", {"--host", "127.0.0.2"},
             [](Settings& s) { s.host = "127.0.0.2"; }),
        sets("HostLoopbackIpv6", {"--host", "::1"}, [](Settings& s) { s.host = "::1"; }),
        sets("HostLoopbackMapped", {"--host", "::ffff:127.0.0.1"},
             [](Settings& s) { s.host = "::ffff:127.0.0.1"; }),
        sets("HostLocalhostAnyCase", {"--host", "LocalHost"},
             [](Settings& s) { s.host = "LocalHost"; }),
        sets("HostEmptyIsLocalhost", {"--host", ""}, [](Settings&) {}),
        fails("HostWithSpace", {"--host", "my host"},
              R"(kelvaro: --host must be an IP address or a host name (got "my host"))"),
        fails("HostBadIpv4", {"--host", "300.1.1.1"},
              R"(kelvaro: --host must be an IP address or a host name (got "300.1.1.1"))"),
        fails("HostEmptyLabel", {"--host", "a..org"},
              R"(kelvaro: --host must be an IP address or a host name (got "a..org"))"),
        fails("HostLabelEndsInHyphen", {"--host", "a-.org"},
              R"(kelvaro: --host must be an IP address or a host name (got "a-.org"))"),
        fails("HostBracketedIpv6", {"--host", "[::1]"},
              R"(kelvaro: --host must be an IP address or a host name (got "[::1]"))"),
        sets("Model", {"--model", "/models/fox/fox.json"},
             [](Settings& s) { s.model = "/models/fox/fox.json"; }),
        sets("Size", {"--size", "640x480"},
             [](Settings& s) {
                 s.width = 640;
                 s.height = 480;
             }),
        sets("SizeBoundsCapitalX", {"--size", "16X4096"},
             [](Settings& s) {
                 s.width = 16;
                 s.height = 4096;
             }),
        fails("SizeTooSmall", {"--size", "15x480"},
              "kelvaro: --size must be WIDTHxHEIGHT, each a whole number from 16 to 4096 "
              R"((got "15x480"))"),
        fails("SizeTooLarge", {"--size", "640x4097"},
              "kelvaro: --size must be WIDTHxHEIGHT, each a whole number from 16 to 4096 "
              R"((got "640x4097"))"),
        fails("SizeOneNumber", {"--size", "640"},
              "kelvaro: --size must be WIDTHxHEIGHT, each a whole number from 16 to 4096 "
              R"((got "640"))"),
        fails("SizeNoHeight", {"--size", "640x"},
              "kelvaro: --size must be WIDTHxHEIGHT, each a whole number from 16 to 4096 "
              R"((got "640x"))"),
        sets("FpsBounds", {"--fps", "1"}, [](Settings& s) { s.fps = 1; }),
        sets("FpsHighest", {"--fps", "120"}, [](Settings& s) { s.fps = 120; }),
        fails("FpsZero", {"--fps", "0"},
              R"(kelvaro: --fps must be a whole number from 1 to 120 (got "0"))"),
        fails("FpsTooHigh", {"--fps", "121"},
              R"(kelvaro: --fps must be a whole number from 1 to 120 (got "121"))"),
        fails("FpsFraction", {"--fps", "29.97"},
              R"(kelvaro: --fps must be a whole number from 1 to 120 (got "29.97"))"),
        sets("Quality", {"--quality", "100"}, [](Settings& s) { s.quality = 100; }),
        fails("QualityZero", {"--quality", "0"},
              R"(kelvaro: --quality must be a whole number from 1 to 100 (got "0"))"),
        sets("Background", {"--background", "#00Ff7f"},
             [](Settings& s) {
                 s.background = {0x00, 0xff, 0x7f};
             }),
        fails("BackgroundWithoutHash", {"--background", "00ff7f"},
              R"(kelvaro: --background must be a colour written #rrggbb (got "00ff7f"))"),
        fails("BackgroundShort", {"--background", "#0f7"},
              R"(kelvaro: --background must be a colour written #rrggbb (got "#0f7"))"),
        fails("BackgroundNotHex", {"--background", "#00ff7g"},
              R"(kelvaro: --background must be a colour written #rrggbb (got "#00ff7g"))"),
        fails("BackgroundName", {"--background", "white"},
              R"(kelvaro: --background must be a colour written #rrggbb (got "white"))"),
        sets("NoViewer", {"--no-viewer"}, [](Settings& s) { s.viewer = false; }),
        sets("Token", {"--token", "s3cr3t-T0ken"}, [](Settings& s) { s.token = "s3cr3t-T0ken"; }),
        fails("TokenWithSpaceIsNotRepeated", {"--token", "my secret"},
              "kelvaro: --token must be letters, digits and - . _ ~"),
        sets("ExitOnRenderFailure", {"--exit-on-render-failure"},
             [](Settings& s) { s.exit_on_render_failure = true; }),
        sets("PauseUnwatched", {"--pause-unwatched"},
             [](Settings& s) { s.pause_unwatched = true; }),
        sets("MaxConnectionsBounds", {"--max-connections", "1"},
             [](Settings& s) { s.max_connections = 1; }),
        sets("MaxConnectionsHighest", {"--max-connections", "1000000"},
             [](Settings& s) { s.max_connections = 1'000'000; }),
        fails("MaxConnectionsZero", {"--max-connections", "0"},
              "kelvaro: --max-connections must be a whole number from 1 to 1000000 "
              R"((got "0"))"),
        fails("MaxConnectionsTooHigh", {"--max-connections", "1000001"},
              "kelvaro: --max-connections must be a whole number from 1 to 1000000 "
              R"((got "1000001"))"),

        // Several options together.
        sets("Combined",
             {"--port", "9000", "--size", "640x480", "--fps", "60", "--quality", "90",
              "--no-viewer", "--exit-on-render-failure", "--background", "#102030"},
             [](Settings& s) {
                 s.port = 9000;
                 s.width = 640;
                 s.height = 480;
                 s.fps = 60;
                 s.quality = 90;
                 s.viewer = false;
                 s.exit_on_render_failure = true;
                 s.background = {0x10, 0x20, 0x30};
             }),
        sets("RepeatedOptionLastWins", {"--fps", "10", "--fps", "20"},
             [](Settings& s) { s.fps = 20; }),
        fails("FirstBadValueIsReported", {"--fps", "0", "--quality", "0"},
              R"(kelvaro: --fps must be a whole number from 1 to 120 (got "0"))"),

        // Publishing: a list, kept in its order; a URL that fails is shown without its secrets.
        sets("PublishRepeatedKeepsEveryTargetInOrder",
             {"--publish", "rtmp://a/live/one", "--publish", "avatar.mkv", "--publish",
              "srt://b:9000", "--publish", "rtmps://c/live/key"},
             [](Settings& s) {
                 s.publish = {"rtmp://a/live/one", "avatar.mkv", "srt://b:9000",
                              "rtmps://c/live/key"};
             }),
        sets("PublishBitrate", {"--publish-bitrate", "100"},
             [](Settings& s) { s.publish_bitrate = 100; }),
        fails("PublishBitrateTooLow", {"--publish-bitrate", "99"},
              R"(kelvaro: --publish-bitrate must be a whole number from 100 to 50000 (got "99"))"),
        fails("PublishOtherScheme", {"--publish", "rtmp://a/live", "--publish", "http://a/live"},
              "kelvaro: --publish must be an rtmp://, rtmps:// or srt:// URL with a host, or a "
              R"(file path (got "http://a/live"))"),
        fails("PublishBadUrlShownWithoutSecrets",
              {"--publish", "udp://user:pass@host:1234/live/avatar?key=secret"},
              "kelvaro: --publish must be an rtmp://, rtmps:// or srt:// URL with a host, or a "
              R"(file path (got "udp://host:1234/live/avatar"))"),
        fails("PublishUrlWithoutHost", {"--publish", "rtmp:///live"},
              "kelvaro: --publish must be an rtmp://, rtmps:// or srt:// URL with a host, or a "
              R"(file path (got "rtmp:///live"))"),
        fails("PublishFolder", {"--publish", "recordings/"},
              "kelvaro: --publish must be an rtmp://, rtmps:// or srt:// URL with a host, or a "
              R"(file path (got "recordings/"))"),
        fails("PublishMissingValue", {"--publish"},
              "kelvaro: --publish needs a value: an rtmp://, rtmps:// or srt:// URL with a host, "
              "or a file path"),
        {.name = "PublishEnvironmentTakesSeveral",
         .environment = {{"KELVARO_PUBLISH", " rtmp://a/live/x  b.ts "}},
         .expected =
             [](Settings& s) {
                 s.publish = {"rtmp://a/live/x", "b.ts"};
             }},
        {.name = "PublishOptionReplacesTheEnvironmentsList",
         .args = {"--publish", "c.mp4"},
         .environment = {{"KELVARO_PUBLISH", "a.mp4 b.mp4"}},
         .expected = [](Settings& s) { s.publish = {"c.mp4"}; }},
        {.name = "PublishFileList",
         .args = {"--config", "{file}"},
         .file = "publish = [\"rtmp://a/live/x\", \"b.flv\"]\npublish-bitrate = 3000\n",
         .expected =
             [](Settings& s) {
                 s.publish = {"rtmp://a/live/x", "b.flv"};
                 s.publish_bitrate = 3000;
             }},
        {.name = "PublishFileOneString",
         .args = {"--config", "{file}"},
         .file = "publish = \"b.flv\"\n",
         .expected = [](Settings& s) { s.publish = {"b.flv"}; }},
        {.name = "PublishFileListOfNumbers",
         .args = {"--config", "{file}"},
         .file = "publish = [1935]\n",
         .status = 2,
         .first_line = "kelvaro: {file}:1:11: publish must be a list of strings (got an array)"},

        // The environment.
        {.name = "EnvironmentEverySetting",
         .environment = {{"KELVARO_PORT", "9001"},
                         {"KELVARO_HOST", "0.0.0.0"},
                         {"KELVARO_TOKEN", "from-env"},
                         {"KELVARO_MODEL", "env-model.json"},
                         {"KELVARO_SIZE", "320x240"},
                         {"KELVARO_FPS", "15"},
                         {"KELVARO_QUALITY", "50"},
                         {"KELVARO_BACKGROUND", "#ffffff"},
                         {"KELVARO_NO_VIEWER", "1"},
                         {"KELVARO_EXIT_ON_RENDER_FAILURE", "true"},
                         {"KELVARO_MAX_CONNECTIONS", "10"}},
         .expected =
             [](Settings& s) {
                 s.port = 9001;
                 s.host = "0.0.0.0";
                 s.token = "from-env";
                 s.model = "env-model.json";
                 s.width = 320;
                 s.height = 240;
                 s.fps = 15;
                 s.quality = 50;
                 s.background = {0xff, 0xff, 0xff};
                 s.viewer = false;
                 s.exit_on_render_failure = true;
                 s.max_connections = 10;
             }},
        {.name = "EnvironmentHostWithToken",
         .environment = {{"KELVARO_HOST", "10.0.0.1"}, {"KELVARO_TOKEN", "from-env"}},
         .expected =
             [](Settings& s) {
                 s.host = "10.0.0.1";
                 s.token = "from-env";
             }},
        {.name = "EnvironmentEmptyIsUnset",
         .environment = {{"KELVARO_PORT", ""}, {"KELVARO_NO_VIEWER", ""}}},
        {.name = "EnvironmentSwitchOff",
         .environment = {{"KELVARO_NO_VIEWER", "false"}, {"KELVARO_EXIT_ON_RENDER_FAILURE", "0"}}},
        {.name = "EnvironmentPortTooHigh",
         .environment = {{"KELVARO_PORT", "99999"}},
         .status = 2,
         .first_line =
             R"(kelvaro: KELVARO_PORT must be a port number from 0 to 65535 (got "99999"))"},
        {.name = "EnvironmentSwitchWord",
         .environment = {{"KELVARO_NO_VIEWER", "yes"}},
         .status = 2,
         .first_line = R"(kelvaro: KELVARO_NO_VIEWER must be 1, true, 0 or false (got "yes"))"},
        {.name = "EnvironmentNewlineStaysOnOneLine",
         .environment = {{"KELVARO_FPS", "30\n"}},
         .status = 2,
         .first_line =
             R"(kelvaro: KELVARO_FPS must be a whole number from 1 to 120 (got "30\x0a"))"},

        // The settings file.
        {.name = "FileEverySetting",
         .args = {"--config", "{file}"},
         .file = R"(# every key the file takes
port = 9002
host = "::"
token = "from-file"
model = "file-model.json"
size = "800x600"
fps = 24
quality = 70
background = "#000000"
no-viewer = true
exit-on-render-failure = true
max-connections = 100
)",
         .expected =
             [](Settings& s) {
                 s.port = 9002;
                 s.host = "::";
                 s.token = "from-file";
                 s.model = "file-model.json";
                 s.width = 800;
                 s.height = 600;
                 s.fps = 24;
                 s.quality = 70;
                 s.background = {0, 0, 0};
                 s.viewer = false;
                 s.exit_on_render_failure = true;
                 s.max_connections = 100;
             }},
        {.name = "FileNamedByVariable",
         .environment = {{"KELVARO_CONFIG", "{file}"}},
         .file = "fps = 12\n",
         .expected = [](Settings& s) { s.fps = 12; }},
        {.name = "FileHostWithToken",
         .args = {"--config", "{file}"},
         .file = "host = \"0.0.0.0\"\ntoken = \"from-file\"\n",
         .expected =
             [](Settings& s) {
                 s.host = "0.0.0.0";
                 s.token = "from-file";
             }},
        {.name = "FileSwitchesOff",
         .args = {"--config", "{file}"},
         .file = "no-viewer = false\nexit-on-render-failure = false\n"},
        {.name = "FileEmpty", .args = {"--config", "{file}"}, .file = ""},
        {.name = "FileValueOutOfRange",
         .args = {"--config", "{file}"},
         .file = "port = 8000\nfps = 0\n",
         .status = 2,
         .first_line = "kelvaro: {file}:2:7: fps must be a whole number from 1 to 120 (got 0)"},
        {.name = "FileNumberAsString",
         .args = {"--config", "{file}"},
         .file = "port = \"8765\"\n",
         .status = 2,
         .first_line =
             R"(kelvaro: {file}:1:8: port must be a port number from 0 to 65535 (got "8765"))"},
        {.name = "FileNumberAsFloat",
         .args = {"--config", "{file}"},
         .file = "fps = 30.0\n",
         .status = 2,
         .first_line = "kelvaro: {file}:1:7: fps must be a whole number from 1 to 120 (got 30.0)"},
        {.name = "FileSizeAsNumber",
         .args = {"--config", "{file}"},
         .file = "size = 512\n",
         .status = 2,
         .first_line = "kelvaro: {file}:1:8: size must be WIDTHxHEIGHT, each a whole number "
                       "from 16 to 4096 (got 512)"},
        {.name = "FileSwitchAsNumber",
         .args = {"--config", "{file}"},
         .file = "no-viewer = 1\n",
         .status = 2,
         .first_line = "kelvaro: {file}:1:13: no-viewer must be true or false (got 1)"},
        {.name = "FileBadColour",
         .args = {"--config", "{file}"},
         .file = "background = \"#00ff00ff\"\n",
         .status = 2,
         .first_line = "kelvaro: {file}:1:14: background must be a colour written #rrggbb "
                       R"((got "#00ff00ff"))"},
        {.name = "FileArrayValue",
         .args = {"--config", "{file}"},
         .file = "port = [8765, 8766]\n",
         .status = 2,
         .first_line =
             "kelvaro: {file}:1:8: port must be a port number from 0 to 65535 (got an array)"},
        {.name = "FileUnknownKey",
         .args = {"--config", "{file}"},
         .file = "port = 9000\ncolour = \"red\"\n",
         .status = 2,
         .first_line = R"(kelvaro: {file}:2:1: unknown setting "colour")"},
        {.name = "FileTable",
         .args = {"--config", "{file}"},
         .file = "[server]\nport = 9000\n",
         .status = 2,
         .first_line = R"(kelvaro: {file}:1:2: unknown setting "server")"},
        {.name = "FileNamesAnother",
         .args = {"--config", "{file}"},
         .file = "config = \"other.toml\"\n",
         .status = 2,
         .first_line = "kelvaro: {file}:1:1: a settings file cannot name another (config)"},
        {.name = "FileSyntaxError",
         .args = {"--config", "{file}"},
         .file = "port = 9000\nfps = = 30\n",
         .status = 2,
         .first_line =
             "kelvaro: {file}:2:7: Error while parsing value: could not determine value type"},
        {.name = "FileDuplicateKey",
         .args = {"--config", "{file}"},
         .file = "fps = 30\nfps = 60\n",
         .status = 2,
         .first_line = "kelvaro: {file}:2:7: Error while parsing key-value pair: cannot redefine "
                       "existing integer 'fps'"},
        fails("FileMissing", {"--config", "/nonexistent/kelvaro.toml"},
              "kelvaro: cannot read the settings file /nonexistent/kelvaro.toml (--config): No "
              "such file or directory"),
        fails("FileIsADirectory", {"--config", "/"},
              "kelvaro: cannot read the settings file / (--config): Is a directory"),
        {.name = "FileMissingByVariable",
         .environment = {{"KELVARO_CONFIG", "/nonexistent/kelvaro.toml"}},
         .status = 2,
         .first_line = "kelvaro: cannot read the settings file /nonexistent/kelvaro.toml "
                       "(KELVARO_CONFIG): No such file or directory"},

        // Precedence: option, then variable, then file, then default.
        {.name = "OptionBeatsVariableBeatsFile",
         .args = {"--config", "{file}", "--fps", "30"},
         .environment = {{"KELVARO_FPS", "20"}, {"KELVARO_QUALITY", "60"}},
         .file = "fps = 10\nquality = 40\nport = 9003\n",
         .expected =
             [](Settings& s) {
                 s.fps = 30;
                 s.quality = 60;
                 s.port = 9003;
             }},
        {.name = "VariableTurnsOffFileSwitch",
         .args = {"--config", "{file}"},
         .environment = {{"KELVARO_NO_VIEWER", "0"}},
         .file = "no-viewer = true\n"},
        {.name = "OverriddenBadValueIsNotRead",
         .args = {"--config", "{file}", "--fps", "30"},
         .environment = {{"KELVARO_FPS", "abc"}},
         .file = "fps = 0\n"},
        {.name = "ConfigOptionBeatsVariable",
         .args = {"--config", "{file}"},
         .environment = {{"KELVARO_CONFIG", "/nonexistent/kelvaro.toml"}},
         .file = "fps = 12\n",
         .expected = [](Settings& s) { s.fps = 12; }},
        {.name = "EmptyConfigOptionReadsNoFile",
         .args = {"--config", ""},
         .environment = {{"KELVARO_CONFIG", "/nonexistent/kelvaro.toml"}}},
        {.name = "TokenFromFileServesHostFromOption",
         .args = {"--config", "{file}", "--host", "0.0.0.0"},
         .file = "token = \"from-file\"\n",
         .expected =
             [](Settings& s) {
                 s.host = "0.0.0.0";
                 s.token = "from-file";
             }},
    };
}

class ParseSettings : public testing::TestWithParam<Case> {};

TEST_P(ParseSettings, Outcome) {
    const Case& c = GetParam();
    const test::TemporaryFolder folder("kelvaro_settings_" + c.name);
    const std::string file = (folder.path() / "kelvaro.toml").string();
    if (c.file)
        std::ofstream(file) << *c.file;

    std::vector<std::string> args{"kelvaro"};
    for (const std::string& arg : c.args)
        args.push_back(replace_file(arg, file));
    std::vector<const char*> argv;
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    std::map<std::string, std::string> environment;
    for (const auto& [name, value] : c.environment)
        environment[name] = replace_file(value, file);
    const auto lookup = [&environment](const char* name) -> const char* {
        const auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
    };

    const auto outcome = parse_settings(argv, lookup);

    if (const auto* exit = std::get_if<Exit>(&outcome)) {
        EXPECT_EQ(exit->status, c.status);
        EXPECT_EQ(exit->text.substr(0, exit->text.find('\n')), replace_file(c.first_line, file));
        EXPECT_TRUE(exit->text.ends_with('\n'));
        if (exit->status != 0) {
            EXPECT_EQ(exit->text.find('\n'), exit->text.size() - 1) << "one line: " << exit->text;
        }
        return;
    }
    ASSERT_EQ(c.status, 0) << "expected the exit: " << c.first_line;
    ASSERT_TRUE(c.first_line.empty()) << "expected the exit: " << c.first_line;
    const Settings& settings = std::get<Settings>(outcome);
    Settings expected;
    if (c.file)
        expected.config = file;
    c.expected(expected);
    EXPECT_EQ(settings, expected);
}

std::string case_name(const testing::TestParamInfo<Case>& row) {
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Settings, ParseSettings, testing::ValuesIn(cases()), case_name);

// The default background is the model runtime's clear colour as the 8-bit render target stores it,
// and frames keep today's pace, 1/30 s apart.
TEST(SettingsDefaults, MatchTheRuntime) {
    const Settings settings;
    const auto stored = [](float channel) { return std::lround(channel * 255.0f); };
    EXPECT_EQ(settings.background.red, stored(puppet::default_clear_colour[0]));
    EXPECT_EQ(settings.background.green, stored(puppet::default_clear_colour[1]));
    EXPECT_EQ(settings.background.blue, stored(puppet::default_clear_colour[2]));
    EXPECT_EQ(settings.frame_interval(), std::chrono::nanoseconds{33'333'333});
}

// What logs may show of a publishing target: never the user information or the query, where
// stream keys travel.
TEST(ShownTarget, LeavesOutUserInformationAndQuery) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"rtmp://127.0.0.1:1935/live/avatar", "rtmp://127.0.0.1:1935/live/avatar"},
        {"rtmp://user:key@host/live/avatar?key=secret", "rtmp://host/live/avatar"},
        {"srt://host:9000?streamid=secret&passphrase=x", "srt://host:9000"},
        {"rtmps://a@b@host:443/app#fragment", "rtmps://host:443/app"},
        {"recordings/avatar.mkv", "recordings/avatar.mkv"},
    };
    for (const auto& [target, shown] : cases)
        EXPECT_EQ(shown_target(target), shown) << target;
}

TEST(SettingsManual, FitsEightyColumns) {
    const char* const argv[] = {"kelvaro", "--help"};
    const auto outcome = parse_settings(argv, [](const char*) { return nullptr; });
    std::istringstream text(std::get<Exit>(outcome).text);
    for (std::string line; std::getline(text, line);)
        EXPECT_LE(line.size(), 80u) << line;
}

} // namespace
} // namespace kelvaro
