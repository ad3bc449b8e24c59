/*
 * Turns a RIFF WAVE byte buffer into mono float samples and maps those samples to one lip-sync
 * level per tick with a fast-attack, slow-release follower. It also reduces per-frame parameter
 * traces to a count of dips, a count of fast-motion runs and the share of large steps. read_wav
 * walks the chunks in order and needs a format chunk before the data chunk. loudness_envelope
 * calls level_from_rms once per tick. The three trace functions read only their spans and share no
 * state.
 */
#include "figures.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace report {

namespace {

// Builds the value from `size` bytes at `at`, lowest byte first: for bytes 0x10 0x27 with size 2
// the loop gives 0x27, then 0x2710, which is 10000. The caller must keep at + size within the
// span.
std::uint32_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

// Compares exactly four bytes, so every id passed must be four characters long and at + 4 must lie
// within the span.
bool is_id(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view id) {
    return std::memcmp(bytes.data() + at, id.data(), 4) == 0;
}

} // namespace

Sound read_wav(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12 || !is_id(bytes, 0, "RIFF") || !is_id(bytes, 8, "WAVE"))
        throw std::runtime_error("not a WAV file");
    int channels = 0, bits = 0;
    Sound sound;
    // Each chunk starts with an 8-byte id and length. A length claiming more than remains is cut
    // to what is left after the header. The loop stops once fewer than 8 bytes remain, which ends
    // in the no-data throw.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        // espeak-ng writes a streamed file whose data chunk claims more than there is.
        const std::size_t size =
            std::min<std::size_t>(little_endian(bytes, at + 4, 4), bytes.size() - at - 8);
        const std::size_t body = at + 8;
        // The format fields sit at fixed offsets in the body: the format tag at 0, channels at 2,
        // rate at 4 and bits per sample at 14. A chunk shorter than 16 bytes is skipped like any
        // other.
        if (is_id(bytes, at, "fmt ") && size >= 16) {
            if (little_endian(bytes, body, 2) != 1)
                throw std::runtime_error("the WAV file is not PCM");
            channels = static_cast<int>(little_endian(bytes, body + 2, 2));
            sound.rate = static_cast<int>(little_endian(bytes, body + 4, 4));
            bits = static_cast<int>(little_endian(bytes, body + 14, 2));
        } else if (is_id(bytes, at, "data")) {
            // A data chunk met before a usable format chunk still has bits at 0, so it is refused
            // here.
            if (bits != 16 || channels < 1 || sound.rate < 1)
                throw std::runtime_error("the WAV file is not 16-bit PCM, or has no format first");
            const std::size_t frame_bytes = 2 * static_cast<std::size_t>(channels);
            // Only whole frames are read, so a trailing partial frame is dropped. Each frame's
            // channels are averaged and divided by 32768, which puts -32768 at exactly -1.
            for (std::size_t frame = body; frame + frame_bytes <= body + size;
                 frame += frame_bytes) {
                double sum = 0;
                for (int c = 0; c < channels; ++c)
                    sum += static_cast<std::int16_t>(
                        little_endian(bytes, frame + 2 * static_cast<std::size_t>(c), 2));
                sound.samples.push_back(static_cast<float>(sum / channels / 32768.0));
            }
            // Returns at the first data chunk, so any chunks after it are never read.
            return sound;
        }
        // Chunk bodies are padded to an even length, so a 3-byte body puts the next header 4 bytes
        // on.
        at = body + size + size % 2;
    }
    throw std::runtime_error("the WAV file has no data");
}

double level_from_rms(double rms) {
    constexpr double quiet_db = -50, loud_db = -12;
    // The floor of 1e-6 (-120 dB) keeps log10 off zero. With -50 and -12 as the ends, an RMS of
    // 0.1 is -20 dB and maps to 30/38, about 0.79.
    const double db = 20 * std::log10(std::max(rms, 1e-6));
    return std::clamp((db - quiet_db) / (loud_db - quiet_db), 0.0, 1.0);
}

std::vector<double> loudness_envelope(const Sound& sound, int ticks_per_second) {
    constexpr double attack = 0.7, release = 0.25; // shares of the way covered per tick
    const std::size_t count = sound.samples.size();
    // Tick boundaries use integer division: at 3000 samples a second and 30 ticks, tick 2 starts
    // at sample 200. When the rate does not divide evenly, ticks differ by one sample. Both rate
    // and ticks_per_second must be positive.
    const auto tick_start = [&](std::size_t tick) {
        return tick * static_cast<std::size_t>(sound.rate) /
               static_cast<std::size_t>(ticks_per_second);
    };
    std::vector<double> levels;
    double level = 0;
    // The loop runs while a tick starts inside the samples. A final partial tick therefore gets a
    // level from its own shorter stretch, and no samples give no ticks.
    for (std::size_t tick = 0; tick_start(tick) < count; ++tick) {
        const std::size_t end = std::min(tick_start(tick + 1), count);
        double sum = 0;
        for (std::size_t i = tick_start(tick); i < end; ++i)
            sum += static_cast<double>(sound.samples[i]) * sound.samples[i];
        const double target =
            level_from_rms(std::sqrt(sum / static_cast<double>(end - tick_start(tick))));
        // Rising, the level covers 70 % of the gap per tick (0, then 0.7, then 0.91). Falling, it
        // covers 25 %, so on its own it only approaches zero.
        level += (target - level) * (target > level ? attack : release);
        // Snaps the level to zero on a silent tick once it is below 0.01, since the release alone
        // never reaches zero.
        if (target == 0 && level < 0.01)
            level = 0;
        // Only the stored copy is rounded; the follower carries on from its unrounded level.
        levels.push_back(std::round(level * 1000) / 1000);
    }
    return levels;
}

int count_dips(std::span<const double> trace, double below) {
    int dips = 0;
    // A dip is a step from at or above `below` to under it, so a value under the line at index 0
    // is never counted on its own.
    for (std::size_t i = 1; i < trace.size(); ++i)
        dips += trace[i] < below && trace[i - 1] >= below;
    return dips;
}

int count_jumps(std::span<const double> x, std::span<const double> y, double per_frame) {
    int jumps = 0;
    bool jumping = false;
    // Steps run over the shorter span. The distance is Euclidean, so a step of (0.04, 0.04), about
    // 0.057, exceeds 0.05 even though neither axis does.
    for (std::size_t i = 1; i < std::min(x.size(), y.size()); ++i) {
        const bool fast = std::hypot(x[i] - x[i - 1], y[i] - y[i - 1]) > per_frame;
        // Only the step that starts a fast run adds a jump.
        jumps += fast && !jumping;
        jumping = fast;
    }
    return jumps;
}

double flap_share(std::span<const double> trace, double range) {
    if (trace.size() < 2)
        return 0;
    int flaps = 0;
    for (std::size_t i = 1; i < trace.size(); ++i)
        flaps += std::abs(trace[i] - trace[i - 1]) > range / 2;
    return static_cast<double>(flaps) / static_cast<double>(trace.size() - 1);
}

} // namespace report
