// The messages that direct the avatar, read against a small model: what each asks for, clamped,
// and why a bad one is turned away.

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "stream/message.hpp"

namespace kelvaro {
namespace {

using namespace std::string_literals;

// The names and ranges every test here checks against: by the clamping rows, ParamAngleX spans -30
// to 30 and ParamEyeBallX spans -1 to 1. The motion rows expect Idle to hold three motions,
// indexes 0 to 2, and Nod to hold one.
const ModelDescription model{
    .parameters = {{"ParamAngleX", -30, 30, 0},
                   {"ParamEyeBallX", -1, 1, 0},
                   {"ParamMouthForm", -1, 1, 1}},
    .expressions = {"Smile", "Sad"},
    .motion_groups = {{"Idle", 3}, {"Nod", 1}},
};

// An outcome as one line, so that a table row can say exactly what it expects.
std::string shown(const MessageOutcome& outcome) {
    // Each branch writes one alternative's fields in a fixed order, so a row's expected text must
    // match that order exactly. Numbers use the stream's default formatting, which prints 15.0 as
    // 15 and 0.25 as 0.25.
    std::ostringstream out;
    // The visitor is a generic lambda, and if constexpr keeps only the branch for the alternative
    // at hand. Members such as level or reason are therefore named only where that type has them.
    std::visit(
        [&](const auto& message) {
            using Message = std::decay_t<decltype(message)>;
            if constexpr (std::is_same_v<Message, SetMouth>) {
                out << "mouth " << message.level;
                // The vowel's enumerator, cast to a size, indexes vowel_names and yields the
                // letter a row expects, such as o. With no vowel the line stops after the level,
                // as in "mouth 0.5".
                if (message.vowel)
                    out << ' ' << vowel_names[static_cast<std::size_t>(*message.vowel)];
            } else if constexpr (std::is_same_v<Message, SetParameters>) {
                out << "parameters";
                // v.parameter is used as an index into model.parameters, so this text is right
                // only when the outcome came from interpret_message given this same model.
                for (const ParameterValue& v : message.values)
                    out << ' ' << model.parameters[v.parameter].id << '=' << v.value << '@'
                        << v.weight;
            } else if constexpr (std::is_same_v<Message, SetExpression>) {
                // A null expression name prints as none; the expression_none row sends one to
                // clear the expression.
                out << "expression " << message.name.value_or("none");
            } else if constexpr (std::is_same_v<Message, StartMotion>) {
                out << "motion " << message.motion.group << ' ';
                // An absent index stands for a motion chosen at random from the group, and both a
                // left-out index and a null index yield it.
                if (message.motion.index)
                    out << *message.motion.index;
                else
                    out << "random";
            } else if constexpr (std::is_same_v<Message, LookAt>) {
                out << "look_at ";
                // With no point the gaze is let go. The rows expect that both for two nulls and
                // for a message with neither x nor y.
                if (message.point)
                    out << message.point->x << ' ' << message.point->y;
                else
                    out << "none";
            } else if constexpr (std::is_same_v<Message, Ignored>) {
                out << "ignored";
            } else {
                // Every alternative not named above lands here and is printed by its reason, so a
                // rejection row compares the full reason text.
                out << "rejected: " << message.reason;
            }
        },
        outcome);
    return out.str();
}

// One table row: name becomes the test's name, payload is sent as is, and expected is the line
// shown() must produce.
struct Case {
    std::string name;
    std::string payload;
    std::string expected;
    // The kind is text unless a row sets binary, which only the UTF-16 rows do. Those payloads are
    // then read as a binary message rather than as text.
    MessageKind kind = MessageKind::text;
};

// gtest calls this to print a parameter, so a failure names the row instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// `text` as UTF-16LE, for a binary message.
std::string utf16le(std::string_view text) {
    // Each byte becomes one 16-bit unit with a zero high byte, low byte first. That is UTF-16LE
    // only for ASCII text, which both payloads passed here are.
    std::string bytes;
    for (const char c : text)
        bytes += {c, '\0'};
    return bytes;
}

// The id is long enough that the rejection must cut it; the row expects its first 64 characters
// followed by "...".
const std::string long_id(100, 'P');

// Each row shows a rule. A value is clamped to its parameter's range and a weight to 0 to 1, and a
// number may come in a string or as true. A member named twice takes its last value, and one bad
// entry in "parameters" rejects the whole message rather than setting the rest.
std::vector<Case> cases() {
    return {
        // One parameter.
        {"parameter", R"({"type": "parameter", "id": "ParamAngleX", "value": 15})",
         "parameters ParamAngleX=15@1"},
        {"parameter_clamped_above", R"({"type": "parameter", "id": "ParamAngleX", "value": 100})",
         "parameters ParamAngleX=30@1"},
        {"parameter_clamped_below", R"({"type": "parameter", "id": "ParamAngleX", "value": -1e9})",
         "parameters ParamAngleX=-30@1"},
        {"parameter_infinity_clamped",
         R"({"type": "parameter", "id": "ParamAngleX", "value": -Infinity})",
         "parameters ParamAngleX=-30@1"},
        {"parameter_value_in_a_string",
         R"({"type": "parameter", "id": "ParamAngleX", "value": " 12.5 "})",
         "parameters ParamAngleX=12.5@1"},
        {"parameter_value_true", R"({"type": "parameter", "id": "ParamEyeBallX", "value": true})",
         "parameters ParamEyeBallX=1@1"},
        {"parameter_weight",
         R"({"type": "parameter", "id": "ParamAngleX", "value": 8, "weight": 0.25})",
         "parameters ParamAngleX=8@0.25"},
        {"parameter_weight_clamped_above",
         R"({"type": "parameter", "id": "ParamAngleX", "value": 8, "weight": 7})",
         "parameters ParamAngleX=8@1"},
        {"parameter_weight_clamped_below",
         R"({"type": "parameter", "id": "ParamAngleX", "value": 8, "weight": -1})",
         "parameters ParamAngleX=8@0"},
        {"parameter_weight_not_a_number",
         R"({"type": "parameter", "id": "ParamAngleX", "value": 8, "weight": "half"})",
         "rejected: \"weight\" is a string that does not hold a number"},
        {"parameter_weight_nan",
         R"({"type": "parameter", "id": "ParamAngleX", "value": 8, "weight": NaN})",
         "rejected: \"weight\" is NaN, expected a number"},
        {"parameter_unknown", R"({"type": "parameter", "id": "ParamNope", "value": 1})",
         "rejected: unknown parameter \"ParamNope\""},
        {"parameter_id_case_matters", R"({"type": "parameter", "id": "paramanglex", "value": 1})",
         "rejected: unknown parameter \"paramanglex\""},
        {"parameter_unknown_id_shown_on_one_line",
         R"({"type": "parameter", "id": "a\nb\"c", "value": 1})",
         "rejected: unknown parameter \"a\\u000ab\\\"c\""},
        {"parameter_long_unknown_id_cut_short",
         R"({"type": "parameter", "id": ")" + long_id + R"(", "value": 1})",
         "rejected: unknown parameter \"" + long_id.substr(0, 64) + "...\""},
        {"parameter_id_not_a_string", R"({"type": "parameter", "id": 5, "value": 1})",
         "rejected: \"id\" is a number, expected a parameter id"},
        {"parameter_id_missing", R"({"type": "parameter", "value": 1})",
         "rejected: \"id\" is missing, expected a parameter id"},
        {"parameter_value_missing", R"({"type": "parameter", "id": "ParamAngleX"})",
         "rejected: \"value\" is missing"},
        {"parameter_value_null", R"({"type": "parameter", "id": "ParamAngleX", "value": null})",
         "rejected: the value of \"ParamAngleX\" is null, expected a number"},
        {"parameter_value_nan", R"({"type": "parameter", "id": "ParamAngleX", "value": NaN})",
         "rejected: the value of \"ParamAngleX\" is NaN, expected a number"},
        {"parameter_in_utf16", utf16le(R"({"type": "parameter", "id": "ParamAngleX", "value": 3})"),
         "parameters ParamAngleX=3@1", MessageKind::binary},

        // Several parameters.
        {"parameters",
         R"({"type": "parameters", "values": {"ParamAngleX": 15, "ParamEyeBallX": -0.4}})",
         "parameters ParamAngleX=15@1 ParamEyeBallX=-0.4@1"},
        {"parameters_clamped_with_a_weight",
         R"({"type": "parameters", "weight": 0.5, "values": {"ParamEyeBallX": 9}})",
         "parameters ParamEyeBallX=1@0.5"},
        {"parameters_named_twice_take_the_last",
         R"({"type": "parameters", "values": {"ParamAngleX": 1, "ParamAngleX": 2}})",
         "parameters ParamAngleX=2@1"},
        {"parameters_none", R"({"type": "parameters", "values": {}})", "parameters"},
        {"parameters_one_unknown_sets_none",
         R"({"type": "parameters", "values": {"ParamAngleX": 1, "ParamHat": 2}})",
         "rejected: unknown parameter \"ParamHat\""},
        {"parameters_a_value_that_is_an_object",
         R"({"type": "parameters", "values": {"ParamAngleX": {"value": 1}}})",
         "rejected: the value of \"ParamAngleX\" is an object, expected a number"},
        {"parameters_values_an_array", R"({"type": "parameters", "values": [1, 2]})",
         "rejected: \"values\" is an array, expected an object of parameter ids and values"},
        {"parameters_values_missing", R"({"type": "parameters"})",
         "rejected: \"values\" is missing, expected an object of parameter ids and values"},

        // Expressions.
        {"expression", R"({"type": "expression", "name": "Smile"})", "expression Smile"},
        {"expression_none", R"({"type": "expression", "name": null})", "expression none"},
        {"expression_unknown", R"({"type": "expression", "name": "Angry"})",
         "rejected: unknown expression \"Angry\""},
        {"expression_name_missing", R"({"type": "expression"})",
         "rejected: \"name\" is missing, expected an expression name or null"},
        {"expression_name_a_number", R"({"type": "expression", "name": 1})",
         "rejected: \"name\" is a number, expected an expression name or null"},

        // Motions.
        {"motion", R"({"type": "motion", "group": "Idle", "index": 2})", "motion Idle 2"},
        {"motion_at_random", R"({"type": "motion", "group": "Idle"})", "motion Idle random"},
        {"motion_index_null_at_random", R"({"type": "motion", "group": "Nod", "index": null})",
         "motion Nod random"},
        {"motion_index_past_the_group", R"({"type": "motion", "group": "Idle", "index": 3})",
         "rejected: \"index\" is not a motion of \"Idle\", which has 3 (0 to 2)"},
        {"motion_index_negative", R"({"type": "motion", "group": "Idle", "index": -1})",
         "rejected: \"index\" is not a motion of \"Idle\", which has 3 (0 to 2)"},
        {"motion_index_fraction", R"({"type": "motion", "group": "Idle", "index": 0.5})",
         "rejected: \"index\" is not a motion of \"Idle\", which has 3 (0 to 2)"},
        {"motion_index_an_array", R"({"type": "motion", "group": "Idle", "index": [0]})",
         "rejected: \"index\" is an array, expected a number"},
        {"motion_unknown_group", R"({"type": "motion", "group": "Dance"})",
         "rejected: unknown motion group \"Dance\""},
        {"motion_group_missing", R"({"type": "motion", "index": 0})",
         "rejected: \"group\" is missing, expected a motion group"},

        // Gaze.
        {"look_at", R"({"type": "look_at", "x": 0.4, "y": -0.2})", "look_at 0.4 -0.2"},
        {"look_at_clamped", R"({"type": "look_at", "x": 5, "y": -Infinity})", "look_at 1 -1"},
        {"look_at_numbers_in_strings", R"({"type": "look_at", "x": "0.5", "y": "0"})",
         "look_at 0.5 0"},
        {"look_at_let_go", R"({"type": "look_at", "x": null, "y": null})", "look_at none"},
        {"look_at_let_go_when_left_out", R"({"type": "look_at"})", "look_at none"},
        {"look_at_only_x", R"({"type": "look_at", "x": 0.5})",
         "rejected: \"x\" and \"y\" are both numbers, or both null to let go"},
        {"look_at_nan", R"({"type": "look_at", "x": NaN, "y": 0})",
         "rejected: \"x\" is NaN, expected a number"},
        {"look_at_y_an_object", R"({"type": "look_at", "x": 0, "y": {}})",
         "rejected: \"y\" is an object, expected a number"},

        // The vowel heard with a level: a hint for the mouth's shape.
        {"vowel_each", R"({"type": "audio_level", "value": 0.5, "vowel": "o"})", "mouth 0.5 o"},
        {"vowel_without_value", R"({"type": "audio_level", "vowel": "i"})", "mouth 0 i"},
        {"vowel_null", R"({"type": "audio_level", "value": 0.5, "vowel": null})", "mouth 0.5"},
        {"vowel_last_counts", R"({"type": "audio_level", "vowel": "x", "value": 1, "vowel": "u"})",
         "mouth 1 u"},
        {"vowel_in_utf16", utf16le(R"({"type": "audio_level", "value": 1, "vowel": "e"})"),
         "mouth 1 e", MessageKind::binary},
        {"vowel_unknown", R"({"type": "audio_level", "value": 0.5, "vowel": "y"})",
         "rejected: unknown vowel \"y\", expected a, i, u, e or o"},
        {"vowel_upper_case", R"({"type": "audio_level", "value": 0.5, "vowel": "A"})",
         "rejected: unknown vowel \"A\", expected a, i, u, e or o"},
        {"vowel_a_number", R"({"type": "audio_level", "value": 0.5, "vowel": 1})",
         "rejected: \"vowel\" is a number, expected a vowel (a, i, u, e or o) or null"},
        {"vowel_with_a_bad_value", R"({"type": "audio_level", "value": "loud", "vowel": "a"})",
         "rejected: \"value\" is a string that does not hold a number"},
        {"vowel_nested_is_not_read", R"({"type": "audio_level", "value": 1, "data": {"vowel": 5}})",
         "mouth 1"},

        // What stays as it was.
        {"type_case_matters", R"({"type": "Parameter", "id": "ParamAngleX", "value": 1})",
         "ignored"},
        {"audio_level", R"({"type": "audio_level", "value": 0.5, "id": "ParamNope"})", "mouth 0.5"},
        {"last_type_counts",
         R"({"type": "parameter", "id": "ParamNope", "type": "audio_level", "value": 1})",
         "mouth 1"},
        {"not_json", R"({"type": "parameter", "id": "ParamAngleX", "value": 1)",
         "rejected: invalid JSON at offset 53: Missing a comma or '}' after an object member."},
    };
}

// An empty fixture; TestWithParam only supplies GetParam() for the rows.
class DirectionMessage : public testing::TestWithParam<Case> {};

TEST_P(DirectionMessage, Outcome) {
    const Case& c = GetParam();
    // Passing &model is what lets names be checked; the test without a model below passes nullptr
    // instead.
    EXPECT_EQ(shown(interpret_message(c.payload, c.kind, &model)), c.expected);
}

// The row's name becomes the test's name, so names must stay unique and hold only letters, digits
// and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Messages, DirectionMessage, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& row) { return row.param.name; });

// Until the render thread has loaded the model there is nothing to check names against; the gaze
// and the mouth need no names.
TEST(DirectionMessage, BeforeTheModelIsLoaded) {
    // With no model, even an expression with a null name, which names nothing, is refused, while
    // gaze and mouth messages still go through.
    const struct {
        std::string payload;
        std::string expected;
    } rows[] = {
        {R"({"type": "parameter", "id": "ParamAngleX", "value": 1})",
         "rejected: the model is not loaded yet"},
        {R"({"type": "expression", "name": null})", "rejected: the model is not loaded yet"},
        {R"({"type": "motion", "group": "Idle"})", "rejected: the model is not loaded yet"},
        {R"({"type": "look_at", "x": 0, "y": 1})", "look_at 0 1"},
        {R"({"type": "audio_level", "value": 1})", "mouth 1"},
    };
    // Streaming the payload after the check labels which row failed, since all rows share one
    // test.
    for (const auto& [payload, expected] : rows)
        EXPECT_EQ(shown(interpret_message(payload, MessageKind::text, nullptr)), expected)
            << payload;
}

} // namespace
} // namespace kelvaro
