// Loudness to mouth opening. A follower reads an AnalyserNode once per tick: the RMS of its latest
// window, in decibels, mapped onto 0..1, then smoothed so the mouth opens at once on a syllable
// and closes a little more slowly between them.

const quietDb = -50; // at or below: closed
const loudDb = -12; // at or above: wide open
const attack = 0.7; // share of the way to a louder target covered per tick
const release = 0.25; // the same towards a quieter one

export function levelFromRms(rms) {
  const db = 20 * Math.log10(Math.max(rms, 1e-6));
  return Math.min(1, Math.max(0, (db - quietDb) / (loudDb - quietDb)));
}

export class LoudnessFollower {
  constructor(analyser) {
    this.analyser = analyser;
    this.samples = new Float32Array(analyser.fftSize);
    this.level = 0;
  }

  // The smoothed level now; call about 30 times a second.
  next() {
    this.analyser.getFloatTimeDomainData(this.samples);
    let sum = 0;
    for (const sample of this.samples) sum += sample * sample;
    const target = levelFromRms(Math.sqrt(sum / this.samples.length));
    this.level += (target - this.level) * (target > this.level ? attack : release);
    if (target === 0 && this.level < 0.01) this.level = 0;
    return this.level;
  }

  reset() {
    this.level = 0;
  }
}

// An analyser sized for ticks of 1/30 s: its window (2048 samples, 43 ms at 48 kHz) spans a tick.
export function createAnalyser(audioContext) {
  const analyser = audioContext.createAnalyser();
  analyser.fftSize = 2048;
  return analyser;
}
