#pragma once
// The program's settings: read once by main, from the command line, the environment and a TOML
// settings file, then handed to the render and network sides as one read-only value.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvaro {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Settings {
    unsigned short port = 8765;     // 0: the system picks a free one
    std::string host = "localhost"; // to listen on; localhost means every loopback address
    std::string token;              // what clients must present; empty: none is asked for
    std::filesystem::path model;    // the model's setting file; empty: the sample model
    int width = 512;                // of the window, the drawing and the frames
    int height = 512;
    int fps = 30;     // the render loop's cap and the frame senders' pace
    int quality = 80; // of the JPEG frames
    // The frame's clear colour. The default is the model runtime's grey-blue backdrop as the
    // 8-bit render target stores it.
    Rgb background{0xe0, 0xe8, 0xf2};
    bool viewer = true; // false: WebSocket only, no HTTP pages
    bool exit_on_render_failure = false;
    bool pause_unwatched = false;       // true: nothing is drawn while no client waits for frames
    std::size_t max_connections = 2048; // open at once, at most
    std::filesystem::path config;       // the settings file read, if any
    // Where the avatar is also published as H.264 video, in the order given: rtmp://, rtmps://
    // and srt:// URLs, or the paths of files to record.
    std::vector<std::string> publish;
    int publish_bitrate = 1500; // kbit/s of each published video

    // Whether only this machine can connect: the host is localhost or a loopback address.
    [[nodiscard]] bool loopback_only() const;
    // The pause between frames, 1/fps.
    [[nodiscard]] std::chrono::nanoseconds frame_interval() const {
        return std::chrono::nanoseconds{std::chrono::seconds{1}} / fps;
    }

    friend bool operator==(const Settings&, const Settings&) = default;
};

// A publishing target as logs may show it: a URL as scheme://host:port/path, without its user
// information and query (either may carry a stream key); a file path as it is.
[[nodiscard]] std::string shown_target(std::string_view target);

// What main does instead of running: prints `text` (to standard output when `status` is 0, to
// standard error otherwise) and exits with `status`. For --help and --version the status is 0;
// for anything wrong on the command line, in the environment or in the settings file it is 2 and
// the text is one line that names the option, variable or file position and what it accepts.
struct Exit {
    int status = 0;
    std::string text;
};

// Looks up an environment variable: std::getenv, or a test's own table. Null when it is unset.
using Environment = std::function<const char*(const char*)>;

// Reads the settings from `args` (main's argv, the program's name first), the KELVARO_*
// variables of `environment` and the settings file either names, in that order of precedence.
// The --help text is the full account of options, variables, file and precedence.
[[nodiscard]] std::variant<Settings, Exit> parse_settings(std::span<const char* const> args,
                                                          const Environment& environment);

} // namespace kelvaro
