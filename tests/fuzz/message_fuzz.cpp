// Fuzzes the audio-level message reader with the input as a text message and as a binary one.
// Besides crashes it checks that a rejection's reason is one line of the log, and that bytes the
// binary reader takes for UTF-8 (no byte-order mark, no zero among the first two bytes) mean the
// same as the text message of those bytes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <variant>

#include "stream/message.hpp"

namespace {

using kelvaro::MessageKind;
using kelvaro::MessageOutcome;
using namespace std::string_view_literals;

void check_reason(const MessageOutcome& outcome) {
    if (const auto* rejected = std::get_if<kelvaro::Rejected>(&outcome);
        rejected && rejected->reason.find('\n') != std::string::npos)
        std::abort();
}

bool read_as_plain_utf8(std::string_view bytes) {
    for (const std::string_view mark :
         {"\x00\x00\xFE\xFF"sv, "\xFF\xFE"sv, "\xFE\xFF"sv, "\xEF\xBB\xBF"sv})
        if (bytes.starts_with(mark))
            return false;
    const bool zero_in_first_two = bytes.size() >= 2 && (bytes[0] == 0 || bytes[1] == 0);
    return bytes.size() == 3 || !zero_in_first_two;
}

bool same_meaning(const MessageOutcome& a, const MessageOutcome& b) {
    if (a.index() != b.index())
        return false;
    const auto* level_a = std::get_if<kelvaro::SetMouth>(&a);
    const auto* level_b = std::get_if<kelvaro::SetMouth>(&b);
    return !level_a || (std::isnan(level_a->level) ? std::isnan(level_b->level)
                                                   : level_a->level == level_b->level);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span payload(reinterpret_cast<const char*>(data), size);
    const MessageOutcome text = kelvaro::interpret_message(payload, MessageKind::text);
    const MessageOutcome binary = kelvaro::interpret_message(payload, MessageKind::binary);
    check_reason(text);
    check_reason(binary);
    if (read_as_plain_utf8({payload.data(), payload.size()}) && !same_meaning(text, binary))
        std::abort();
    return 0;
}
