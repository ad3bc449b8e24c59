#pragma once
// What a client may ask of the avatar beyond the mouth, and the description of the loaded model
// that such requests are checked against. Plain values: the network thread makes them from
// messages, the render thread applies them; they cross between the two through avatar_state.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro {

// A vowel heard in the speech: a client's hint for the shape of the mouth.
enum class Vowel : std::uint8_t { a, i, u, e, o };
inline constexpr std::array<std::string_view, 5> vowel_names = {"a", "i", "u", "e", "o"};

// The speech level a client sends, with the vowel it hears, if it says.
struct MouthLevel {
    double level = 0.0;
    std::optional<Vowel> vowel;
};

// The loaded model as clients see it: made once by the render thread after loading, never
// changed. Parameter indices are the model's own, so a request names a parameter by its index.
struct ModelDescription {
    struct Parameter {
        std::string id;
        double minimum;
        double maximum;
        double default_value;
    };
    struct MotionGroup {
        std::string name;
        std::size_t count;
    };

    std::vector<Parameter> parameters;    // in the model's order
    std::vector<std::string> expressions; // names, in the setting file's order
    std::vector<MotionGroup> motion_groups;

    [[nodiscard]] std::optional<std::size_t> parameter_index(std::string_view id) const {
        for (std::size_t i = 0; i < parameters.size(); ++i)
            if (parameters[i].id == id)
                return i;
        return std::nullopt;
    }
    [[nodiscard]] const MotionGroup* motion_group(std::string_view name) const {
        for (const MotionGroup& group : motion_groups)
            if (group.name == name)
                return &group;
        return nullptr;
    }
    [[nodiscard]] bool has_expression(std::string_view name) const {
        for (const std::string& expression : expressions)
            if (expression == name)
                return true;
        return false;
    }
};

// A parameter value from a client, already clamped into the parameter's range. `weight` (0..1)
// mixes it with the model's own animation: 1 replaces that, 0.5 lands halfway.
struct ParameterValue {
    std::size_t parameter; // index into ModelDescription::parameters
    double value;
    double weight;
};

// A point of the frame to look at: -1..1 across and up, 0 at the centre.
struct GazePoint {
    double x;
    double y;
};

// A motion a client asked for: a group and, when the client named one, its index.
struct MotionRequest {
    std::string group;
    std::optional<std::size_t> index; // none: one of the group at random
};

} // namespace kelvaro
