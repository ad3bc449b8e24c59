/*
 * Loads expressions from JSON files and blends them into the frame. ExpressionPlayer keeps its
 * entries in start order. Starting one sets every earlier entry fading out and appends the new
 * one. Each update advances their clocks, drops those whose fade-out has ended, and applies the
 * rest oldest first, so newer ones land on top.
 */
#include "puppet/expression.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "puppet/json_reader.hpp"

namespace puppet {

namespace {

// 0 at x <= 0, 1 at x >= 1, sine-shaped between, so a fade starts and ends without a jolt.
double eased(double x) {
    // Example: x 0.25 gives about 0.146, x 0.5 gives 0.5.
    return 0.5 - 0.5 * std::cos(std::numbers::pi * std::clamp(x, 0.0, 1.0));
}

// The fraction of a fade of `length` seconds done after `elapsed` seconds; 1 for an empty fade.
double fade_progress(double elapsed, double length) {
    // A zero-length fade counts as done; past the end the ratio exceeds 1 and eased() clamps it.
    return length > 0.0 ? elapsed / length : 1.0;
}

double fade_time(const JsonNode& root, std::string_view member) {
    const auto node = root.find(member);
    if (!node)
        return 1.0;
    const float seconds = node->finite_float();
    if (seconds < 0.0f)
        node->fail("expected a number of seconds at or above 0");
    return seconds;
}

ExpressionBlend read_blend(const std::optional<JsonNode>& node) {
    // No Blend member means Add; names must match exactly, case included.
    if (!node)
        return ExpressionBlend::add;
    const std::string name = node->string();
    if (name == "Add")
        return ExpressionBlend::add;
    if (name == "Multiply")
        return ExpressionBlend::multiply;
    if (name == "Overwrite")
        return ExpressionBlend::overwrite;
    node->fail("expected \"Add\", \"Multiply\" or \"Overwrite\", found \"" + name + "\"");
}

} // namespace

void Expression::apply(ModelFrame& frame, double weight) const {
    for (const ExpressionParameter& p : parameters) {
        double& v = frame.parameters[p.parameter];
        switch (p.blend) {
        case ExpressionBlend::add:
            v += p.value * weight;
            break;
        case ExpressionBlend::multiply:
            // The factor runs from 1 at weight 0 to the value at weight 1: value 2 at weight 0.5
            // multiplies by 1.5.
            v *= 1.0 + (p.value - 1.0) * weight;
            break;
        case ExpressionBlend::overwrite:
            v += (p.value - v) * weight;
            break;
        }
    }
}

Expression load_expression(const std::filesystem::path& file, const ModelData& model) {
    const JsonFile json(file);
    const JsonNode root = json.root();

    Expression expression{.fade_in_time = fade_time(root, "FadeInTime"),
                          .fade_out_time = fade_time(root, "FadeOutTime"),
                          .parameters = {}};
    const JsonNode list = root["Parameters"];
    for (std::size_t i = 0; i < list.size(); ++i) {
        const JsonNode entry = list[i];
        // Everything is checked before the id is looked up, so a broken entry is an error even
        // where the model lacks its parameter.
        const std::string id = entry["Id"].string();
        const double value = entry["Value"].finite_float();
        const ExpressionBlend blend = read_blend(entry.find("Blend"));
        // Entries for parameters the model lacks are dropped.
        if (const auto parameter = model.parameter_index(id))
            expression.parameters.push_back({*parameter, blend, value});
    }
    return expression;
}

double ExpressionPlayer::Playing::weight() const {
    const double fade_in = eased(fade_progress(time, expression->fade_in_time));
    if (!fade_out_time_spent)
        return fade_in;
    // Multiplying by the fade-in keeps the weight continuous when a fade-out begins mid fade-in:
    // from 0.5 it falls smoothly to 0.
    return fade_in * (1.0 - eased(fade_progress(*fade_out_time_spent, expression->fade_out_time)));
}

bool ExpressionPlayer::Playing::finished() const {
    // Only an entry that is fading out can finish; with a zero fade-out time it finishes on the
    // next update.
    return fade_out_time_spent &&
           fade_progress(*fade_out_time_spent, expression->fade_out_time) >= 1.0;
}

void ExpressionPlayer::start(std::shared_ptr<const Expression> expression) {
    // Starting the expression already showing does nothing, so its fade-in doesn't restart; one
    // that is fading out gets a fresh entry.
    if (expression && expression.get() == current())
        return;
    for (Playing& p : playing_)
        if (!p.fade_out_time_spent)
            p.fade_out_time_spent = 0.0;
    if (expression)
        playing_.push_back({std::move(expression), 0.0, std::nullopt});
}

void ExpressionPlayer::update(double dt, ModelFrame& frame) {
    // The negated comparison also catches NaN, so negative, zero, NaN and infinite steps all count
    // as 0.
    if (!(dt > 0.0) || !std::isfinite(dt))
        dt = 0.0;
    for (Playing& p : playing_) {
        p.time += dt;
        if (p.fade_out_time_spent)
            *p.fade_out_time_spent += dt;
    }
    // Finished entries are removed before applying, so one whose fade-out just ended contributes
    // nothing.
    std::erase_if(playing_, [](const Playing& p) { return p.finished(); });
    for (const Playing& p : playing_)
        p.expression->apply(frame, p.weight());
}

const Expression* ExpressionPlayer::current() const {
    if (playing_.empty() || playing_.back().fade_out_time_spent)
        return nullptr;
    return playing_.back().expression.get();
}

} // namespace puppet
