/*
 * Checks the report figures with gtest. WAV buffers of 16-bit PCM are built byte by byte to drive
 * read_wav, and tones of known RMS trace loudness_envelope tick by tick. Table-driven cases run
 * through count_dips, count_jumps and flap_share with fixed thresholds, and each case streams its
 * name into the failure message.
 */
#include "figures.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A WAV file of 16-bit PCM, as espeak-ng writes them: a format chunk, then the samples.
std::vector<std::uint8_t> wav(int rate, int channels, const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> bytes;
    const auto text = [&](std::string_view id) {
        for (char c : id)
            bytes.push_back(static_cast<std::uint8_t>(c));
    };
    const auto number = [&](std::uint32_t value, int size) {
        // Writes the low byte first, the order read_wav decodes.
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    // Two bytes per value whatever the channel count, since `samples` holds the channels
    // interleaved.
    const auto data_size = static_cast<std::uint32_t>(2 * samples.size());
    text("RIFF");
    // The RIFF length counts everything after itself: 4 for the WAVE id, 24 for the format chunk
    // with its header, 8 for the data header, then the samples.
    number(4 + 24 + 8 + data_size, 4);
    text("WAVE");
    text("fmt ");
    number(16, 4);
    number(1, 2); // PCM
    number(static_cast<std::uint32_t>(channels), 2);
    number(static_cast<std::uint32_t>(rate), 4);
    // Byte rate, then block align on the next line; read_wav never reads either of them.
    number(static_cast<std::uint32_t>(rate * channels * 2), 4);
    number(static_cast<std::uint32_t>(channels * 2), 2);
    number(16, 2);
    text("data");
    number(data_size, 4);
    for (std::int16_t sample : samples)
        number(static_cast<std::uint16_t>(sample), 2);
    return bytes;
}

TEST(ReadWav, AveragesChannelsIntoOneInMinusOneToOne) {
    // Interleaved stereo: the frames (16384, 0) and (-32768, -32768) average to 8192/32768 = 0.25
    // and to -1.
    const report::Sound sound = report::read_wav(wav(8000, 2, {16384, 0, -32768, -32768}));
    EXPECT_EQ(sound.rate, 8000);
    ASSERT_EQ(sound.samples.size(), 2u);
    EXPECT_FLOAT_EQ(sound.samples[0], 0.25f);
    EXPECT_FLOAT_EQ(sound.samples[1], -1.0f);
}

TEST(ReadWav, RefusesWhatItCannotRead) {
    std::vector<std::uint8_t> eight_bit = wav(8000, 1, {0, 0});
    // Offset 34 is 12 bytes of RIFF header, 8 of format-chunk header and 14 into the format body.
    eight_bit[34] = 8; // bits per sample
    std::vector<std::uint8_t> no_data = wav(8000, 1, {});
    // 36 bytes is the 12-byte RIFF header plus the 24-byte format chunk, so the chunk loop ends
    // without finding data. The four-byte buffer fails the 12-byte minimum instead.
    no_data.resize(36); // the format chunk alone
    for (const auto& bytes : {std::vector<std::uint8_t>{'R', 'I', 'F', 'F'}, eight_bit, no_data})
        EXPECT_THROW((void)report::read_wav(bytes), std::runtime_error);
}

// A tone of this RMS for so many ticks of 1/30 s at 3000 samples a second (100 a tick).
void tone(std::vector<float>& samples, double rms, int ticks) {
    // A quarter cycle per sample gives a period of four samples whose squares average to half the
    // peak squared. Scaling by the square root of 2 therefore makes each 100-sample tick's RMS
    // exactly `rms`, and the 0.3 phase puts no sample at zero.
    for (int i = 0; i < 100 * ticks; ++i)
        samples.push_back(static_cast<float>(rms * std::numbers::sqrt2 *
                                             std::sin(2 * std::numbers::pi * 0.25 * i + 0.3)));
}

TEST(LoudnessEnvelope, OpensQuicklyAndClosesSlowlyAsTheViewerDoes) {
    report::Sound sound{3000, {}};
    // 2 + 3 + 1 + 30 ticks of 100 samples give the 36 levels checked below.
    tone(sound.samples, 0.0, 2);
    tone(sound.samples, std::pow(10.0, -12.0 / 20), 3); // -12 dB: wide open
    tone(sound.samples, std::pow(10.0, -31.0 / 20), 1); // halfway
    tone(sound.samples, 0.0, 30);
    const std::vector<double> levels = report::loudness_envelope(sound, 30);
    ASSERT_EQ(levels.size(), 36u);
    EXPECT_EQ(levels[1], 0.0);
    EXPECT_NEAR(levels[2], 0.7, 0.002);  // 70 % of the way up in one tick
    EXPECT_NEAR(levels[3], 0.91, 0.002); // and 70 % of what is left in the next
    // -31 dB maps to (-31 + 50)/38 = 0.5. From 0.973 after three loud ticks, the level falls a
    // quarter of the gap, to about 0.855.
    EXPECT_NEAR(levels[5], 0.973 + (0.5 - 0.973) * 0.25, 0.002); // 25 % of the way down
    // Silence from tick 6 keeps 0.75 of the level per tick, so 0.855 × 0.75³ is about 0.36 at tick
    // 8.
    EXPECT_GT(levels[8], 0.1);     // still closing three ticks into the silence
    // The level falls under 0.01 on the 16th silent tick and is then snapped to zero, well before
    // the last tick.
    EXPECT_EQ(levels.back(), 0.0); // and shut once it is nearly there
    EXPECT_NEAR(report::level_from_rms(std::pow(10.0, -50.0 / 20)), 0.0, 1e-9);
}

TEST(LoudnessEnvelope, ALastPartialTickCountsAndNoSoundHasNoTicks) {
    report::Sound sound{3000, std::vector<float>(250, 0.5f)};
    // 250 samples make ticks starting at 0, 100 and 200, the last holding only 50 samples.
    EXPECT_EQ(report::loudness_envelope(sound, 30).size(), 3u);
    EXPECT_TRUE(report::loudness_envelope({3000, {}}, 30).empty());
}

TEST(CountDips, CountsEachFallBelowTheLineOnce) {
    const struct {
        const char* name;
        std::vector<double> trace;
        int dips;
    } cases[] = {
        {"open throughout", {1, 1, 0.9, 1}, 0},
        {"one blink", {1, 0.5, 0.1, 0, 0.1, 0.6, 1}, 1},
        {"a double blink", {1, 0, 1, 0.1, 1}, 2},
        {"half closed is no blink", {1, 0.3, 0.2, 0.3, 1}, 0},
        {"a long closure", {1, 0.1, 0, 0, 0, 0, 0.1, 1}, 1},
        {"starting closed", {0, 0, 1, 1}, 0},
        {"still closed at the end", {1, 1, 0}, 1},
    };
    // Against a line of 0.2, a value of 0.2 itself is not below it, and a trace that starts at 0
    // counts only a later fall.
    for (const auto& c : cases)
        EXPECT_EQ(report::count_dips(c.trace, 0.2), c.dips) << c.name;
}

TEST(CountJumps, CountsRunsOfFastFramesAsOneJumpEach) {
    const struct {
        const char* name;
        std::vector<double> x, y;
        int jumps;
    } cases[] = {
        {"still", {0, 0, 0}, {0, 0, 0}, 0},
        {"a slow drift", {0, 0.04, 0.08, 0.12, 0.16}, {0, 0, 0, 0, 0}, 0},
        {"a jump over two frames", {0, 0.2, 0.3, 0.3}, {0, 0, 0, 0}, 1},
        {"up and down count too", {0, 0, 0}, {0, -0.2, -0.2}, 1},
        {"diagonal, each axis slow", {0, 0.04, 0.04}, {0, 0.04, 0.04}, 1},
        {"two jumps with a rest", {0, 0.2, 0.2, 0.2, 0, 0}, {0, 0, 0, 0, 0, 0}, 2},
        {"a jump straight back", {0, 0.2, 0}, {0, 0, 0}, 1},
    };
    // The per-frame limit is 0.05. Steps of 0.04 stay under it, a diagonal step of about 0.057
    // passes it, and 0 to 0.2 and straight back is a single two-frame run.
    for (const auto& c : cases)
        EXPECT_EQ(report::count_jumps(c.x, c.y, 0.05), c.jumps) << c.name;
}

TEST(FlapShare, IsTheShareOfStepsOverHalfTheRange) {
    const struct {
        const char* name;
        std::vector<double> trace;
        double range, share;
    } cases[] = {
        {"smooth", {0, 0.3, 0.6, 0.9, 0.6, 0.3}, 1, 0},
        {"slams shut and open", {1, 0, 1, 0.8, 0.6}, 1, 0.5},
        {"exactly half is no flap", {0, 0.5, 0}, 1, 0},
        {"half of a wider range", {0, 0.6, 0}, 2, 0},
        {"one frame", {1}, 1, 0},
    };
    // {1, 0, 1, 0.8, 0.6} has steps of 1, 1, 0.2 and 0.2, two of four over 0.5, giving 0.5. A step
    // of 0.6 against a range of 2 stays under the half of 1.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(report::flap_share(c.trace, c.range), c.share) << c.name;
}

} // namespace
