// A spoken test sentence as a WAV file: espeak-ng's speech, then silence of a chosen length, so
// that a player that loops it alternates between talking and quiet.

import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";

// The chunks of a RIFF WAVE file, by id.
function chunks(wav) {
  if (wav.toString("ascii", 0, 4) !== "RIFF" || wav.toString("ascii", 8, 12) !== "WAVE")
    throw new Error("not a WAV file");
  const found = {};
  for (let at = 12; at + 8 <= wav.length; ) {
    const id = wav.toString("ascii", at, at + 4);
    const size = Math.min(wav.readUInt32LE(at + 4), wav.length - at - 8);
    found[id] = wav.subarray(at + 8, at + 8 + size);
    at += 8 + size + (size % 2);
  }
  return found;
}

// Writes the WAV and returns how long its speech and its silence last, in seconds.
export function writeSpeech(path, sentence, silenceSeconds) {
  const spoken = `${path}.spoken.wav`;
  execFileSync("espeak-ng", ["-w", spoken, sentence]);
  const { "fmt ": format, data } = chunks(readFileSync(spoken));
  const bytesPerSecond = format.readUInt32LE(8);
  const blockAlign = format.readUInt16LE(12);
  const silence = Buffer.alloc(Math.round(silenceSeconds * bytesPerSecond / blockAlign) * blockAlign);
  const samples = Buffer.concat([data, silence]);
  const header = Buffer.alloc(12);
  header.write("RIFF", 0, "ascii");
  header.writeUInt32LE(4 + 8 + format.length + 8 + samples.length, 4);
  header.write("WAVE", 8, "ascii");
  const chunkHead = (id, size) => {
    const head = Buffer.alloc(8);
    head.write(id, 0, "ascii");
    head.writeUInt32LE(size, 4);
    return head;
  };
  writeFileSync(path, Buffer.concat([header, chunkHead("fmt ", format.length), format,
                                     chunkHead("data", samples.length), samples]));
  return { speechSeconds: data.length / bytesPerSecond, silenceSeconds };
}
