// The speaking face: the mouth's shape for each vowel and without hints, syllables told apart,
// and the gestures of emphasis.

#include "render/speech.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

constexpr double frame = 1.0 / 30.0;

// Syllables as a speaker makes them: the level rises to a peak and falls away, `per_second` times
// a second, the peaks from the list in turn.
std::vector<double> syllables(const std::vector<double>& peaks, double per_second, double seconds) {
    std::vector<double> levels;
    for (double t = 0; t < seconds; t += frame) {
        const double phase = std::fmod(t * per_second, 1.0);
        const double peak = peaks[static_cast<std::size_t>(t * per_second) % peaks.size()];
        levels.push_back(peak * std::max(0.0, std::sin(phase * 3.14159265)));
    }
    return levels;
}

TEST(MouthShapes, AHintedVowelGivesItsShapeAndOpening) {
    for (const Vowel vowel : {Vowel::a, Vowel::i, Vowel::u, Vowel::e, Vowel::o}) {
        SCOPED_TRACE(vowel_names[static_cast<std::size_t>(vowel)]);
        MouthShapes mouth(1);
        MouthShapes::Frame out{};
        for (int i = 0; i < 10; ++i)
            out = mouth.update({1.0, vowel}, frame);
        const MouthShapes::Shape expected = MouthShapes::shape_of(vowel);
        EXPECT_NEAR(out.shape, expected.shape, 0.01);
        EXPECT_NEAR(out.open, expected.opening, 1e-9);
    }
}

TEST(MouthShapes, TheShapesTellTheVowelsApart) {
    // Rounded o and u, spread i and e, a in between; i and u open least.
    const auto shape = [](Vowel v) { return MouthShapes::shape_of(v); };
    EXPECT_LT(shape(Vowel::u).shape, shape(Vowel::o).shape);
    EXPECT_LT(shape(Vowel::o).shape, shape(Vowel::a).shape);
    EXPECT_LT(shape(Vowel::a).shape, shape(Vowel::e).shape);
    EXPECT_LT(shape(Vowel::e).shape, shape(Vowel::i).shape);
    for (const Vowel open : {Vowel::a, Vowel::e, Vowel::o})
        for (const Vowel close : {Vowel::i, Vowel::u})
            EXPECT_GT(shape(open).opening, shape(close).opening);
}

// Without hints the opening is the level's, through the envelope as ever; the shape changes from
// syllable to syllable, and never jumps within a frame.
TEST(MouthShapes, WithoutHintsSyllablesTakeShapesOfTheirOwn) {
    MouthShapes mouth(3);
    puppet::MouthEnvelope envelope;
    std::set<int> shapes_held; // the shapes at syllable peaks, in tenths
    double last_shape = 0.0;
    for (const double level : syllables({0.9, 0.5, 0.7, 0.3, 1.0, 0.6}, 4.0, 10.0)) {
        const MouthShapes::Frame out = mouth.update({level, {}}, frame);
        EXPECT_DOUBLE_EQ(out.open, envelope.update(level, frame));
        EXPECT_LE(std::abs(out.shape - last_shape), 1.0); // under half of -1..1 per frame
        last_shape = out.shape;
        if (level > 0.25)
            shapes_held.insert(static_cast<int>(std::lround(out.shape * 10)));
    }
    EXPECT_GE(shapes_held.size(), 4u);
}

TEST(MouthShapes, ASyllableStartsWhenTheLevelRisesAgainAfterFallingAway) {
    const struct {
        const char* name;
        std::vector<double> levels;
        int syllables;
    } rows[] = {
        {"silence", {0, 0, 0, 0}, 0},
        {"below the onset", {0.1, 0.12, 0.05, 0.14}, 0},
        {"one held", {0.5, 0.6, 0.7, 0.6, 0.5, 0.4}, 1},
        {"two, a dip between", {0.6, 0.8, 0.3, 0.7, 0.5}, 2},
        {"a small dip is the same syllable", {0.8, 0.6, 0.8, 0.5, 0.7}, 1},
        {"NaN is silence", {0.6, NAN, 0.6}, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MouthShapes mouth(5);
        int started = 0;
        for (const double level : row.levels)
            started += mouth.update({level, {}}, frame).syllable_started;
        EXPECT_EQ(started, row.syllables);
    }
}

// Emphasis: a syllable well above the usual brings a gesture; steady speech settles into none;
// each gesture is over, and back at rest, within its time.
TEST(SpeechGestures, EmphasisNodsOrLiftsTheBrowsAndSettles) {
    MouthShapes mouth(7);
    SpeechGestures gestures(7);
    const auto speak = [&](const std::vector<double>& levels) {
        int gestures_begun = 0;
        double nod = 0.0, brows = 0.0, last_brows = 0.0, last_nod = 0.0;
        for (const double level : levels) {
            const SpeechGestures::Offsets out =
                gestures.update(mouth.update({level, {}}, frame), frame);
            gestures_begun += (out.brows_up > 0.0 && last_brows == 0.0);
            nod = std::max(nod, out.head_down);
            brows = std::max(brows, out.brows_up);
            last_brows = out.brows_up;
            last_nod = out.head_down;
        }
        return std::tuple{gestures_begun, nod, brows, last_nod, last_brows};
    };

    // Ordinary speech, once its level is the usual one, brings nothing.
    speak(syllables({0.6}, 4.0, 6.0));
    EXPECT_EQ(std::get<0>(speak(syllables({0.6}, 4.0, 4.0))), 0);

    // One loud syllable among ordinary ones: one gesture, within bounds, over by the end.
    std::vector<double> levels = syllables({0.6, 0.6, 1.0, 0.6, 0.6, 0.6, 0.6, 0.6}, 4.0, 2.0);
    const auto [begun, nod, brows, last_nod, last_brows] = speak(levels);
    EXPECT_EQ(begun, 1);
    EXPECT_LE(nod, SpeechGestures::nod_degrees);
    EXPECT_GT(brows, 0.8 * SpeechGestures::brow_lift);
    EXPECT_LE(brows, SpeechGestures::brow_lift);
    EXPECT_EQ(last_nod, 0.0);
    EXPECT_EQ(last_brows, 0.0);

    // Silence brings nothing.
    EXPECT_EQ(std::get<0>(speak(std::vector<double>(90, 0.0))), 0);
}

} // namespace
} // namespace kelvaro
