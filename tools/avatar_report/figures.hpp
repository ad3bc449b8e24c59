#pragma once
// The avatar report's pure figures: the speech level a viewer would send for a sound, and the
// counts and shares read from parameter traces (one value per frame, 30 a second). No I/O.

#include <cstdint>
#include <span>
#include <vector>

namespace report {

// A sound as mono samples in -1..1.
struct Sound {
    int rate = 0; // samples per second
    std::vector<float> samples;
};

// A RIFF WAVE file's 16-bit PCM samples, its channels averaged. Throws std::runtime_error for
// anything else.
[[nodiscard]] Sound read_wav(std::span<const std::uint8_t> bytes);

// The viewer's loudness mapping (web/lip-sync.js): the RMS in decibels, -50 dB closed to -12 dB
// wide open.
[[nodiscard]] double level_from_rms(double rms);

// The levels the viewer's microphone lip-sync would send for this sound, one per tick: the RMS of
// each tick's stretch of samples, mapped, then followed with its quick attack and slow release,
// rounded to a thousandth as the viewer sends it.
[[nodiscard]] std::vector<double> loudness_envelope(const Sound& sound, int ticks_per_second);

// How many times the trace falls below `below` from at or above it: blinks, from an eye's
// openness. A trace that starts below counts only once it has come back up and fallen again.
[[nodiscard]] int count_dips(std::span<const double> trace, double below);

// How many jumps the point (x, y) makes: runs of frames in which it moves farther than
// `per_frame` from the frame before, each run one jump however many frames it spans. Saccades,
// from the eyeballs' parameters.
[[nodiscard]] int count_jumps(std::span<const double> x, std::span<const double> y,
                              double per_frame);

// The share of frame-to-frame steps that change the value by more than half of `range`: a mouth
// flapping, from its opening. 0 for fewer than two frames.
[[nodiscard]] double flap_share(std::span<const double> trace, double range);

} // namespace report
