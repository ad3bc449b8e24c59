#include "render/speech.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kelvaro {

namespace {

// A smooth bump over `seconds`: 0 at both ends, 1 at its height, a little before the middle.
double bump(double t, double seconds) {
    if (t < 0.0 || t >= seconds)
        return 0.0;
    const double s = std::sin(std::numbers::pi * std::pow(t / seconds, 0.75));
    return s * s;
}

} // namespace

MouthShapes::Frame MouthShapes::update(const MouthLevel& sent, double dt) {
    const double level = std::isnan(sent.level) ? 0.0 : std::clamp(sent.level, 0.0, 1.0);
    bool started = false;
    if (armed_ && level > 0.15) {
        started = true;
        armed_ = false;
        peak_ = level;
        pick_vowel(level);
    } else if (!armed_) {
        peak_ = std::max(peak_, level);
        armed_ = level < 0.5 * peak_;
    }

    // A hinted vowel opens the mouth as far as that vowel does; a picked one keeps the level's
    // opening, so that loudness alone still reads as it always has.
    const Shape target = shape_of(sent.vowel.value_or(picked_));
    const double opening = sent.vowel ? level * target.opening : level;
    // A vowel only guessed is shown less strongly than one heard.
    const double shape = sent.vowel ? target.shape : guessed_strength * target.shape;
    const double follow = std::isfinite(dt) && dt > 0 ? 1.0 - std::exp(-dt / shape_seconds) : 0.0;
    shape_ += (shape - shape_) * follow;
    return {envelope_.update(opening, dt), shape_, started, level};
}

void MouthShapes::pick_vowel(double level) {
    // Loud syllables are open vowels, quiet ones mostly close ones.
    const double loud = std::clamp((level - 0.2) / 0.6, 0.0, 1.0);
    std::discrete_distribution<int> vowels({
        1.0 + 3.0 * loud, // a
        2.0 * (1 - loud), // i
        1.5 * (1 - loud), // u
        2.0,              // e
        1.0 + 1.5 * loud, // o
    });
    Vowel vowel = picked_;
    for (int tries = 0; vowel == picked_ && tries < 4; ++tries)
        vowel = static_cast<Vowel>(vowels(random_));
    picked_ = vowel;
}

SpeechGestures::Offsets SpeechGestures::update(const MouthShapes::Frame& mouth, double dt) {
    since_ += std::isfinite(dt) && dt > 0 ? dt : 0.0;
    if (mouth.syllable_started) {
        if (peak_ > 0.0)
            usual_ += (peak_ - usual_) * 0.2;
        peak_ = 0.0;
        gestured_ = false;
    }
    peak_ = std::max(peak_, mouth.level);
    const bool emphasis = mouth.level > std::max(0.5, usual_ * 1.3);
    if (emphasis && !gestured_ && since_ >= rest_seconds) {
        gestured_ = true;
        since_ = 0.0;
        nodding_ = std::bernoulli_distribution(0.6)(random_);
    }
    return {nodding_ ? nod_degrees * bump(since_, nod_seconds) : 0.0,
            brow_lift * bump(since_, brow_seconds)};
}

} // namespace kelvaro
