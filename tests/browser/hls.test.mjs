// Kelvaro's video on a web page through nginx, as docs/scaling sets it up: the built program
// publishing over RTMP to nginx with its RTMP module, which cuts HLS and serves it with the player
// page, played in Debian's Chromium driven by playwright-core. nginx runs the documented
// configuration, only its ports and its /tmp paths changed.
// Usage: node tests/browser/hls.test.mjs path/to/kelvaro

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { launchChromium } from "./chromium.mjs";
import { Kelvaro } from "./kelvaro.mjs";

const binary = process.argv[2];
assert.ok(binary, "usage: node hls.test.mjs path/to/kelvaro");

const scaling = resolve(dirname(fileURLToPath(import.meta.url)), "../../docs/scaling");

// Where the sample character's mouth is in a 512 x 512 frame, generously, as
// tests/support/frame_decoding.hpp has it, and the dark red-brown of the inside of her open mouth.
// Chromium turns the video into RGB with less blue than the decoder of the C++ tests, so the colour
// is told apart here by its own measure: red well over twice green, and blue near green, where her
// hair, as dark, has less than twice as much red as green and far less blue. A closed mouth shows
// none.
const mouthRegion = { x: 176, y: 256, width: 160, height: 150 };
const mouthInterior = (r, g, b) =>
  r >= 60 && r <= 160 && g <= 70 && r * 10 >= g * 22 && b >= g - 12 && b <= g + 14;
const openMouth = 150; // pixels of it in a mouth open at level 1: some 300
const shutMouth = 15; // in a closed one, noise of the video's compression: two at most

// HLS runs some seconds behind, more on a busy machine; the mouth is given this long to follow.
const mouthTimeout = 20_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = createConnection({ host: "127.0.0.1", port });
    socket.on("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.on("error", () => resolve(false));
  });
}

// The documented configuration with its ports moved, and its files (all under /tmp/kelvaro-hls...)
// in the test's folder. What it names must be there: a configuration that no longer names it would
// otherwise go untested.
function configuration(folder, rtmpPort, httpPort) {
  const text = readFileSync(join(scaling, "nginx.conf"), "utf8");
  const paths = text.replace(/#.*/g, "").match(/\/tmp\/[^\s;]*/g) ?? [];
  assert.ok(paths.length >= 3, `the pid, temporary and HLS paths are under /tmp: ${paths}`);
  for (const path of paths) assert.match(path, /^\/tmp\/kelvaro-hls/);
  const moves = [
    ["127.0.0.1:1935", `127.0.0.1:${rtmpPort}`],
    ["127.0.0.1:8080", `127.0.0.1:${httpPort}`],
    [/\/tmp\/kelvaro-hls/g, `${folder}/kelvaro-hls`],
  ];
  return moves.reduce((moved, [from, to]) => {
    assert.ok(moved.match(from), `the configuration names ${from}`);
    return moved.replaceAll(from, to);
  }, text);
}

const folder = mkdtempSync(join(tmpdir(), "kelvaro-hls-"));
// Stopped from outside (a timeout, Ctrl+C), the test still ends nginx and Kelvaro, by their exit
// handlers, and takes its folder with it.
process.on("exit", () => rmSync(folder, { recursive: true, force: true }));
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(1));
const scalingBefore = readdirSync(scaling).sort();
let nginx;
let nginxOutput = "";
let killNginx;
let origin; // nginx's HTTP server
let rtmpUrl;
let server;
let browser;
let page;
let control; // a page of Kelvaro's own origin, which its WebSocket takes levels from
const consoleErrors = [];
const requested = [];

async function startNginx() {
  const [rtmpPort, httpPort] = [await freePort(), await freePort()];
  const file = join(folder, "nginx.conf");
  writeFileSync(file, configuration(folder, rtmpPort, httpPort));
  // The prefix is the documented one, for the player page and hls.js from node_modules.
  nginx = spawn("nginx", ["-p", `${scaling}/`, "-c", file], { stdio: ["ignore", "pipe", "pipe"] });
  for (const pipe of [nginx.stdout, nginx.stderr]) pipe.on("data", (d) => (nginxOutput += d));
  killNginx = () => nginx.kill("SIGKILL");
  process.on("exit", killNginx);
  const until = Date.now() + 10_000;
  while (!(await accepts(rtmpPort)) || !(await accepts(httpPort))) {
    assert.equal(nginx.exitCode, null, `nginx exited:\n${nginxOutput}`);
    assert.ok(Date.now() < until, `nginx did not listen within 10 s:\n${nginxOutput}`);
    await sleep(100);
  }
  origin = `http://127.0.0.1:${httpPort}`;
  rtmpUrl = `rtmp://127.0.0.1:${rtmpPort}/live/avatar`;
}

let kelvaroStarted;

async function startKelvaro() {
  kelvaroStarted = Date.now();
  server = await Kelvaro.start(binary, { args: ["--publish", rtmpUrl] });
  await control.goto(`${server.origin}/model.json`);
}

before(async () => {
  await startNginx();
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 640, height: 600 } });
  const h264 = await page.evaluate(() =>
    MediaSource.isTypeSupported('video/mp4; codecs="avc1.640028"'),
  );
  assert.ok(h264, "this Chromium cannot decode H.264 (a build without its proprietary codecs)");
  page.on("console", (message) => {
    if (message.type() === "error") consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => consoleErrors.push(error.message));
  page.on("request", (request) => requested.push(new URL(request.url()).pathname));
  // How many pixels of the mouth region of the picture the video shows now are the inside of a
  // mouth, for sampling inside the page.
  await page.addInitScript(`window.mouthInterior = ${mouthInterior};`);
  await page.addInitScript((region) => {
    window.mouthPixels = () => {
      const video = document.getElementById("avatar");
      const canvas = (window.mouthCanvas ??= document.createElement("canvas"));
      [canvas.width, canvas.height] = [video.videoWidth, video.videoHeight];
      const painter = canvas.getContext("2d", { willReadFrequently: true });
      painter.drawImage(video, 0, 0);
      const { x, y, width, height } = region;
      const rgba = painter.getImageData(x, y, width, height).data;
      let pixels = 0;
      for (let i = 0; i < rgba.length; i += 4)
        pixels += window.mouthInterior(rgba[i], rgba[i + 1], rgba[i + 2]);
      return pixels;
    };
  }, mouthRegion);
  control = await browser.newPage();
  await startKelvaro();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (nginx && nginx.exitCode === null && nginx.signalCode === null) {
    process.off("exit", killNginx);
    const exit = once(nginx, "exit");
    nginx.kill("SIGTERM"); // in the foreground, nginx stops at once on SIGTERM
    await exit;
  }
  rmSync(folder, { recursive: true, force: true });
});

const status = () => page.locator("#status");
const video = () =>
  page.evaluate(() => {
    const { currentTime, videoWidth, videoHeight, paused } = document.getElementById("avatar");
    return { currentTime, videoWidth, videoHeight, paused };
  });

// Sends the level to Kelvaro every 300 ms, as a client driving the mouth would, from now on.
function sendLevel(value) {
  return control.evaluate((value) => {
    clearInterval(window.levelTimer);
    const socket = (window.socket ??= new WebSocket(`ws://${location.host}/`));
    const send = () => {
      if (socket.readyState === WebSocket.OPEN)
        socket.send(JSON.stringify({ type: "audio_level", value }));
    };
    window.levelTimer = setInterval(send, 300);
    send();
  }, value);
}

// Waits until the mouth in the played video shows at least or at most so many pixels of its inside;
// returns how long that took.
async function mouthUntil({ atLeast = 0, atMost = Infinity }, what) {
  const start = Date.now();
  const within = { polling: 100, timeout: mouthTimeout };
  try {
    await page.waitForFunction(
      ({ atLeast, atMost }) => {
        const pixels = window.mouthPixels();
        return pixels >= atLeast && pixels <= atMost;
      },
      { atLeast, atMost },
      within,
    );
  } catch {
    const pixels = await page.evaluate(() => window.mouthPixels());
    assert.fail(`${what} within ${mouthTimeout / 1000} s: ${pixels} mouth-interior pixels`);
  }
  return Date.now() - start;
}

test("nginx serves the page, hls.js and the stream with the headers players need", async () => {
  // The playlist is there once Kelvaro's first fragments are.
  const until = Date.now() + 20_000;
  while ((await fetch(`${origin}/hls/avatar.m3u8`)).status !== 200) {
    assert.ok(Date.now() < until, `no playlist within 20 s:\n${nginxOutput}`);
    await sleep(250);
  }
  console.log(`the playlist came ${Date.now() - kelvaroStarted} ms after Kelvaro was started`);
  const playlist = await (await fetch(`${origin}/hls/avatar.m3u8`)).text();
  const fragment = playlist.split("\n").find((line) => line.endsWith(".ts"));
  assert.ok(fragment, `a fragment in the playlist:\n${playlist}`);
  const served = [
    { path: "/", type: "text/html" },
    { path: "/hls.min.js", type: "text/javascript" },
    { path: "/hls/avatar.m3u8", type: "application/vnd.apple.mpegurl", cors: true, fresh: true },
    { path: `/hls/${fragment}`, type: "video/mp2t", cors: true },
  ];
  for (const { path, type, cors, fresh } of served) {
    const response = await fetch(`${origin}${path}`);
    assert.equal(response.status, 200, path);
    assert.equal(response.headers.get("content-type"), type, path);
    if (cors) assert.equal(response.headers.get("access-control-allow-origin"), "*", path);
    if (fresh) assert.equal(response.headers.get("cache-control"), "no-cache", path);
    await response.arrayBuffer();
  }
  // Nothing else: not the configuration beside the page, not a listing of the fragments.
  for (const [path, refusal] of [["/nginx.conf", 404], ["/hls/", 403]])
    assert.equal((await fetch(`${origin}${path}`)).status, refusal, path);
});

test("the page plays the stream, 512 x 512, with hls.js", async () => {
  const opened = Date.now();
  await page.goto(`${origin}/`);
  await status().filter({ hasText: "Playing" }).waitFor({ timeout: 20_000 });
  const firstPlayback = Date.now() - opened;
  const first = await video();
  await sleep(3000);
  const later = await video();
  console.log(`first playback ${firstPlayback} ms after the page opened`);
  assert.equal(later.paused, false);
  assert.deepEqual([later.videoWidth, later.videoHeight], [512, 512]);
  const played = later.currentTime - first.currentTime;
  assert.ok(played >= 2 && played <= 4.5, `${played} s of video played in 3 s`);
  // Chromium says it plays HLS itself, but cannot play these fragments: the page takes hls.js.
  assert.ok(requested.includes("/hls.min.js"), "hls.js loaded");
  assert.deepEqual(consoleErrors, []);
});

test("audio levels open the mouth in the played video, and level 0 shuts it", async () => {
  const before = await page.evaluate(() => window.mouthPixels());
  assert.ok(before <= shutMouth, `${before} mouth-interior pixels before any level`);
  await sendLevel(1);
  const opening = await mouthUntil({ atLeast: openMouth }, "no open mouth");
  await sendLevel(0);
  const shutting = await mouthUntil({ atMost: shutMouth }, "the mouth still open");
  console.log(`level 1 to an open mouth ${opening} ms, level 0 to a shut one ${shutting} ms`);
  assert.deepEqual(consoleErrors, []);
});

test("the page waits while Kelvaro is away, and plays again once it publishes again", async () => {
  await server.stop();
  // What nginx has already cut plays out, and then the picture stops.
  const until = Date.now() + 30_000;
  let stalled = -1;
  for (let now; (now = (await video()).currentTime) !== stalled; await sleep(2000)) {
    assert.ok(Date.now() < until, "the video played on without Kelvaro");
    stalled = now;
  }
  assert.equal(await status().textContent(), "Waiting for the stream…");
  await startKelvaro();
  await page
    .waitForFunction((from) => document.getElementById("avatar").currentTime >= from + 3, stalled, {
      timeout: 30_000,
    })
    .catch(() => assert.fail(`the video stayed at ${stalled} s after Kelvaro was back`));
  assert.equal(await status().textContent(), "Playing");
  assert.deepEqual(consoleErrors, []);
});

test("nginx keeps its files out of the repository", () => {
  assert.deepEqual(readdirSync(scaling).sort(), scalingBefore);
});
