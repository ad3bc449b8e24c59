// The viewer page in a real browser: Debian's Chromium, driven by playwright-core, against the
// built program, with Chromium's fake microphone playing speech that espeak-ng makes here.
// Usage: node tests/browser/viewer.test.mjs path/to/kelvaro

import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { launchChromium } from "./chromium.mjs";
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
  browser = await launchChromium([
    "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
    `--use-file-for-fake-audio-capture=${speechFile}`,
  ]);
  page = await browser.newPage();
  // Playwright reports WebSocket messages late and in batches, so the page keeps its own record of
  // the levels it sends, timed by its clock like the mouth samples, and of its other messages.
  await page.addInitScript(() => {
    const sent = (window.sentLevels = []);
    const directions = (window.sentDirections = []);
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      const message = JSON.parse(data);
      if (message.type === "audio_level")
        sent.push({ at: performance.now(), value: message.value, vowel: message.vowel });
      else directions.push({ at: performance.now(), message });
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
  // Speech carries the vowels heard as hints for the mouth's shape; silence none.
  const vowels = new Set(levels.filter((l) => l.vowel !== undefined).map((l) => l.vowel));
  assert.ok([...vowels].every((v) => "aiueo".includes(v)), `vowels sent: ${[...vowels]}`);
  assert.ok(vowels.size >= 2, `speech heard as vowels ${[...vowels]}`);
  assert.ok(levels.every((l) => l.value > 0 || l.vowel === undefined), "a vowel in silence");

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

// ---- Directing the avatar ----------------------------------------------------------------------

// The sample character's eyes are green, a colour nothing else in the frame has. How many pixels
// show it tells how open the eyes are (a smile narrows them, a closed eye takes its half away), and
// where they lie across the frame tells where the eyes are. Neither changes much as the idle motion
// sways the head; a blink is outvoted by the median of several frames.
function greenEyes(rgba, width) {
  let pixels = 0;
  let across = 0;
  for (let i = 0; i < rgba.length; i += 4) {
    if (rgba[i + 1] > rgba[i] + 40 && rgba[i + 1] >= rgba[i + 2]) {
      pixels++;
      across += (i / 4) % width;
    }
  }
  return { pixels, x: across / pixels };
}

// The page's messages other than audio levels since `start`, by its clock, of one type.
async function sentSince(start, type) {
  const sent = await page.evaluate(() => window.sentDirections);
  return sent.filter((d) => d.at >= start && d.message.type === type).map((d) => d.message);
}

const pageClock = () => page.evaluate(() => performance.now());

describe("directing the avatar", () => {
  let watcher; // another client: the avatar alone (?bare), in a browser context of its own
  let model; // what the server says its model has
  let neutral; // the eyes of the neutral face

  // The median of the watcher's green-eye measures over five frames, 150 ms apart. Where the eyes
  // are is taken from the frames that show them: a blink can hide both.
  async function eyes() {
    const samples = await watcher.evaluate(async () => {
      const canvas = document.getElementById("avatar");
      const painter = canvas.getContext("2d");
      const measures = [];
      for (let i = 0; i < 5; i++) {
        if (i > 0) await new Promise((resolve) => setTimeout(resolve, 150));
        const { data } = painter.getImageData(0, 0, canvas.width, canvas.height);
        measures.push(window.greenEyes(data, canvas.width));
      }
      return measures;
    });
    const showing = samples.filter((sample) => sample.pixels >= 100);
    return {
      pixels: median(samples.map((sample) => sample.pixels)),
      x: showing.length > 0 ? median(showing.map((sample) => sample.x)) : NaN,
    };
  }

  // Measures the watcher's eyes until they are as `wanted`, for 15 s at most, a busy machine's
  // time for a message to reach the server and its frames to come back.
  async function eyesUntil(wanted, what) {
    const until = Date.now() + 15_000;
    for (;;) {
      const seen = await eyes();
      if (wanted(seen)) return seen;
      assert.ok(Date.now() < until, `${what}, but the eyes are ${JSON.stringify(seen)}`);
    }
  }

  before(async () => {
    // Room for the avatar and the controls above the parameters without scrolling.
    await page.setViewportSize({ width: 1280, height: 1100 });
    model = await (await fetch(`${server.origin}/model.json`)).json();
    watcher = await (await browser.newContext()).newPage();
    await watcher.addInitScript(`window.greenEyes = ${greenEyes};`);
    await watcher.goto(`${server.origin}/?bare`);
    await watcher.locator("#avatar.shown").waitFor({ timeout: 10_000 });
    await page.locator("#direction:not([disabled])").waitFor({ timeout: 10_000 });
    neutral = await eyes();
    assert.ok(neutral.pixels >= 300, `the neutral face shows ${neutral.pixels} green eye pixels`);
  });

  after(() => watcher?.context().close());

  test("the controls offer what the model has, every parameter with its range", async () => {
    const expressions = page.locator("#expressions button");
    assert.deepEqual(await expressions.allTextContents(), ["Neutral", ...model.expressions]);
    await page.locator("#parameters-card summary").click();
    // A slider that has not been moved rests at the parameter's default.
    const sliders = await page.locator("#parameters .parameter").evaluateAll((rows) =>
      rows.map((row) => {
        const slider = row.querySelector("input");
        const id = row.querySelector("label").textContent;
        return { id, minimum: +slider.min, maximum: +slider.max, default: +slider.value };
      }),
    );
    assert.deepEqual(sliders, model.parameters);
    assert.equal(await page.locator("#direction-note").isHidden(), true);
  });

  test("an expression shows to another client, outlasts a restart, and Neutral ends it", async () => {
    const pressed = () => page.locator("#expressions [aria-pressed='true']").allTextContents();
    assert.deepEqual(await pressed(), ["Neutral"]);
    await page.getByRole("button", { name: "Smile", exact: true }).click();
    assert.deepEqual(await pressed(), ["Smile"]);
    const smiling = await eyesUntil((seen) => seen.pixels <= 0.8 * neutral.pixels, "a smile");

    // A restarted server starts without an expression; the page, still showing Smile pressed,
    // asks for it again.
    const { port } = server;
    await server.stop();
    await page.locator("#connection[data-state='closed']").waitFor({ timeout: 5000 });
    server = await Kelvaro.start(binary, { port });
    for (const viewer of [page, watcher]) {
      const live = viewer.locator("#connection[data-state='live']"); // hidden on the watcher
      await live.waitFor({ state: "attached", timeout: 10_000 });
    }
    await sleep(1500); // the watcher's frames from before the restart are drawn over by then
    await eyesUntil((seen) => seen.pixels <= 0.8 * neutral.pixels, "a smile after the restart");
    assert.deepEqual(await pressed(), ["Smile"]);

    await page.getByRole("button", { name: "Neutral", exact: true }).click();
    assert.deepEqual(await pressed(), ["Neutral"]);
    await eyesUntil(
      (seen) => seen.pixels >= 0.9 * neutral.pixels && seen.pixels >= 1.25 * smiling.pixels,
      "the neutral face again",
    );
  });

  test("a slider holds its parameter while it is held, and a release gives it back", async () => {
    const start = await pageClock();
    await page.getByLabel("ParamEyeLOpen", { exact: true }).fill("0");
    const closed = (seen) => seen.pixels <= 0.7 * neutral.pixels;
    await eyesUntil(closed, "one eye closed");
    // Well past the second a value stands unsent, the eye is still closed: the page sends it again.
    await sleep(2500);
    const held = await eyes();
    assert.ok(closed(held), `the eye opened while held: ${JSON.stringify(held)}`);
    const holding = (await sentSince(start, "parameters")).filter(
      (message) => message.values.ParamEyeLOpen === 0,
    );
    assert.ok(holding.length >= 4, `sent again ${holding.length} times in 3 s or more`);

    // Released one by one, or all at once: what is released is no longer sent, the rest is.
    await page.getByLabel("ParamAngleX", { exact: true }).fill("30");
    await page.getByRole("button", { name: "Release ParamEyeLOpen" }).click();
    const releasedOne = await pageClock();
    await sleep(1000);
    const afterOne = await sentSince(releasedOne, "parameters");
    assert.ok(afterOne.length >= 1, "the slider still held is sent again");
    for (const message of afterOne) assert.deepEqual(message.values, { ParamAngleX: 30 });
    await page.getByRole("button", { name: "Release all" }).click();
    const releasedAll = await pageClock();
    const shown = await page.locator("#parameters output").allTextContents();
    assert.deepEqual(shown, model.parameters.map(() => "auto"));
    await eyesUntil((seen) => seen.pixels >= 0.85 * neutral.pixels, "both eyes open again");
    assert.deepEqual(await sentSince(releasedAll, "parameters"), []);
    assert.deepEqual(await sentSince(releasedAll, "parameter"), []);
  });

  test("looking at the pointer follows it over the avatar and lets go when it leaves", async () => {
    await page.locator("#look").click();
    await page.evaluate(() => window.scrollTo(0, 0)); // the whole avatar where the mouse can go
    const box = await page.locator("#avatar").boundingBox();
    // A point of the canvas, as fractions of its width and height from its top left corner.
    const pointAt = (across, down) =>
      page.mouse.move(box.x + across * box.width, box.y + down * box.height);
    const lastLook = async () => (await sentSince(0, "look_at")).at(-1);

    // The frame's axes: x from -1 at the left to 1 at the right, y from 1 at the top to -1 below.
    // (The stage's rounded corners are not the avatar's: the pointer there has left it.)
    const points = [
      { name: "the centre", at: [0.5, 0.5], look: { x: 0, y: 0 } },
      { name: "the left edge", at: [0.002, 0.5], look: { x: -1, y: 0 } },
      { name: "the top edge", at: [0.5, 0.002], look: { x: 0, y: 1 } },
      { name: "the right edge", at: [0.998, 0.5], look: { x: 1, y: 0 } },
      { name: "the bottom edge", at: [0.5, 0.998], look: { x: 0, y: -1 } },
      { name: "a point low on the left", at: [0.25, 0.75], look: { x: -0.5, y: -0.5 } },
    ];
    for (const { name, at, look } of points) {
      await pointAt(...at);
      await sleep(300);
      const sent = await lastLook();
      const near = (a, b) => Math.abs(a - b) <= 0.02;
      assert.ok(near(sent.x, look.x) && near(sent.y, look.y), `${name}: ${JSON.stringify(sent)}`);
    }

    await pointAt(0.002, 0.5);
    await sleep(1000);
    const left = await eyesUntil((seen) => Number.isFinite(seen.x), "eyes to be seen");
    await pointAt(0.998, 0.5);
    const turnedRight = (seen) => seen.x >= left.x + 12;
    await eyesUntil(turnedRight, `the eyes turned right of ${left.x}`);
    // Resting there past the second a gaze stands unsent: the page sends it again.
    const resting = await pageClock();
    await sleep(2000);
    const rested = await eyes();
    assert.ok(turnedRight(rested), `looked away while resting: ${JSON.stringify(rested)}`);
    const again = await sentSince(resting, "look_at");
    assert.ok(again.length >= 3, `the resting point sent ${again.length} times in 2 s or more`);

    await page.mouse.move(0, 0);
    await sleep(300);
    assert.deepEqual(await lastLook(), { type: "look_at", x: null, y: null });

    // Switched off (from the keyboard, the pointer staying over the avatar): it lets go too, and
    // then the pointer is not followed.
    await pointAt(0.5, 0.5);
    await sleep(300);
    await page.locator("#look").press("Space");
    const off = await pageClock();
    await pointAt(0.25, 0.25);
    await sleep(600);
    assert.deepEqual(await sentSince(off, "look_at"), []);
    assert.deepEqual(await lastLook(), { type: "look_at", x: null, y: null });
  });

  test("the motion menu plays each motion by its index, or one of a group at random", async () => {
    const entries = Object.entries(model.motions).flatMap(([group, count]) => [
      { label: `${group}, any`, motion: { type: "motion", group } },
      ...Array.from({ length: count }, (_, index) => ({
        label: `${group} ${index + 1}`,
        motion: { type: "motion", group, index },
      })),
    ]);
    for (const { label, motion } of entries) {
      await page.locator("#motion").selectOption({ label });
      const start = await pageClock();
      await page.getByRole("button", { name: "Play" }).click();
      assert.deepEqual(await sentSince(start, "motion"), [motion], label);
    }
  });

  test("nothing complained while the avatar was directed", () => {
    const unexpected = consoleErrors.filter((text) => !/WebSocket/.test(text));
    assert.deepEqual(unexpected, []);
  });
});

// A page whose request for the model's description goes wrong: the avatar still shows, and the
// directing controls stay hidden and disabled, with a note saying why.
describe("without a description of the model", () => {
  async function viewerWith(answer) {
    const viewer = await (await browser.newContext()).newPage();
    const errors = [];
    viewer.on("pageerror", (error) => errors.push(error.message));
    await viewer.route("**/model.json", answer);
    await viewer.goto(`${server.origin}/`);
    await viewer.locator("#avatar.shown").waitFor({ timeout: 10_000 });
    return { viewer, errors };
  }

  const failures = [
    {
      name: "an error",
      answer: (route) => route.fulfill({ status: 404, body: "Nothing here.\n" }),
      note: "it answered 404",
    },
    {
      name: "an answer that is not JSON",
      answer: (route) => route.fulfill({ contentType: "application/json", body: "<html>" }),
      note: "its answer is not JSON",
    },
    { name: "no answer", answer: (route) => route.abort(), note: "no answer" },
  ];
  for (const { name, answer, note } of failures) {
    test(`${name}: the controls stay hidden, with a note`, async () => {
      const { viewer, errors } = await viewerWith(answer);
      try {
        await viewer.locator("#direction-note.error", { hasText: note }).waitFor({ timeout: 5000 });
        assert.equal(await viewer.locator("#direction").evaluate((set) => set.disabled), true);
        for (const card of ["expression", "motion", "look", "parameters"])
          assert.equal(await viewer.locator(`#${card}-card`).isHidden(), true, card);
        assert.deepEqual(errors, []);
      } finally {
        await viewer.context().close();
      }
    });
  }

  test("a model still loading: the controls come once it has loaded", async () => {
    let refusals = 2;
    const { viewer, errors } = await viewerWith((route) =>
      refusals-- > 0
        ? route.fulfill({ status: 503, headers: { "Retry-After": "1" }, body: "Loading.\n" })
        : route.continue(),
    );
    try {
      await viewer.locator("#direction-note", { hasText: "Waiting" }).waitFor({ timeout: 5000 });
      await viewer.locator("#direction:not([disabled])").waitFor({ timeout: 10_000 });
      assert.equal(refusals, -1, "asked again after each refusal, and no more");
      assert.equal(await viewer.locator("#direction-note").isHidden(), true);
      const { expressions } = await (await fetch(`${server.origin}/model.json`)).json();
      assert.equal(await viewer.locator("#expressions button").count(), expressions.length + 1);
      assert.deepEqual(errors, []);
    } finally {
      await viewer.context().close();
    }
  });
});
