#pragma once
// The two wire messages: the frame message the server sends, and the audio-level message it reads.
// Pure functions, no I/O and no shared state: the connection handler applies the outcome.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/buffer.hpp>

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
};
struct Ignored {};
struct Rejected {
    std::string reason; // one line, without the "Error processing message: " prefix
};
using MessageOutcome = std::variant<SetMouth, Ignored, Rejected>;

enum class MessageKind { text, binary };

[[nodiscard]] MessageOutcome interpret_message(std::span<const char> payload, MessageKind kind);

} // namespace kelvaro
