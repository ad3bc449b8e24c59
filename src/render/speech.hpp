#pragma once
// How the face speaks: the mouth's opening and shape from the speech level and vowel clients send,
// and the small nods and brow lifts that come with emphasis. Owned by the avatar director, render
// thread only.

#include <random>

#include "avatar_direction.hpp"
#include "puppet/ambient.hpp"

namespace kelvaro {

// The mouth for each frame. The level goes through the envelope (opens at once, closes over a
// tenth of a second). A vowel hint gives the shape and how far that vowel opens the mouth; with
// none, every syllable takes a vowel of its own, only open ones when it is loud, shown a little
// less strongly, so that the mouth changes shape with the speech instead of scaling one shape.
class MouthShapes {
  public:
    // ParamMouthShape: -1 rounded (o, u), 0 relaxed (a), 1 spread (i, e).
    struct Shape {
        double shape;
        double opening; // of the vowel, 0..1: how far the jaw drops for it at full level
    };
    static constexpr Shape shape_of(Vowel vowel) {
        switch (vowel) {
        case Vowel::a:
            return {0.0, 1.0};
        case Vowel::i:
            return {1.0, 0.45};
        case Vowel::u:
            return {-1.0, 0.4};
        case Vowel::e:
            return {0.55, 0.7};
        case Vowel::o:
            return {-0.7, 0.8};
        }
        return {0.0, 1.0};
    }
    static constexpr double shape_seconds = 0.05;   // to cover most of the way to a new shape
    static constexpr double guessed_strength = 0.7; // of a picked vowel's shape

    struct Frame {
        double open;           // ParamMouthOpenY, 0..1
        double shape;          // ParamMouthShape, -1..1
        bool syllable_started; // the level rose again after falling away: a new syllable
        double level;          // the level sent, in 0..1
    };

    explicit MouthShapes(unsigned seed) : random_(seed) {}

    Frame update(const MouthLevel& sent, double dt);

  private:
    void pick_vowel(double level);

    puppet::MouthEnvelope envelope_;
    std::mt19937 random_;
    Vowel picked_ = Vowel::a; // the syllable's vowel when the client sends none
    double shape_ = 0.0;
    bool armed_ = true; // waiting for the next syllable to start
    double peak_ = 0.0; // the loudest level of the syllable so far
};

// Emphasis: a syllable clearly louder than the ones before it brings a small nod, the brows
// lifting with it, or the brows alone; never two within the rest between them.
class SpeechGestures {
  public:
    static constexpr double nod_seconds = 0.45, brow_seconds = 0.7, rest_seconds = 0.9;
    static constexpr double nod_degrees = 5.0, brow_lift = 0.45;

    struct Offsets {
        double head_down; // degrees, subtracted from ParamAngleY
        double brows_up;  // added to ParamBrowLY and ParamBrowRY
    };

    explicit SpeechGestures(unsigned seed) : random_(seed) {}

    Offsets update(const MouthShapes::Frame& mouth, double dt);

  private:
    std::mt19937 random_;
    double usual_ = 0.3;    // a slow average of syllable peaks: what counts as ordinary
    double peak_ = 0.0;     // of the syllable now spoken
    bool gestured_ = false; // for the syllable now spoken
    double since_ = 1e9;    // seconds since the last gesture began
    bool nodding_ = false;  // the last gesture has a nod
};

} // namespace kelvaro
