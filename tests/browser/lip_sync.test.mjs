// The viewer's vowel estimate, on spectra made like a voice's: harmonics of its pitch, shaped by
// the vowel's first two formants, as an AnalyserNode of 2048 samples at 48 kHz reports them.

import { test } from "node:test";
import assert from "node:assert/strict";

import { vowelFromSpectrum } from "../../web/lip-sync.js";

const sampleRate = 48000;
const bins = 1024;

function voice(pitch, [f1, f2], bandwidth = 120) {
  const binHz = sampleRate / 2 / bins;
  return Float32Array.from({ length: bins }, (_, bin) => {
    const hz = bin * binHz;
    const harmonic = Math.abs(hz / pitch - Math.round(hz / pitch)) * pitch < binHz ? 0 : -40;
    const resonance = (f, gain) => gain * Math.exp(-(((hz - f) / bandwidth) ** 2));
    return -80 + harmonic + resonance(f1, 40) + resonance(f2, 32) - hz / 400;
  });
}

test("each vowel is told by its formants, at a low and a high voice", () => {
  const rows = {
    a: [780, 1220],
    i: [290, 2300],
    u: [320, 850],
    e: [470, 1950],
    o: [520, 980],
  };
  for (const pitch of [110, 220])
    for (const [vowel, formants] of Object.entries(rows))
      assert.equal(vowelFromSpectrum(voice(pitch, formants), sampleRate), vowel, `${vowel} at ${pitch} Hz`);
});

test("silence tells nothing", () => {
  assert.equal(vowelFromSpectrum(new Float32Array(bins).fill(-Infinity), sampleRate), null);
});
