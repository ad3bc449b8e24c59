#pragma once
// The wire messages: the frame message the server sends, and the messages it reads from clients
// (the audio level, and the directions: parameters, expression, motion, gaze). Pure functions, no
// I/O and no shared state: the connection handler applies the outcome.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "avatar_direction.hpp"

namespace kelvaro {

// The frame message is {"type": "frame", "data": "<frame text>"}, byte for byte.
inline constexpr std::string_view frame_message_prefix = R"({"type": "frame", "data": ")";
inline constexpr std::string_view frame_message_suffix = R"("})";

[[nodiscard]] std::string build_frame_message(std::string_view frame_text);

// The same message as three buffers, so that every client sends the one shared frame text without
// a copy. The caller keeps frame_text alive until the write has finished.
[[nodiscard]] inline std::array<boost::asio::const_buffer, 3>
frame_message_buffers(std::string_view frame_text) {
    return {boost::asio::buffer(frame_message_prefix), boost::asio::buffer(frame_text),
            boost::asio::buffer(frame_message_suffix)};
}

// What one incoming message does.
struct SetMouth {
    double level;
    std::optional<Vowel> vowel; // the shape the client hears, if it says
};
struct SetParameters {
    std::vector<ParameterValue> values; // clamped into range
};
struct SetExpression {
    std::optional<std::string> name; // none: back to no expression
};
struct StartMotion {
    MotionRequest motion;
};
struct LookAt {
    std::optional<GazePoint> point; // clamped into -1..1; none: let go
};
struct Ignored {};
struct Rejected {
    std::string reason; // one line, without the "Error processing message: " prefix
};
using MessageOutcome =
    std::variant<SetMouth, SetParameters, SetExpression, StartMotion, LookAt, Ignored, Rejected>;

enum class MessageKind { text, binary };

// `model` is what the directions are checked against; without one (none loaded yet) they are
// rejected. The audio level needs none.
[[nodiscard]] MessageOutcome interpret_message(std::span<const char> payload, MessageKind kind,
                                               const ModelDescription* model = nullptr);

} // namespace kelvaro
