/*
 * Checks how interpret_message, given no model, turns a payload into an outcome on the audio-level
 * path. The bytes are decoded from their text or binary encoding and parsed as one JSON object.
 * The result is SetMouth with a level, Ignored when the type is missing or not one it handles, or
 * Rejected with a reason. Rows built by the mouth, ignored and rejected helpers run through one
 * parameterized test, which checks the kind of outcome and, for SetMouth, the exact level.
 * Separate tests pin whole reason strings, byte offsets included, and check that
 * build_frame_message and frame_message_buffers give the same bytes.
 */
#include "stream/message.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

using namespace std::string_literals;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Reads with no model, which the audio-level path does not need, and as text unless a case says
// otherwise.
MessageOutcome interpret(std::string_view payload, MessageKind kind = MessageKind::text) {
    return interpret_message(payload, kind);
}

// An audio-level message whose "value" member holds `value_json`.
std::string audio(std::string_view value_json) {
    // value_json goes in unchecked, so a case can put any fragment there, invalid literals
    // included.
    return R"({"type": "audio_level", "value": )" + std::string(value_json) + "}";
}

// `text` as code units of `unit_size` bytes in the given byte order. Each character is one unit,
// so a surrogate pair is written as its two halves and a lone half can be written too.
std::string units(std::u32string_view text, std::size_t unit_size, bool big_endian) {
    std::string bytes;
    for (const char32_t unit : text) {
        for (std::size_t i = 0; i < unit_size; ++i) {
            // The shift picks byte i from the low end, or from the high end when big-endian. For a
            // unit of 0x7B with unit_size 2, little-endian gives bytes 7B 00 and big-endian gives
            // 00 7B.
            const std::size_t shift = 8 * (big_endian ? unit_size - 1 - i : i);
            bytes += static_cast<char>(unit >> shift & 0xFF);
        }
    }
    return bytes;
}

constexpr std::u32string_view wide_message = U"{\"type\": \"audio_level\", \"value\": 0.25}";
// U+FEFF, the byte-order mark, which units() writes in the chosen width and byte order ahead of
// the message.
const std::u32string bom = U"\uFEFF";

enum class Expect { set_mouth, ignored, rejected };

struct Case {
    std::string name;
    std::string payload;
    MessageKind kind;
    Expect expect;
    // Read only for set_mouth cases; a NaN here lets any NaN level pass.
    double level = 0.0; // when set_mouth
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// The helpers fill in the kind and the expectation, so each row states only what differs. Only
// mouth and rejected take a binary kind.
Case mouth(std::string name, std::string payload, double level,
           MessageKind kind = MessageKind::text) {
    return {std::move(name), std::move(payload), kind, Expect::set_mouth, level};
}

Case ignored(std::string name, std::string payload) {
    return {std::move(name), std::move(payload), MessageKind::text, Expect::ignored};
}

Case rejected(std::string name, std::string payload, MessageKind kind = MessageKind::text) {
    return {std::move(name), std::move(payload), kind, Expect::rejected};
}

std::vector<Case> cases() {
    // Text messages must be UTF-8 with no byte-order mark. Binary ones are accepted as UTF-8,
    // UTF-16 or UTF-32 in either byte order, with or without a mark. They are rejected when their
    // units don't decode, as with a lone surrogate, an odd length, or an overlong or truncated
    // UTF-8 sequence.
    constexpr auto binary = MessageKind::binary;
    // deep opens 100000 arrays and never closes them. deep_closed closes every one, giving valid
    // JSON that must still let the message through when it sits in a member nothing reads.
    const std::string deep(100000, '[');
    const std::string deep_closed = deep + std::string(100000, ']');
    // 400 nines. As a bare value it is rejected as out of range, yet in a string or with a
    // fraction it yields infinity, and in a member that is not read it is accepted.
    const std::string huge_integer(400, '9');
    // 9007199254740993 is 2^53 + 1 and rounds to the even 2^53. 17976931348623157 followed by 292
    // zeros is a 309-digit number, 1.7976931348623157e308, which is DBL_MAX, and 1e-400 underflows
    // to zero. Unlike a parameter value the level is not clamped, and a missing value counts as
    // zero.
    return {
        // The "value" member in each JSON type.
        mouth("number", audio("0.8"), 0.8),
        mouth("no_clamping", audio("-7"), -7.0),
        mouth("value_missing_is_zero", R"({"type": "audio_level"})", 0.0),
        rejected("value_null", audio("null")),
        mouth("value_true", audio("true"), 1.0),
        mouth("value_false", audio("false"), 0.0),
        rejected("value_array", audio("[0.5]")),
        rejected("value_object", audio(R"({"value": 0.5})")),

        // Numbers held in strings.
        mouth("string_number", audio(R"("0.5")"), 0.5),
        mouth("string_with_spaces_and_exponent", audio(R"(" -1e2 ")"), -100.0),
        mouth("string_with_escaped_whitespace", audio(R"("\t+.5\n")"), 0.5),
        mouth("string_trailing_point", audio(R"("5.")"), 5.0),
        mouth("string_upper_case_inf", audio(R"("INF")"), inf),
        mouth("string_negative_infinity", audio(R"("-Infinity")"), -inf),
        mouth("string_nan", audio(R"("nan")"), nan),
        mouth("string_overflow_is_inf", audio('"' + huge_integer + '"'), inf),
        rejected("string_empty", audio(R"("")")),
        rejected("string_only_spaces", audio(R"("  ")")),
        rejected("string_hex", audio(R"("0x10")")),
        rejected("string_underscore", audio(R"("1_0")")),
        rejected("string_word", audio(R"("abc")")),
        rejected("string_two_points", audio(R"("1.2.3")")),
        rejected("string_lone_point", audio(R"(".")")),
        rejected("string_bare_exponent", audio(R"("1e")")),
        rejected("string_nan_payload", audio("\"nan(1)\"")),
        rejected("string_partial_word", audio(R"("infinit")")),
        rejected("string_with_nul_after_number", audio(R"("1\u0000")")),

        // Which messages are audio-level messages.
        rejected("root_array", R"([{"type": "audio_level", "value": 1}])"),
        rejected("root_number", "1"),
        ignored("type_wrong_case", R"({"type": "Audio_level", "value": 1})"),
        ignored("type_missing", R"({"value": 1})"),
        ignored("type_not_a_string", R"({"type": ["audio_level"], "value": 1})"),
        ignored("type_only_nested", R"({"data": {"type": "audio_level", "value": 1}})"),
        mouth("nested_value_does_not_count",
              R"({"type": "audio_level", "value": 0.5, "data": {"value": 9, "x": [{"value": 8}]}})",
              0.5),
        mouth("escaped_member_name", R"({"t\u0079pe": "audio_level", "v\u0061lue": 0.5})", 0.5),
        mouth("last_value_wins", R"({"type": "audio_level", "value": 1, "value": 0.25})", 0.25),
        rejected("last_value_wins_even_if_bad",
                 R"({"type": "audio_level", "value": 1, "value": null})"),
        ignored("last_type_wins", R"({"type": "audio_level", "type": "other", "value": 1})"),
        mouth("last_type_wins_for_audio", R"({"type": "x", "type": "audio_level", "value": 1})",
              1.0),

        // Number literals.
        mouth("nan_literal", audio("NaN"), nan),
        mouth("infinity_literal", audio("Infinity"), inf),
        mouth("negative_infinity_literal", audio("-Infinity"), -inf),
        rejected("inf_literal", audio("Inf")),
        rejected("negative_inf_literal", audio("-Inf")),
        rejected("negative_nan_literal", audio("-NaN")),
        rejected("inf_literal_in_other_member",
                 R"({"type": "audio_level", "value": 1, "x": [Inf]})"),
        rejected("inf_literal_in_ignored_message", R"({"type": "other", "x": -NaN})"),
        mouth("exponent_overflow_is_inf", audio("1e400"), inf),
        mouth("negative_exponent_overflow", audio("-1e400"), -inf),
        mouth("exponent_underflow_is_zero", audio("1e-400"), 0.0),
        mouth("fraction_with_huge_integer_part", audio(huge_integer + ".5"), inf),
        rejected("integer_out_of_range", audio(huge_integer)),
        mouth("huge_integer_in_other_member",
              R"({"type": "audio_level", "x": )" + huge_integer + R"(, "value": 0.5})", 0.5),
        mouth("integer_rounded_to_even", audio("9007199254740993"), 9007199254740992.0),
        mouth("integer_rounded_correctly", audio("100000000000000000000000"), 1e23),
        mouth("largest_integer", audio("17976931348623157" + std::string(292, '0')), DBL_MAX),
        rejected("leading_zero", audio("-01")),
        rejected("fraction_without_digits", audio("1.")),
        rejected("fraction_without_integer", audio(".5")),
        rejected("plus_sign", audio("+1")),
        mouth("number_text_in_string_is_not_a_number", audio(R"("12e-1")"), 1.2),
        mouth("escaped_quote_and_backslash_in_string",
              R"({"x": "\"1\\", "type": "audio_level", "value": 2})", 2.0),

        // Encodings.
        rejected("text_with_bom", "\xEF\xBB\xBF" + audio("1")),
        rejected("text_invalid_utf8",
                 R"({"type": "audio_level", "x": ")" + "\xFF\", \"value\": 1}"s),
        // Cut short at the very end, where RapidJSON's own check reads past the text.
        rejected("text_utf8_cut_short_at_end", R"({"type": "audio_level", "x": ")" + "\xF0"s),
        mouth("binary_utf8", audio("0.25"), 0.25, binary),
        mouth("binary_utf8_with_bom", "\xEF\xBB\xBF" + audio("0.25"), 0.25, binary),
        mouth("utf16le", units(wide_message, 2, false), 0.25, binary),
        mouth("utf16be", units(wide_message, 2, true), 0.25, binary),
        mouth("utf16le_with_bom", units(bom + std::u32string(wide_message), 2, false), 0.25,
              binary),
        mouth("utf16be_with_bom", units(bom + std::u32string(wide_message), 2, true), 0.25, binary),
        mouth("utf32le", units(wide_message, 4, false), 0.25, binary),
        mouth("utf32be", units(wide_message, 4, true), 0.25, binary),
        mouth("utf32le_with_bom", units(bom + std::u32string(wide_message), 4, false), 0.25,
              binary),
        mouth("utf32be_with_bom", units(bom + std::u32string(wide_message), 4, true), 0.25, binary),
        mouth(
            "utf16_surrogate_pair",
            units(U"{\"type\": \"audio_level\", \"x\": \"\xD83D\xDE00\", \"value\": 1}", 2, false),
            1.0, binary),
        rejected("utf16_lone_surrogate",
                 units(U"{\"type\": \"audio_level\", \"x\": \"\xD83D\", \"value\": 1}", 2, false),
                 binary),
        rejected(
            "utf16_reversed_surrogates",
            units(U"{\"type\": \"audio_level\", \"x\": \"\xDE00\xD83D\", \"value\": 1}", 2, true),
            binary),
        rejected("utf16_odd_length", units(wide_message, 2, false) + " ", binary),
        rejected("utf32_above_unicode",
                 units(U"{\"type\": \"audio_level\", \"x\": \"\x110000\", \"value\": 1}", 4, false),
                 binary),
        rejected("binary_truncated_utf8",
                 R"({"type": "audio_level", "x": ")" + "\xC3\", \"value\": 1}"s, binary),
        rejected("binary_overlong_utf8",
                 R"({"x": ")" + "\xC0\xAF"s + R"(", "type": "audio_level"})", binary),
        rejected("binary_utf8_surrogate",
                 R"({"x": ")" + "\xED\xA0\x80"s + R"(", "type": "audio_level"})", binary),
        rejected("binary_bom_only", "\xFF\xFE", binary),

        // Document structure.
        mouth("unpaired_surrogate_escape", R"({"x": "\ud800\ud800\udc00", "type": "audio_level"})",
              0.0),
        mouth("surrounding_whitespace", " \r\n\t" + audio("1") + "\n ", 1.0),
        rejected("empty", ""),
        rejected("trailing_garbage", audio("1") + " x"),
        rejected("two_roots", audio("1") + "{}"),
        rejected("trailing_comma", R"({"type": "audio_level", "value": 1,})"),
        rejected("nul_byte_before_garbage", audio("1") + "\0garbage"s),
        rejected("deeply_nested_unclosed", deep),
        mouth("deeply_nested_in_other_member",
              R"({"type": "audio_level", "x": )" + deep_closed + R"(, "value": 0.5})", 0.5),
    };
}

class InterpretMessage : public testing::TestWithParam<Case> {};

TEST_P(InterpretMessage, Outcome) {
    const Case& c = GetParam();
    const MessageOutcome outcome = interpret(c.payload, c.kind);
    switch (c.expect) {
    case Expect::set_mouth: {
        // get_if yields null for any other alternative, and ASSERT_NE ends the test there, so set
        // is never dereferenced while null.
        const auto* set = std::get_if<SetMouth>(&outcome);
        // For a rejection its reason is appended, so a failing row shows why it was turned away.
        ASSERT_NE(set, nullptr) << "outcome index " << outcome.index()
                                << (std::holds_alternative<Rejected>(outcome)
                                        ? ": " + std::get<Rejected>(outcome).reason
                                        : "");
        // NaN never compares equal to itself, so a NaN expectation is checked with isnan instead
        // of EXPECT_EQ.
        if (std::isnan(c.level)) {
            EXPECT_TRUE(std::isnan(set->level)) << set->level;
        } else {
            // Exact equality requires the nearest double to the literal, as with 1e23 from its
            // 24-digit form.
            EXPECT_EQ(set->level, c.level);
        }
        break;
    }
    case Expect::ignored:
        EXPECT_TRUE(std::holds_alternative<Ignored>(outcome))
            << "outcome index " << outcome.index();
        break;
    case Expect::rejected: {
        const auto* rejection = std::get_if<Rejected>(&outcome);
        ASSERT_NE(rejection, nullptr) << "outcome index " << outcome.index();
        // Every rejection must carry a reason, and on one line, whatever the input held.
        EXPECT_FALSE(rejection->reason.empty());
        EXPECT_EQ(rejection->reason.find('\n'), std::string::npos) << rejection->reason;
        break;
    }
    }
}

std::string case_name(const testing::TestParamInfo<Case>& row) {
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Messages, InterpretMessage, testing::ValuesIn(cases()), case_name);

// The reason names the fault, and an offset counts bytes of the text as it was sent, long
// numbers before it included.
TEST(InterpretMessageReason, NamesTheFault) {
    // Offsets start at zero. In "[1e400 x]" the x is byte 7. In the next payload the 30 digits
    // fill bytes 6 to 35, so the quote before y is byte 37. In {"value": -Inf} the minus sign is
    // byte 10.
    const struct {
        std::string payload;
        std::string reason;
    } reasons[] = {
        {"[1e400 x]", "invalid JSON at offset 7: Missing a comma or ']' after an array element."},
        {R"({"x": 123456789012345678901234567890 "y"})",
         "invalid JSON at offset 37: Missing a comma or '}' after an object member."},
        {R"({"value": -Inf})", "invalid JSON at offset 10: -Inf is not a valid number."},
        {"{\"value\": 1\0}"s, "invalid JSON at offset 11: NUL character."},
        {"\xEF\xBB\xBF{}", "text message starts with a byte-order mark"},
        {"[]", "expected a JSON object, got an array"},
        {audio("null"), "\"value\" is null, expected a number"},
        {audio(std::string(400, '1')), "integer out of range for a double"},
    };
    for (const auto& [payload, reason] : reasons) {
        SCOPED_TRACE(payload);
        const MessageOutcome outcome = interpret(payload);
        // ASSERT stops the row before std::get, which would throw on any other alternative.
        ASSERT_TRUE(std::holds_alternative<Rejected>(outcome));
        EXPECT_EQ(std::get<Rejected>(outcome).reason, reason);
    }
}

TEST(FrameMessage, IsTheFrameTextBetweenPrefixAndSuffix) {
    const std::string message = build_frame_message("abcd");
    EXPECT_EQ(message, R"({"type": "frame", "data": "abcd"})");
    // The 33 bytes are a 27-byte prefix up to the opening quote of data, the 4 bytes of frame
    // text, and a 2-byte suffix.
    EXPECT_EQ(message.size(), 33u);
}

TEST(FrameMessage, BuffersHoldTheSameBytes) {
    const std::string frame_text = "/9j/4AAQSkZJRg==";
    std::string joined;
    // The buffers are appended in order, so this checks that the sequence laid end to end matches
    // the built message byte for byte.
    for (const auto& buffer : frame_message_buffers(frame_text)) {
        joined.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
    EXPECT_EQ(joined, build_frame_message(frame_text));
}

} // namespace
} // namespace kelvaro
