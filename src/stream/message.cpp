#include "stream/message.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

namespace kelvaro {

std::string build_frame_message(std::string_view frame_text) {
    std::string message;
    message.reserve(frame_message_prefix.size() + frame_text.size() + frame_message_suffix.size());
    message.append(frame_message_prefix).append(frame_text).append(frame_message_suffix);
    return message;
}

namespace {

using namespace std::string_view_literals;

// ---- Characters -------------------------------------------------------------------------------

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}
bool is_high_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low_surrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Moves `i` past the digits that start there and says how many there were.
std::size_t skip_digits(std::string_view text, std::size_t& i) {
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) {
        ++i;
    }
    return i - start;
}

// The four hex digits of a \u escape, when `text` starts with four.
std::optional<char32_t> hex4(std::string_view text) {
    if (text.size() < 4) {
        return std::nullopt;
    }
    char32_t value = 0;
    for (const char c : text.substr(0, 4)) {
        const char lower = ascii_lower(c);
        const int digit = is_digit(c)                    ? c - '0'
                          : lower >= 'a' && lower <= 'f' ? lower - 'a' + 10
                                                         : -1;
        if (digit < 0) {
            return std::nullopt;
        }
        value = value << 4 | static_cast<char32_t>(digit);
    }
    return value;
}

// ---- From bytes to UTF-8 text -----------------------------------------------------------------

struct Encoding {
    std::string_view name;
    std::size_t unit_size; // bytes per code unit: 1, 2 or 4
    bool big_endian;
};

constexpr Encoding utf8{"UTF-8", 1, false};
constexpr Encoding utf16be{"UTF-16BE", 2, true};
constexpr Encoding utf16le{"UTF-16LE", 2, false};
constexpr Encoding utf32be{"UTF-32BE", 4, true};
constexpr Encoding utf32le{"UTF-32LE", 4, false};

struct DetectedEncoding {
    Encoding encoding;
    std::size_t bom_size;
};

// A binary message's encoding: from its byte-order mark, or else from where the zero bytes fall
// in its first characters, which JSON text always starts with in ASCII.
DetectedEncoding detect_encoding(std::string_view bytes) {
    // The UTF-32LE mark begins with the UTF-16LE one, so UTF-32 is tried first.
    if (bytes.starts_with("\x00\x00\xFE\xFF"sv)) {
        return {utf32be, 4};
    }
    if (bytes.starts_with("\xFF\xFE\x00\x00"sv)) {
        return {utf32le, 4};
    }
    if (bytes.starts_with("\xFE\xFF"sv)) {
        return {utf16be, 2};
    }
    if (bytes.starts_with("\xFF\xFE"sv)) {
        return {utf16le, 2};
    }
    if (bytes.starts_with("\xEF\xBB\xBF"sv)) {
        return {utf8, 3};
    }
    if (bytes.size() >= 4) {
        if (bytes[0] == 0) {
            return {bytes[1] != 0 ? utf16be : utf32be, 0};
        }
        if (bytes[1] == 0) {
            return {bytes[2] != 0 || bytes[3] != 0 ? utf16le : utf32le, 0};
        }
    } else if (bytes.size() == 2) {
        if (bytes[0] == 0) {
            return {utf16be, 0};
        }
        if (bytes[1] == 0) {
            return {utf16le, 0};
        }
    }
    return {utf8, 0};
}

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    // The smallest code point that needs a sequence of each length.
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Past these bounds a lead byte is a continuation byte, or it only starts overlong forms
        // or code points above U+10FFFF.
        if (lead < 0xC2 || lead > 0xF4) {
            return false;
        }
        const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (text.size() - i < length) {
            return false;
        }
        char32_t code_point = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code_point = code_point << 6 | (next & 0x3F);
        }
        if (code_point < smallest[length] || code_point > 0x10FFFF || is_surrogate(code_point)) {
            return false;
        }
        i += length;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The code unit at the start of `bytes`.
char32_t read_unit(std::string_view bytes, const Encoding& encoding) {
    char32_t unit = 0;
    for (std::size_t i = 0; i < encoding.unit_size; ++i) {
        const std::size_t at = encoding.big_endian ? i : encoding.unit_size - 1 - i;
        unit = unit << 8 | static_cast<unsigned char>(bytes[at]);
    }
    return unit;
}

// UTF-16 or UTF-32 bytes as UTF-8; nothing when they are not well-formed, a partial last unit
// included.
std::optional<std::string> decode_wide(std::string_view bytes, const Encoding& encoding) {
    const std::size_t size = encoding.unit_size;
    if (bytes.size() % size != 0) {
        return std::nullopt;
    }
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += size) {
        char32_t c = read_unit(bytes.substr(i), encoding);
        if (size == 2 && is_high_surrogate(c) && i + size < bytes.size()) {
            const char32_t low = read_unit(bytes.substr(i + size), encoding);
            if (is_low_surrogate(low)) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += size;
            }
        }
        if (is_surrogate(c) || c > 0x10FFFF) {
            return std::nullopt;
        }
        append_utf8(text, c);
    }
    return text;
}

// The message as UTF-8 text, or why it is not text.
std::variant<std::string, Rejected> message_text(std::string_view bytes, MessageKind kind) {
    Encoding encoding = utf8;
    if (kind == MessageKind::text) {
        // A text message is UTF-8 by definition, so a mark there is a stray U+FEFF.
        if (bytes.starts_with("\xEF\xBB\xBF"sv)) {
            return Rejected{"text message starts with a byte-order mark"};
        }
    } else {
        const DetectedEncoding detected = detect_encoding(bytes);
        encoding = detected.encoding;
        bytes.remove_prefix(detected.bom_size);
    }
    std::optional<std::string> text;
    // RapidJSON checks UTF-8 as well, but reads past the end of the text when a sequence is cut
    // short there, so it is only ever given well-formed text.
    if (encoding.unit_size == 1) {
        if (is_valid_utf8(bytes)) {
            text.emplace(bytes);
        }
    } else {
        text = decode_wide(bytes, encoding);
    }
    if (!text) {
        const std::string_view what = kind == MessageKind::text ? "text" : "binary";
        return Rejected{std::string(what) + " message is not valid " + std::string(encoding.name)};
    }
    return std::move(*text);
}

// ---- What the reader is given -----------------------------------------------------------------

// The JSON number at the start of `text`: how many characters it spans, and whether they make a
// whole number ("-", "1." and "1e" do not).
struct NumberScan {
    std::size_t length;
    bool complete;
};

NumberScan scan_number(std::string_view text) {
    std::size_t i = 0;
    if (text.starts_with('-')) {
        ++i;
    }
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (skip_digits(text, i) == 0) {
        return {i, false};
    }
    if (i < text.size() && text[i] == '.' && skip_digits(text, ++i) == 0) {
        return {i, false};
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (skip_digits(text, i) == 0) {
            return {i, false};
        }
    }
    return {i, true};
}

// Whether `text` starts with a \u escape of a high surrogate that no \u escape of a low one
// follows.
bool is_unpaired_high_surrogate_escape(std::string_view text) {
    if (!text.starts_with("\\u"sv)) {
        return false;
    }
    const std::optional<char32_t> unit = hex4(text.substr(2));
    if (!unit || !is_high_surrogate(*unit)) {
        return false;
    }
    const std::string_view rest = text.substr(6); // hex4 found the four digits
    const std::optional<char32_t> next =
        rest.starts_with("\\u"sv) ? hex4(rest.substr(2)) : std::nullopt;
    return !next || !is_low_surrogate(*next);
}

// RapidJSON refuses numbers beyond the range of a double (1e400, or 400 digits) where this
// message format wants infinity or a later range check, so the reader never sees the numbers:
// each becomes "0" padded with spaces to its own length, which keeps error offsets true, and the
// handler takes the real text back from `numbers`, which lists them in document order.
// RapidJSON also refuses a \u escape of a high surrogate that no low one follows; such an escape
// becomes \ufffd, which no name, type or number the message reads can contain.
struct ReaderInput {
    std::string text;
    std::vector<std::string_view> numbers; // views into the text this was made from
};

ReaderInput reader_input(std::string_view json) {
    ReaderInput input{std::string(json), {}};
    bool in_string = false;
    for (std::size_t i = 0; i < json.size();) {
        const char c = json[i];
        if (in_string) {
            if (is_unpaired_high_surrogate_escape(json.substr(i))) {
                input.text.replace(i, 6, "\\ufffd");
            }
            // An escape is skipped whole, so that \" does not end the string.
            in_string = c != '"';
            i += c == '\\' ? 2 : 1;
        } else if (c == '"') {
            in_string = true;
            ++i;
        } else if (c == '-' || is_digit(c)) {
            const NumberScan number = scan_number(json.substr(i));
            // An incomplete number is left as it is, for the reader to report.
            if (number.complete) {
                input.numbers.push_back(json.substr(i, number.length));
                input.text.replace(i, number.length, number.length, ' ');
                input.text[i] = '0';
            }
            i += number.length;
        } else {
            ++i;
        }
    }
    return input;
}

// ---- Reading the JSON -------------------------------------------------------------------------

enum class JsonType { null, boolean, number, string, array, object };

std::string_view describe(JsonType type) {
    switch (type) {
    case JsonType::null:
        return "null";
    case JsonType::boolean:
        return "a boolean";
    case JsonType::number:
        return "a number";
    case JsonType::string:
        return "a string";
    case JsonType::array:
        return "an array";
    case JsonType::object:
        return "an object";
    }
    return "unknown";
}

// A member's value as far as a message reads it: scalars with their text, containers by type only,
// except that an object at the top level keeps its own members (the "values" of a parameters
// message).
struct ScalarValue {
    JsonType type;
    std::string text; // a number's JSON text, a string's content, or "true" / "false"
};

struct MemberValue {
    JsonType type;
    std::string text;
    std::vector<std::pair<std::string, ScalarValue>> members; // an object's, in document order
};

// The top-level members any message reads; all others pass through unkept.
constexpr std::array<std::string_view, 11> read_members = {
    "type", "value", "vowel", "id", "values", "weight", "name", "group", "index", "x", "y"};

// Validates the whole document and keeps the type of its root and, of a root object, the last
// occurrence of each member in read_members. Deeper values only pass through.
class MessageHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MessageHandler> {
  public:
    explicit MessageHandler(std::span<const std::string_view> numbers) : numbers_(numbers) {}

    bool Null() { return value(JsonType::null, {}); }
    bool Bool(bool b) { return value(JsonType::boolean, b ? "true" : "false"); }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        return value(JsonType::string, {text, length});
    }

    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        std::string_view number(text, length);
        // Every "0" stands for the next number of the message (see reader_input).
        if (number == "0" && next_number_ < numbers_.size()) {
            number = numbers_[next_number_++];
        } else if (number != "NaN" && number != "Infinity" && number != "-Infinity") {
            // RapidJSON also takes Inf, -Inf and -NaN, which are not JSON.
            problem_ = std::string(number) + " is not a valid number.";
            return false;
        }
        return value(JsonType::number, number);
    }

    bool Key(const char* text, rapidjson::SizeType length, bool) {
        const std::string_view name(text, length);
        if (depth_ == 1) {
            const bool read = std::ranges::find(read_members, name) != read_members.end();
            member_ = read ? &members_[std::string(name)] : nullptr;
        } else if (depth_ == 2) {
            nested_key_ = name;
        }
        return true;
    }

    bool StartObject() { return open(JsonType::object); }
    bool StartArray() { return open(JsonType::array); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    JsonType root() const { return root_; }
    // A read member of the root object, when it has one.
    const MemberValue* member(std::string_view name) const {
        const auto found = members_.find(name);
        return found == members_.end() ? nullptr : &found->second;
    }
    // Why the handler stopped the reader, when it did.
    const std::string& problem() const { return problem_; }

  private:
    bool value(JsonType type, std::string_view text) {
        if (depth_ == 0) {
            root_ = type;
        } else if (depth_ == 1 && member_ != nullptr) {
            *member_ = MemberValue{type, std::string(text), {}};
            in_kept_object_ = type == JsonType::object;
        } else if (depth_ == 2 && member_ != nullptr && in_kept_object_) {
            member_->members.emplace_back(nested_key_, ScalarValue{type, std::string(text)});
        }
        return true;
    }

    bool open(JsonType type) {
        value(type, {});
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    std::span<const std::string_view> numbers_;
    std::size_t next_number_ = 0;
    std::size_t depth_ = 0;
    JsonType root_ = JsonType::null;
    std::map<std::string, MemberValue, std::less<>> members_;
    // Where the value of the current top-level member goes, if it is one that is read.
    MemberValue* member_ = nullptr;
    bool in_kept_object_ = false; // the current top-level member is an object: keep its members
    std::string nested_key_;
    std::string problem_;
};

// ---- Numbers ----------------------------------------------------------------------------------

// strtod in the C locale whatever the process's locale is, so that "0.5" never reads as 0.
double to_double(std::string_view number) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string text(number);
    return strtod_l(text.c_str(), nullptr, c_locale);
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    constexpr std::string_view whitespace = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(whitespace) - first + 1);
}

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    return std::ranges::equal(text, lower_word, {}, ascii_lower);
}

// A string value's number: an optional sign, then digits with an optional fraction and exponent
// ("5", "5.", ".5", "1e3"), or inf, infinity or nan in any letter case.
bool is_number_text(std::string_view text) {
    if (text.starts_with('+') || text.starts_with('-')) {
        text.remove_prefix(1);
    }
    for (const std::string_view word : {"inf"sv, "infinity"sv, "nan"sv}) {
        if (equals_ignoring_case(text, word)) {
            return true;
        }
    }
    std::size_t i = 0;
    std::size_t mantissa_digits = skip_digits(text, i);
    if (i < text.size() && text[i] == '.') {
        mantissa_digits += skip_digits(text, ++i);
    }
    if (mantissa_digits == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (skip_digits(text, i) == 0) {
            return false;
        }
    }
    return i == text.size();
}

using NumberOrRejected = std::variant<double, Rejected>;

// A value as a number, the way the audio level reads its "value": a JSON number, a boolean, or a
// string that holds a number. `what` names the value in the reason, e.g. "\"value\"".
NumberOrRejected to_number(JsonType type, const std::string& text, std::string_view what) {
    switch (type) {
    case JsonType::boolean:
        return text == "true" ? 1.0 : 0.0;
    case JsonType::number: {
        const double number = to_double(text);
        // A JSON integer is exact until here; one past the largest double has no value to give.
        const bool integer = text.find_first_not_of("-0123456789") == std::string::npos;
        if (integer && std::isinf(number)) {
            return Rejected{"integer out of range for a double"};
        }
        return number;
    }
    case JsonType::string: {
        const std::string_view trimmed = trim_ascii_whitespace(text);
        if (!is_number_text(trimmed)) {
            return Rejected{std::string(what) + " is a string that does not hold a number"};
        }
        return to_double(trimmed);
    }
    default:
        return Rejected{std::string(what) + " is " + std::string(describe(type)) +
                        ", expected a number"};
    }
}

// The same, for a number that has to be one: NaN is refused, infinities are kept for clamping.
NumberOrRejected to_real_number(JsonType type, const std::string& text, std::string_view what) {
    NumberOrRejected number = to_number(type, text, what);
    if (const double* value = std::get_if<double>(&number); value && std::isnan(*value)) {
        return Rejected{std::string(what) + " is NaN, expected a number"};
    }
    return number;
}

// ---- The messages -----------------------------------------------------------------------------

// A client's text for an error line: quoted, control characters escaped, at most 64 bytes of it,
// so that one line stays one line that says what was sent.
std::string quoted(std::string_view text) {
    constexpr std::size_t longest = 64;
    std::string out = "\"";
    std::size_t i = 0;
    for (; i < text.size() && i < longest; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    if (i < text.size()) {
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) {
            out.pop_back(); // a cut UTF-8 sequence goes whole
        }
        if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) {
            out.pop_back();
        }
        out += "...";
    }
    return out + '"';
}

// A member that is missing or of the wrong type: `"id" is a number, expected a parameter id`.
Rejected unexpected(std::string_view name, const MemberValue* value, std::string_view expected) {
    return Rejected{"\"" + std::string(name) + "\" is " +
                    std::string(value ? describe(value->type) : "missing") + ", expected " +
                    std::string(expected)};
}

// "vowel": one of the vowel names, or null or left out for none.
std::variant<std::optional<Vowel>, Rejected> vowel_hint(const MemberValue* vowel) {
    if (vowel == nullptr || vowel->type == JsonType::null) {
        return std::nullopt;
    }
    if (vowel->type == JsonType::string) {
        const auto* found = std::ranges::find(vowel_names, vowel->text);
        if (found != vowel_names.end()) {
            return static_cast<Vowel>(found - vowel_names.begin());
        }
        return Rejected{"unknown vowel " + quoted(vowel->text) + ", expected a, i, u, e or o"};
    }
    return unexpected("vowel", vowel, "a vowel (a, i, u, e or o) or null");
}

MessageOutcome mouth_level(const MessageHandler& message) {
    auto vowel = vowel_hint(message.member("vowel"));
    if (auto* rejected = std::get_if<Rejected>(&vowel)) {
        return std::move(*rejected);
    }
    const MemberValue* value = message.member("value");
    if (value == nullptr) {
        return SetMouth{0.0, std::get<0>(vowel)};
    }
    NumberOrRejected level = to_number(value->type, value->text, "\"value\"");
    if (auto* rejected = std::get_if<Rejected>(&level)) {
        return std::move(*rejected);
    }
    return SetMouth{std::get<double>(level), std::get<0>(vowel)};
}

// One parameter's value from a client: the parameter known, the value a number, clamped.
std::variant<ParameterValue, Rejected> parameter_value(const ModelDescription& model,
                                                       std::string_view id, JsonType type,
                                                       const std::string& text, double weight) {
    const std::optional<std::size_t> index = model.parameter_index(id);
    if (!index) {
        return Rejected{"unknown parameter " + quoted(id)};
    }
    NumberOrRejected value = to_real_number(type, text, "the value of " + quoted(id));
    if (auto* rejected = std::get_if<Rejected>(&value)) {
        return std::move(*rejected);
    }
    const ModelDescription::Parameter& parameter = model.parameters[*index];
    return ParameterValue{
        *index, std::clamp(std::get<double>(value), parameter.minimum, parameter.maximum), weight};
}

// "weight": 0..1, 1 when left out.
NumberOrRejected mixing_weight(const MemberValue* weight) {
    if (weight == nullptr) {
        return 1.0;
    }
    NumberOrRejected number = to_real_number(weight->type, weight->text, "\"weight\"");
    if (const double* value = std::get_if<double>(&number)) {
        return std::clamp(*value, 0.0, 1.0);
    }
    return number;
}

MessageOutcome parameters_message(const MessageHandler& message, const ModelDescription& model,
                                  bool several) {
    NumberOrRejected weight = mixing_weight(message.member("weight"));
    if (auto* rejected = std::get_if<Rejected>(&weight)) {
        return std::move(*rejected);
    }
    SetParameters set;
    const auto add = [&](std::string_view id, JsonType type,
                         const std::string& text) -> std::optional<Rejected> {
        auto value = parameter_value(model, id, type, text, std::get<double>(weight));
        if (auto* rejected = std::get_if<Rejected>(&value)) {
            return std::move(*rejected);
        }
        const auto& parameter = std::get<ParameterValue>(value);
        // A parameter named twice takes its last value, as a member named twice does.
        std::erase_if(set.values,
                      [&](const ParameterValue& v) { return v.parameter == parameter.parameter; });
        set.values.push_back(parameter);
        return std::nullopt;
    };
    if (several) {
        const MemberValue* values = message.member("values");
        if (values == nullptr || values->type != JsonType::object) {
            return unexpected("values", values, "an object of parameter ids and values");
        }
        for (const auto& [id, value] : values->members) {
            if (auto rejected = add(id, value.type, value.text)) {
                return std::move(*rejected);
            }
        }
        return set;
    }
    const MemberValue* id = message.member("id");
    if (id == nullptr || id->type != JsonType::string) {
        return unexpected("id", id, "a parameter id");
    }
    const MemberValue* value = message.member("value");
    if (value == nullptr) {
        return Rejected{"\"value\" is missing"};
    }
    if (auto rejected = add(id->text, value->type, value->text)) {
        return std::move(*rejected);
    }
    return set;
}

MessageOutcome expression_message(const MessageHandler& message, const ModelDescription& model) {
    const MemberValue* name = message.member("name");
    if (name != nullptr && name->type == JsonType::null) {
        return SetExpression{std::nullopt};
    }
    if (name == nullptr || name->type != JsonType::string) {
        return unexpected("name", name, "an expression name or null");
    }
    if (!model.has_expression(name->text)) {
        return Rejected{"unknown expression " + quoted(name->text)};
    }
    return SetExpression{name->text};
}

MessageOutcome motion_message(const MessageHandler& message, const ModelDescription& model) {
    const MemberValue* group_name = message.member("group");
    if (group_name == nullptr || group_name->type != JsonType::string) {
        return unexpected("group", group_name, "a motion group");
    }
    const ModelDescription::MotionGroup* group = model.motion_group(group_name->text);
    if (group == nullptr) {
        return Rejected{"unknown motion group " + quoted(group_name->text)};
    }
    StartMotion start{{group->name, std::nullopt}};
    const MemberValue* index = message.member("index");
    if (index == nullptr || index->type == JsonType::null) {
        return start;
    }
    NumberOrRejected number = to_real_number(index->type, index->text, "\"index\"");
    if (auto* rejected = std::get_if<Rejected>(&number)) {
        return std::move(*rejected);
    }
    const double wanted = std::get<double>(number);
    if (wanted != std::floor(wanted) || wanted < 0 || wanted >= static_cast<double>(group->count)) {
        return Rejected{"\"index\" is not a motion of " + quoted(group->name) + ", which has " +
                        std::to_string(group->count) + " (0 to " +
                        std::to_string(group->count - 1) + ")"};
    }
    start.motion.index = static_cast<std::size_t>(wanted);
    return start;
}

MessageOutcome look_at_message(const MessageHandler& message) {
    const MemberValue* x = message.member("x");
    const MemberValue* y = message.member("y");
    const auto is_null = [](const MemberValue* v) {
        return v == nullptr || v->type == JsonType::null;
    };
    if (is_null(x) && is_null(y)) {
        return LookAt{std::nullopt};
    }
    if (is_null(x) || is_null(y)) {
        return Rejected{"\"x\" and \"y\" are both numbers, or both null to let go"};
    }
    NumberOrRejected across = to_real_number(x->type, x->text, "\"x\"");
    if (auto* rejected = std::get_if<Rejected>(&across)) {
        return std::move(*rejected);
    }
    NumberOrRejected up = to_real_number(y->type, y->text, "\"y\"");
    if (auto* rejected = std::get_if<Rejected>(&up)) {
        return std::move(*rejected);
    }
    return LookAt{GazePoint{std::clamp(std::get<double>(across), -1.0, 1.0),
                            std::clamp(std::get<double>(up), -1.0, 1.0)}};
}

constexpr unsigned reader_flags = rapidjson::kParseNanAndInfFlag |
                                  rapidjson::kParseNumbersAsStringsFlag |
                                  rapidjson::kParseValidateEncodingFlag |
                                  rapidjson::kParseIterativeFlag; // deep nesting cannot overflow

MessageOutcome interpret_text(const std::string& json, const ModelDescription* model) {
    // RapidJSON reads a NUL as the end of the text, which would hide whatever follows it; JSON
    // has no place for one anyway.
    if (const std::size_t nul = json.find('\0'); nul != std::string::npos) {
        return Rejected{"invalid JSON at offset " + std::to_string(nul) + ": NUL character."};
    }
    const ReaderInput input = reader_input(json);
    MessageHandler handler(input.numbers);
    rapidjson::Reader reader;
    rapidjson::StringStream stream(input.text.c_str());
    const rapidjson::ParseResult result = reader.Parse<reader_flags>(stream, handler);
    if (result.IsError()) {
        const std::string why = result.Code() == rapidjson::kParseErrorTermination
                                    ? handler.problem()
                                    : rapidjson::GetParseError_En(result.Code());
        return Rejected{"invalid JSON at offset " + std::to_string(result.Offset()) + ": " + why};
    }
    if (handler.root() != JsonType::object) {
        return Rejected{"expected a JSON object, got " + std::string(describe(handler.root()))};
    }
    const MemberValue* type = handler.member("type");
    if (type == nullptr || type->type != JsonType::string) {
        return Ignored{};
    }
    const std::string& kind = type->text;
    if (kind == "audio_level") {
        return mouth_level(handler);
    }
    const bool direction = kind == "parameter" || kind == "parameters" || kind == "expression" ||
                           kind == "motion" || kind == "look_at";
    if (!direction) {
        return Ignored{};
    }
    if (kind == "look_at") {
        return look_at_message(handler);
    }
    if (model == nullptr) {
        return Rejected{"the model is not loaded yet"};
    }
    if (kind == "expression") {
        return expression_message(handler, *model);
    }
    if (kind == "motion") {
        return motion_message(handler, *model);
    }
    return parameters_message(handler, *model, kind == "parameters");
}

} // namespace

MessageOutcome interpret_message(std::span<const char> payload, MessageKind kind,
                                 const ModelDescription* model) {
    try {
        auto text = message_text({payload.data(), payload.size()}, kind);
        if (auto* rejected = std::get_if<Rejected>(&text)) {
            return std::move(*rejected);
        }
        return interpret_text(std::get<std::string>(text), model);
    } catch (const std::bad_alloc&) {
        return Rejected{"message too large to read"};
    }
}

} // namespace kelvaro
