// What Kelvaro costs, measured from outside: the time from starting the program to the first frame
// a client receives, and the whole process's CPU (every thread: the render loop, Mesa's rasteriser
// threads, the network) with nobody watching, drawing on as by default and with --pause-unwatched,
// and while publishing one H.264 video into a file, with the encoder thread's own share.
//
//   node cost.mjs KELVARO_BINARY RESULTS_JSON [STARTS] [SECONDS]
//
// Each server listens on a port the system picks, so this runs beside anything on 8765.

import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { get } from "node:http";
import { tmpdir } from "node:os";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";

const here = dirname(fileURLToPath(import.meta.url));
const WebSocket = createRequire(join(here, "peer", "package.json"))("ws");
const [binary, output, startList = "7", secondList = "10"] = process.argv.slice(2);
const starts = Number(startList);
const seconds = Number(secondList);
const ticksPerSecond = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));

// Starts the program on a free port; resolves once its start-up line names the port.
const start = (args) =>
  new Promise((resolve, reject) => {
    const began = performance.now();
    const child = spawn(binary, ["--port", "0", ...args], { stdio: ["ignore", "pipe", "ignore"] });
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const port = seen.match(/ws:\/\/[^:]+:(\d+)/)?.[1];
      if (port) resolve({ child, port: Number(port), began });
    });
    child.on("exit", (code) => reject(new Error(`kelvaro ended (${code}) before listening`)));
  });

const stop = async ({ child }) => {
  child.kill("SIGTERM");
  await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on("exit", resolve)));
};

// Resolves at the first message of a WebSocket client, connecting again until the program listens.
const firstFrame = (port) =>
  new Promise((resolve) => {
    const attempt = () => {
      const socket = new WebSocket(`ws://127.0.0.1:${port}/`);
      socket.on("message", () => {
        resolve(performance.now());
        socket.terminate();
      });
      socket.on("error", () => setTimeout(attempt, 2));
    };
    attempt();
  });

const framesDrawn = (port) =>
  new Promise((resolve, reject) => {
    get(`http://127.0.0.1:${port}/health`, (response) => {
      let body = "";
      response.on("data", (chunk) => (body += chunk));
      response.on("end", () => resolve(JSON.parse(body).frames));
    }).on("error", reject);
  });

// utime + stime from a /proc stat file, in seconds.
const statCpuSeconds = (path) => {
  const fields = readFileSync(path, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
};
// Of every thread of the process.
const cpuSeconds = (pid) => statCpuSeconds(`/proc/${pid}/stat`);
// Of the process's threads called `name` (the encoders are "publish").
const threadCpuSeconds = (pid, name) =>
  readdirSync(`/proc/${pid}/task`)
    .filter((task) => readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim() === name)
    .reduce((sum, task) => sum + statCpuSeconds(`/proc/${pid}/task/${task}/stat`), 0);

// CPU in % of one core over `seconds` with nobody connected, after a few seconds to settle, and
// the CPU time per frame drawn meanwhile; with the encoder threads' share.
const idle = async (args) => {
  const server = await start(args);
  await sleep(3000);
  const cpuBefore = cpuSeconds(server.child.pid);
  const encoderBefore = threadCpuSeconds(server.child.pid, "publish");
  const framesBefore = await framesDrawn(server.port);
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const cpu = cpuSeconds(server.child.pid) - cpuBefore;
  const encoder = threadCpuSeconds(server.child.pid, "publish") - encoderBefore;
  const frames = (await framesDrawn(server.port)) - framesBefore;
  const span = (performance.now() - t0) / 1000;
  await stop(server);
  return {
    cpu_percent: (100 * cpu) / span,
    encoder_cpu_percent: (100 * encoder) / span,
    frames_per_second: frames / span,
    cpu_ms_per_frame: frames > 0 ? (1000 * cpu) / frames : null,
  };
};

const recordings = mkdtempSync(join(tmpdir(), "kelvaro-cost-"));
process.on("exit", () => rmSync(recordings, { recursive: true, force: true }));

const firstFrameMs = [];
for (let i = 0; i < starts; ++i) {
  const server = await start([]);
  firstFrameMs.push((await firstFrame(server.port)) - server.began);
  await stop(server);
}
const sorted = [...firstFrameMs].sort((a, b) => a - b);
const results = {
  first_frame_ms: { each: firstFrameMs, median: sorted[Math.floor(sorted.length / 2)], max: sorted.at(-1) },
  idle_drawing: await idle([]),
  idle_paused: await idle(["--pause-unwatched"]),
  idle_publishing: await idle(["--publish", join(recordings, "published.ts")]),
  seconds,
};
writeFileSync(output, JSON.stringify(results, null, 2) + "\n");
console.log(JSON.stringify(results));
