// The viewer page in a real browser: Debian's Chromium, driven by playwright-core, against the
// built program, with Chromium's fake microphone playing speech that espeak-ng makes here.
// Usage: node tests/browser/viewer.test.mjs path/to/kelvaro

import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { chromium } from "playwright-core";

import { Kelvaro } from "./kelvaro.mjs";
import { writeSpeech } from "./speech.mjs";

const binary = process.argv[2];
assert.ok(binary, "usage: node viewer.test.mjs path/to/kelvaro");

// Where the sample character's mouth is in a 512 x 512 frame, generously.
const mouthRegion = { x: 176, y: 256, width: 160, height: 150 };

const folder = mkdtempSync(join(tmpdir(), "kelvaro-viewer-"));
const speechFile = join(folder, "speech.wav");
let server;
let browser;
let page;
const consoleErrors = [];
let levelsOnTheWire = 0; // audio-level messages seen leaving the page on its WebSocket

before(async () => {
  // About four seconds of talking, then quiet, looped by the fake microphone.
  writeSpeech(speechFile, "Hello there. I am Kelvaro, and I can talk with you all day long.", 3);
  server = await Kelvaro.start(binary);
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
      `--use-file-for-fake-audio-capture=${speechFile}`,
    ],
  });
  page = await browser.newPage();
  // Playwright reports WebSocket messages late and in batches, so the page keeps its own record of
  // the levels it sends, timed by its clock like the mouth samples.
  await page.addInitScript(() => {
    const sent = (window.sentLevels = []);
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      const message = JSON.parse(data);
      if (message.type === "audio_level")
        sent.push({ at: performance.now(), value: message.value });
      return send.call(this, data);
    };
  });
  // The mouth measures below, for sampling inside the page where the frames are.
  await page.addInitScript(`window.colourBox = ${colourBox}; window.openness = ${openness};`);
  page.on("console", (message) => {
    if (message.type() === "error") consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => consoleErrors.push(error.message));
  page.on("websocket", (socket) =>
    socket.on("framesent", ({ payload }) => {
      if (JSON.parse(payload).type === "audio_level") levelsOnTheWire += 1;
    }),
  );
});

after(async () => {
  await browser?.close();
  await server?.stop();
  rmSync(folder, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The mouth region of the picture the page shows now, as RGBA values.
async function mouthPixels() {
  return page.evaluate(({ x, y, width, height }) => {
    const canvas = document.getElementById("avatar");
    return Array.from(canvas.getContext("2d").getImageData(x, y, width, height).data);
  }, mouthRegion);
}

// Idle motion sways the head and breathes, so two frames at one mouth level differ all over the
// mouth region. What does not change is which colours show: the inside of an open mouth has colours
// that a closed one never shows. So the colours are sorted into 512 boxes (8 steps a channel), and
// the boxes that fill while the mouth is open and stay empty while it is closed make its palette.
const colourBox = (rgba, i) => (rgba[i] >> 5) * 64 + (rgba[i + 1] >> 5) * 8 + (rgba[i + 2] >> 5);

function boxCounts(frames) {
  const counts = new Array(512).fill(0);
  for (const rgba of frames) for (let i = 0; i < rgba.length; i += 4) counts[colourBox(rgba, i)]++;
  return counts;
}

function openMouthPalette(closedFrames, openFrames) {
  const closed = boxCounts(closedFrames);
  const open = boxCounts(openFrames);
  const palette = [];
  for (let box = 0; box < 512; box++)
    if (closed[box] === 0 && open[box] >= 20 * openFrames.length) palette.push(box);
  return palette;
}

// How many pixels of the mouth region show open-mouth colours.
function openness(rgba, palette) {
  let pixels = 0;
  for (let i = 0; i < rgba.length; i += 4) if (palette.includes(colourBox(rgba, i))) pixels++;
  return pixels;
}

async function framesAt(level, count) {
  await page.locator("#mouth").fill(String(level));
  await sleep(400); // more than a frame's way through the server and back
  const frames = [];
  for (let i = 0; i < count; i++, await sleep(150)) frames.push(await mouthPixels());
  return frames;
}

let palette; // the colours of an open mouth, learned with the slider
let fullyOpen; // how many pixels show them at level 1

test("the page loads without console errors and shows live frames with their rate", async () => {
  await page.goto(`${server.origin}/`);
  await page.locator("#connection[data-state='live']").waitFor({ timeout: 10_000 });
  await page.locator("#avatar.shown").waitFor({ timeout: 10_000 });
  await sleep(1500);
  const rate = Number.parseInt(await page.textContent("#fps"), 10);
  assert.ok(rate >= 10 && rate <= 35, `frame rate shown: ${rate}`);
  assert.deepEqual(consoleErrors, []);
});

test("the slider opens and closes the mouth in the frames that come back", async () => {
  palette = openMouthPalette(await framesAt(0, 5), await framesAt(1, 5));
  const [open] = await framesAt(1, 1);
  fullyOpen = openness(open, palette);
  assert.ok(fullyOpen >= 100, `${fullyOpen} pixels of open-mouth colours at level 1`);
  const [closed] = await framesAt(0, 1);
  assert.ok(openness(closed, palette) <= 0.05 * fullyOpen, "closed again at level 0");
});

// Samples the page's picture every 50 ms for `ms`: its openness, by the page's clock.
function sampleOpenness(ms) {
  return page.evaluate(
    ({ region, palette, ms }) =>
      new Promise((resolve) => {
        const painter = document.getElementById("avatar").getContext("2d");
        const { x, y, width, height } = region;
        const samples = [];
        const timer = setInterval(() => {
          const rgba = painter.getImageData(x, y, width, height).data;
          samples.push({ at: performance.now(), openness: window.openness(rgba, palette) });
        }, 50);
        setTimeout(() => {
          clearInterval(timer);
          resolve(samples);
        }, ms);
      }),
    { region: mouthRegion, palette, ms },
  );
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The levels the page sent since `start`, by its clock.
async function levelsSince(start) {
  return (await page.evaluate(() => window.sentLevels)).filter((level) => level.at >= start);
}

test("microphone speech opens the mouth and silence closes it", async () => {
  const start = await page.evaluate(() => performance.now());
  const onTheWireBefore = levelsOnTheWire;
  await page.locator("#mic").click();
  await page.locator("#mic-note", { hasText: "Listening" }).waitFor({ timeout: 10_000 });
  const samples = await sampleOpenness(9000); // more than one loop of speech and silence
  await page.locator("#mic").click();
  const levels = await levelsSince(start);
  await sleep(200); // for Playwright's late reports
  assert.ok(levelsOnTheWire - onTheWireBefore >= levels.length - 10, "the levels went out");

  const perSecond = (levels.length * 1000) / (levels.at(-1).at - levels[0].at);
  // About 30; a busy machine (CI builds beside the browser) delays the page's timer now and then.
  assert.ok(perSecond > 15 && perSecond < 40, `${perSecond} audio-level messages a second`);
  assert.equal(levels.at(-1).value, 0, "switching the microphone off closes the mouth");

  // What the page shows lags what it sent by a frame's way through the server and back.
  const sentWithin = (sample, from, to) =>
    levels.filter((l) => l.at > sample.at - from && l.at <= sample.at - to).map((l) => l.value);
  const speaking = samples.filter((sample) => {
    const sent = sentWithin(sample, 400, 120);
    return sent.length > 0 && sent.every((value) => value >= 0.3);
  });
  const silent = samples.filter((sample) => {
    const sent = sentWithin(sample, 1000, 0);
    return sent.length > 0 && sent.every((value) => value === 0);
  });
  assert.ok(speaking.length >= 5, `${speaking.length} samples while speech played`);
  assert.ok(silent.length >= 5, `${silent.length} samples in silence`);

  const speakingOpenness = median(speaking.map((sample) => sample.openness));
  assert.ok(speakingOpenness >= 0.25 * fullyOpen, `speech opened ${speakingOpenness}/${fullyOpen}`);
  for (const sample of silent)
    assert.ok(sample.openness <= 0.05 * fullyOpen, `open in silence: ${JSON.stringify(sample)}`);
});

test("an audio file drives the mouth while it plays", async () => {
  await page.locator("#file").setInputFiles(speechFile);
  const within = (ms) => ({ timeout: ms });
  await page.waitForFunction(() => !document.getElementById("player").paused, null, within(5000));
  await page.waitForFunction(() => window.sentLevels.at(-1)?.value >= 0.3, null, within(5000));
  assert.equal(await page.locator("#mouth").isDisabled(), true, "the slider follows the sound");
  await page.evaluate(() => document.getElementById("player").pause());
  await page.waitForFunction(() => window.sentLevels.at(-1).value === 0, null, within(2000));
  assert.equal(await page.locator("#mouth").isDisabled(), false, "the slider is the user's again");
});

test("the page reconnects when the server comes back", async () => {
  assert.deepEqual(consoleErrors, [], "nothing complained while sound drove the mouth");
  const { port } = server;
  await server.stop();
  await page.locator("#connection[data-state='closed']").waitFor({ timeout: 5000 });
  server = await Kelvaro.start(binary, { port }); // where the page looks for it
  await page.locator("#connection[data-state='live']").waitFor({ timeout: 10_000 });
  // The new connection carries levels out and frames back.
  const [reopened] = await framesAt(1, 1);
  assert.ok(openness(reopened, palette) >= 0.5 * fullyOpen);
  const [reclosed] = await framesAt(0, 1);
  assert.ok(openness(reclosed, palette) <= 0.05 * fullyOpen);
  const unexpected = consoleErrors.filter((text) => !/WebSocket/.test(text));
  assert.deepEqual(unexpected, [], "only the failed reconnection attempts may complain");
});
