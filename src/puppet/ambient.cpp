#include "puppet/ambient.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace puppet {

namespace {

constexpr double closing_time = 0.08;
constexpr double closed_time = 0.05;
constexpr double opening_time = 0.14;

} // namespace

EyeBlink::EyeBlink(const ModelData& model, unsigned seed) : random_(seed) {
    if (const auto group = model.groups.find("EyeBlink"); group != model.groups.end())
        for (const std::string& id : group->second)
            if (const auto index = model.parameter_index(id))
                eyes_.push_back(*index);
    schedule_next();
}

void EyeBlink::schedule_next() {
    // A second blink follows closely now and then; otherwise a pause of two to six seconds.
    if (std::uniform_real_distribution<double>(0, 1)(random_) < 0.15)
        open_for_ = 0.12;
    else
        open_for_ = 2.0 + std::gamma_distribution<double>(2.0, 1.0)(random_);
}

void EyeBlink::update(double dt, ModelFrame& frame) {
    time_in_phase_ += dt;
    const auto advance = [this](Phase next, double length) {
        if (time_in_phase_ < length)
            return false;
        time_in_phase_ -= length;
        phase_ = next;
        return true;
    };
    for (bool moved = true; moved;) {
        switch (phase_) {
        case Phase::open:
            moved = advance(Phase::closing, open_for_);
            break;
        case Phase::closing:
            moved = advance(Phase::closed, closing_time);
            break;
        case Phase::closed:
            moved = advance(Phase::opening, closed_time);
            break;
        case Phase::opening:
            moved = advance(Phase::open, opening_time);
            if (moved)
                schedule_next();
            break;
        }
    }
    const double open = openness();
    for (std::size_t eye : eyes_)
        frame.parameters[eye] *= open;
}

double EyeBlink::openness() const {
    // Eased, so lids start and stop softly.
    const auto ease = [](double x) { return 0.5 - 0.5 * std::cos(std::numbers::pi * x); };
    switch (phase_) {
    case Phase::open:
        return 1.0;
    case Phase::closing:
        return 1.0 - ease(time_in_phase_ / closing_time);
    case Phase::closed:
        return 0.0;
    case Phase::opening:
        return ease(time_in_phase_ / opening_time);
    }
    return 1.0;
}

EyeDarts::EyeDarts(const ModelData& model, unsigned seed)
    : across_(model.parameter_index("ParamEyeBallX")), up_(model.parameter_index("ParamEyeBallY")),
      random_(seed) {
    rest_for_ = std::uniform_real_distribution<double>(shortest_rest, longest_rest)(random_);
    time_ = jump_seconds; // resting in the middle to begin with
}

void EyeDarts::jump() {
    std::uniform_real_distribution<double> unit(0, 1);
    from_ = to_;
    // Every third jump or so, back to the middle; else a small step away from it, wider across
    // than up and down, as eyes glance.
    const bool in_the_middle = to_.x == 0 && to_.y == 0;
    if (!in_the_middle && unit(random_) < 0.3) {
        to_ = {0, 0};
    } else {
        const double angle = 2 * std::numbers::pi * unit(random_);
        const double reach = 0.15 + 0.25 * unit(random_);
        to_ = {reach * std::cos(angle), 0.6 * reach * std::sin(angle)};
    }
    time_ = 0;
    // Short rests are more common than long ones.
    const double share = unit(random_);
    rest_for_ = shortest_rest + (longest_rest - shortest_rest) * share * share;
}

void EyeDarts::update(double dt, ModelFrame& frame) {
    if (!across_ && !up_)
        return;
    time_ += std::isfinite(dt) && dt > 0 ? dt : 0.0;
    if (time_ >= jump_seconds + rest_for_)
        jump();
    const double x = std::min(time_ / jump_seconds, 1.0);
    const double moved = x * (2 - x); // fast out, soft landing
    if (across_)
        frame.parameters[*across_] += from_.x + (to_.x - from_.x) * moved;
    if (up_)
        frame.parameters[*up_] += from_.y + (to_.y - from_.y) * moved;
}

Breath::Breath(const ModelData& model) {
    // Calm breathing, with the head nodding a little on each breath; under it the sway, two or
    // three waves per parameter at periods of six to twenty seconds, some starting the other way.
    // Every wave starts at zero, so that the first frame shows the model's own pose.
    const struct {
        const char* id;
        double offset, amplitude, period;
    } waves[] = {
        {"ParamBreath", 0.5, 0.5, breath_period}, {"ParamAngleY", 0.0, 0.8, breath_period},
        {"ParamAngleY", 0.0, -1.0, 8.7},          {"ParamAngleY", 0.0, 0.5, 15.3},
        {"ParamAngleX", 0.0, 2.0, 11.31},         {"ParamAngleX", 0.0, -1.1, 7.17},
        {"ParamAngleX", 0.0, 0.6, 17.9},          {"ParamAngleZ", 0.0, 1.5, 13.07},
        {"ParamAngleZ", 0.0, -0.8, 8.29},         {"ParamAngleZ", 0.0, 0.4, 5.93},
        {"ParamBodyAngleX", 0.0, 1.2, 19.61},     {"ParamBodyAngleX", 0.0, -0.6, 12.37},
    };
    for (const auto& wave : waves)
        if (const auto index = model.parameter_index(wave.id))
            waves_.push_back({*index, wave.offset, wave.amplitude, wave.period});
}

void Breath::update(double dt, ModelFrame& frame) {
    time_ += dt;
    for (const Wave& wave : waves_)
        frame.parameters[wave.parameter] +=
            wave.offset + wave.amplitude * std::sin(2 * std::numbers::pi * time_ / wave.period);
}

double MouthEnvelope::update(double level, double dt) {
    const double wanted = std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 1.0);
    const double step = std::isfinite(dt) && dt > 0 ? dt / closing_seconds : 0.0;
    opening_ = std::max(wanted, opening_ - step);
    return opening_;
}

} // namespace puppet
