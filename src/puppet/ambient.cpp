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

Breath::Breath(const ModelData& model) {
    // Periods that share no common beat, so the sway never visibly repeats.
    const struct {
        const char* id;
        double offset, amplitude, period;
    } waves[] = {
        {"ParamBreath", 0.5, 0.5, 3.2345},      {"ParamAngleX", 0.0, 2.5, 6.5345},
        {"ParamAngleY", 0.0, 1.5, 3.5345},      {"ParamAngleZ", 0.0, 1.8, 5.5345},
        {"ParamBodyAngleX", 0.0, 1.2, 15.5345},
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
