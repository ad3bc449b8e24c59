// Loudness to mouth opening, and the vowel to its shape. A follower reads an AnalyserNode once per
// tick: the RMS of its latest window, in decibels, mapped onto 0..1, then smoothed so the mouth
// opens at once on a syllable and closes a little more slowly between them; and, while there is
// speech, the vowel whose first two formants lie nearest the spectrum's two strongest bands.

const quietDb = -50; // at or below: closed
const loudDb = -12; // at or above: wide open
const attack = 0.7; // share of the way to a louder target covered per tick
const release = 0.25; // the same towards a quieter one

export function levelFromRms(rms) {
  const db = 20 * Math.log10(Math.max(rms, 1e-6));
  return Math.min(1, Math.max(0, (db - quietDb) / (loudDb - quietDb)));
}

const speaking = 0.15; // from this level on, the vowel is estimated

// Typical first and second formants of the vowels, in Hz.
const formants = { a: [750, 1250], i: [300, 2250], u: [330, 900], e: [480, 1900], o: [500, 950] };

// The vowel nearest to the strongest bands of a spectrum (decibels per bin, as an AnalyserNode
// gives them) on the two formants' log scale; null when there is too little to tell.
export function vowelFromSpectrum(decibels, sampleRate) {
  const binHz = sampleRate / 2 / decibels.length;
  // The strongest harmonic of the voice in a band: the one nearest the formant's peak.
  const strongest = (fromHz, toHz) => {
    let best = null;
    for (let bin = Math.ceil(fromHz / binHz); bin <= Math.floor(toHz / binHz); bin++)
      if (bin < decibels.length && decibels[bin] > (best === null ? -Infinity : decibels[best]))
        best = bin;
    return best === null ? null : best * binHz;
  };
  const first = strongest(200, 800);
  if (first === null) return null;
  const second = strongest(Math.max(first + 250, 800), 2800);
  if (second === null) return null;
  let nearest = null;
  let distance = Infinity;
  for (const [vowel, [f1, f2]] of Object.entries(formants)) {
    const d = Math.log(first / f1) ** 2 + Math.log(second / f2) ** 2;
    if (d < distance) [nearest, distance] = [vowel, d];
  }
  return nearest;
}

export class LoudnessFollower {
  constructor(analyser) {
    this.analyser = analyser;
    this.samples = new Float32Array(analyser.fftSize);
    this.spectrum = new Float32Array(analyser.frequencyBinCount);
    this.level = 0;
    this.vowel = null; // while there is speech
  }

  // The smoothed level now; call about 30 times a second.
  next() {
    this.analyser.getFloatTimeDomainData(this.samples);
    let sum = 0;
    for (const sample of this.samples) sum += sample * sample;
    const target = levelFromRms(Math.sqrt(sum / this.samples.length));
    this.level += (target - this.level) * (target > this.level ? attack : release);
    if (target === 0 && this.level < 0.01) this.level = 0;
    this.vowel = null;
    if (target >= speaking) {
      this.analyser.getFloatFrequencyData(this.spectrum);
      this.vowel = vowelFromSpectrum(this.spectrum, this.analyser.context.sampleRate);
    }
    return this.level;
  }

  reset() {
    this.level = 0;
    this.vowel = null;
  }
}

// An analyser sized for ticks of 1/30 s: its window (2048 samples, 43 ms at 48 kHz) spans a tick.
export function createAnalyser(audioContext) {
  const analyser = audioContext.createAnalyser();
  analyser.fftSize = 2048;
  return analyser;
}
