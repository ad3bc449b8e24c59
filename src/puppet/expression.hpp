#pragma once
// Expressions (*.exp3.json): fixed parameter offsets, factors or targets that fade in and out as a
// whole. An Expression is loaded once and never changes; an ExpressionPlayer holds the fades of
// one model. Render thread only.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "puppet/model_data.hpp"
#include "puppet/model_frame.hpp"

namespace puppet {

enum class ExpressionBlend {
    add,       // v += value * w
    multiply,  // v *= 1 + (value - 1) * w
    overwrite, // v += (value - v) * w
};

struct ExpressionParameter {
    std::size_t parameter; // index into ModelData::parameters
    ExpressionBlend blend;
    double value;
};

struct Expression {
    double fade_in_time = 1.0;                   // seconds; 0 shows it at once
    double fade_out_time = 1.0;                  // seconds; 0 hides it at once
    std::vector<ExpressionParameter> parameters; // in file order, ids the model lacks left out

    // Blends every parameter into the frame at weight w (0 leaves the frame as it is).
    void apply(ModelFrame& frame, double weight) const;
};

// Loads an expression for `model`. Throws ModelError naming the file and the JSON path.
[[nodiscard]] Expression load_expression(const std::filesystem::path& file, const ModelData& model);

// One expression at a time. Switching fades the old one out (over its fade-out time) while the new
// one fades in (over its fade-in time), so during quick switches several may be blending; they
// are applied oldest first, each with its own weight.
class ExpressionPlayer {
  public:
    // Fades `expression` in and everything else out. Null fades everything out ("no expression").
    // The expression already shown or fading in is left alone.
    void start(std::shared_ptr<const Expression> expression);

    // Advances the fades by dt seconds (negative or NaN counts as 0) and applies what shows.
    void update(double dt, ModelFrame& frame);

    // The expression fading in or shown, or null.
    [[nodiscard]] const Expression* current() const;

  private:
    struct Playing {
        std::shared_ptr<const Expression> expression;
        double time = 0.0;                         // seconds since it started
        std::optional<double> fade_out_time_spent; // seconds since it began fading out

        [[nodiscard]] double weight() const;
        [[nodiscard]] bool finished() const;
    };

    std::vector<Playing> playing_; // oldest first; only the last may be free of a fade-out
};

} // namespace puppet
