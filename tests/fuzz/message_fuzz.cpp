// Fuzzes the client message reader with the input as a text message and as a binary one, against
// a small model. Besides crashes it checks that a rejection's reason is one line of the log, that
// what a direction asks for lies within the model's ranges, and that bytes the binary reader takes
// for UTF-8 (no byte-order mark, no zero among the first two bytes) mean the same as the text
// message of those bytes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "stream/message.hpp"

namespace {

using kelvaro::MessageKind;
using kelvaro::MessageOutcome;
using namespace std::string_view_literals;

const kelvaro::ModelDescription model{
    .parameters = {{"ParamAngleX", -30, 30, 0}, {"ParamMouthForm", -1, 1, 0}},
    .expressions = {"Smile"},
    .motion_groups = {{"Idle", 3}},
};

bool within(double value, double low, double high) {
    return value >= low && value <= high; // false for NaN
}

void check(const MessageOutcome& outcome) {
    bool sound = true;
    if (const auto* rejected = std::get_if<kelvaro::Rejected>(&outcome))
        sound = rejected->reason.find('\n') == std::string::npos;
    if (const auto* set = std::get_if<kelvaro::SetParameters>(&outcome))
        for (const kelvaro::ParameterValue& v : set->values)
            sound = sound && v.parameter < model.parameters.size() &&
                    within(v.value, model.parameters[v.parameter].minimum,
                           model.parameters[v.parameter].maximum) &&
                    within(v.weight, 0, 1);
    if (const auto* look = std::get_if<kelvaro::LookAt>(&outcome); look && look->point)
        sound = within(look->point->x, -1, 1) && within(look->point->y, -1, 1);
    if (const auto* motion = std::get_if<kelvaro::StartMotion>(&outcome))
        sound = motion->motion.group == "Idle" && motion->motion.index.value_or(0) < 3;
    if (const auto* expression = std::get_if<kelvaro::SetExpression>(&outcome))
        sound = expression->name.value_or("Smile") == "Smile";
    if (!sound)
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
    const MessageOutcome text = kelvaro::interpret_message(payload, MessageKind::text, &model);
    const MessageOutcome binary = kelvaro::interpret_message(payload, MessageKind::binary, &model);
    check(text);
    check(binary);
    if (read_as_plain_utf8({payload.data(), payload.size()}) && !same_meaning(text, binary))
        std::abort();
    return 0;
}
