// Writes BENCHMARKS.md (to standard output) from the results bench/run.sh left in a folder.
//
//   node report.mjs RESULTS_FOLDER BUILD_FOLDER SECONDS TRIALS "LEVELS"

import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, statSync } from "node:fs";
import { cpus, totalmem } from "node:os";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const [results, build, seconds, trials, levelList] = process.argv.slice(2);
const levels = levelList.trim().split(/\s+/).map(Number);
const here = dirname(fileURLToPath(import.meta.url));
const repository = dirname(here);

const readJson = (name) => {
  const file = join(results, name);
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
};
const run = (command, args) => {
  try {
    return execFileSync(command, args, { encoding: "utf8" }).trim();
  } catch {
    return "unknown";
  }
};
const fixed = (value, digits = 1) =>
  value === undefined || value === null || value < 0 || Number.isNaN(value)
    ? "–"
    : value.toFixed(digits);

// A pipeline time, in ms, or in µs when it is below a hundredth of a millisecond.
const time = (ms) =>
  ms === null || ms === undefined ? "–" : ms < 0.01 ? `${(ms * 1000).toFixed(2)} µs` : `${ms.toFixed(3)} ms`;

// ---- Machine ------------------------------------------------------------------------------------

const lscpu = run("lscpu", []);
const lscpuField = (name) => lscpu.match(new RegExp(`^${name}:\\s*(.*)$`, "m"))?.[1] ?? "unknown";
const compilerPath =
  readFileSync(join(build, "CMakeCache.txt"), "utf8").match(/^CMAKE_CXX_COMPILER:\w+=(.*)$/m)?.[1] ??
  "c++";
const boost = readFileSync("/usr/include/boost/version.hpp", "utf8").match(
  /BOOST_LIB_VERSION "([^"]+)"/,
)?.[1];
const wsVersion = JSON.parse(
  readFileSync(join(here, "peer", "node_modules", "ws", "package.json"), "utf8"),
).version;
const startedAt = (existsSync(join(results, "loadavg.txt"))
  ? statSync(join(results, "loadavg.txt")).mtime
  : new Date()
)
  .toISOString()
  .slice(0, 16)
  .replace("T", " ");
const loadAverage = existsSync(join(results, "loadavg.txt"))
  ? readFileSync(join(results, "loadavg.txt"), "utf8").trim().split(" ").slice(0, 3).join(", ")
  : "unknown";

// ---- Pipeline -----------------------------------------------------------------------------------

const pipeline = readJson("pipeline.json");
const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
const stat = (name, aggregate) => {
  const entry = pipeline?.benchmarks.find(
    (b) => b.run_name === name && b.aggregate_name === aggregate,
  );
  return entry ? entry.real_time * toMs[entry.time_unit] : null;
};
const pipelineSteps = [
  ["Update", "model update: motions, blink, expressions, breath, physics, pose"],
  ["Draw", "deform, upload, draw calls, glFinish (llvmpipe)"],
  ["Present", "blit to the window's back buffer and swap"],
  ["ReadBack", "glReadPixels of 512 × 512 RGB"],
  ["EncodeFrame", "flip + colour order + JPEG + Base64"],
  ["Jpeg", "JPEG alone, quality 80"],
  ["Base64", "Base64 of the frame's JPEG"],
  ["FrameMessage", "the frame message from the Base64 text"],
  ["JpegBase64Message", "JPEG + Base64 + message, in one"],
  ["WholeFrame", "one render loop iteration: draw, present, read back, encode, publish"],
];
const jpegBytes = pipeline?.benchmarks.find((b) => b.run_name === "Jpeg" && b.bytes)?.bytes;

// ---- Load ---------------------------------------------------------------------------------------

const load = (server, clients) => readJson(`load-${server}-${clients}.json`);
const runs = levels.flatMap((clients) => [
  { title: `Kelvaro, ${clients}`, data: load("kelvaro", clients), peer: false },
  { title: `peer, ${clients}`, data: load("peer", clients), peer: true },
]);
const loadRows = [
  ["clients connected / dropped", (d) => `${d.connected} / ${d.dropped}`],
  ["frames/s per client, min", (d) => fixed(d.fps.min)],
  ["frames/s per client, median", (d) => fixed(d.fps.p50)],
  ["clients under 29 frames/s", (d) => `${d.below_29}`],
  ["distinct frames/s (all clients)", (d, peer) => (peer ? "one, repeated" : fixed(d.distinct_fps))],
  ["new frames/s per client, median", (d, peer) => (peer ? "–" : fixed(d.new_fps.p50))],
  ["inter-arrival p50, ms", (d) => fixed(d.interarrival_ms.p50)],
  ["inter-arrival p99, ms", (d) => fixed(d.interarrival_ms.p99)],
  ["inter-arrival max, ms", (d) => fixed(d.interarrival_ms.max)],
  ["fan-out skew p50, ms", (d) => (d.skew_ms.count ? fixed(d.skew_ms.p50) : "–")],
  ["fan-out skew p99, ms", (d) => (d.skew_ms.count ? fixed(d.skew_ms.p99) : "–")],
  ["fan-out skew max, ms", (d) => (d.skew_ms.count ? fixed(d.skew_ms.max) : "–")],
  ["server CPU, % of one core", (d) => fixed(d.server_cpu_percent)],
  ["server main thread CPU, %", (d) => fixed(d.server_main_cpu_percent)],
  ["server peak RSS (VmHWM), MB", (d) => fixed(d.server_rss_peak_mb)],
  ["… of the RSS at the end, private (RssAnon), MB", (d) => fixed(d.server_rss_anon_end_mb)],
  ["server open-file soft limit", (d) => `${d.server_fd_limit}`],
  ["message size, KB", (d) => fixed(d.message_bytes / 1000)],
  ["load client CPU, % of one core", (d) => fixed(d.client_cpu_percent)],
];
const loadTable = [
  `| | ${runs.map((r) => r.title).join(" | ")} |`,
  `|---|${runs.map(() => "---:").join("|")}|`,
  ...loadRows.map(
    ([name, cell]) =>
      `| ${name} | ${runs.map((r) => (r.data ? cell(r.data, r.peer) : "failed")).join(" | ")} |`,
  ),
].join("\n");

// ---- Publishing ---------------------------------------------------------------------------------

// The fan-out levels up to 300 again while one video is published, beside the same level without.
const publishingLevels = levels.filter((clients) => clients <= 300);
const publishingRuns = publishingLevels.flatMap((clients) => [
  { title: `Kelvaro, ${clients}`, data: load("kelvaro", clients) },
  { title: `publishing, ${clients}`, data: load("kelvaro-publishing", clients) },
]);
const publishingRows = [
  "clients connected / dropped",
  "frames/s per client, min",
  "frames/s per client, median",
  "clients under 29 frames/s",
  "inter-arrival p99, ms",
  "inter-arrival max, ms",
  "fan-out skew p99, ms",
  "server CPU, % of one core",
  "server main thread CPU, %",
  "server peak RSS (VmHWM), MB",
].map((name) => loadRows.find(([row]) => row === name));
const publishingTable = [
  `| | ${publishingRuns.map((r) => r.title).join(" | ")} |`,
  `|---|${publishingRuns.map(() => "---:").join("|")}|`,
  ...publishingRows.map(
    ([name, cell]) =>
      `| ${name} | ${publishingRuns.map((r) => (r.data ? cell(r.data, false) : "failed")).join(" | ")} |`,
  ),
].join("\n");

// ---- Latency ------------------------------------------------------------------------------------

const latencyRuns = [
  ["mouth, alone", readJson("mouth-alone.json")],
  ["mouth, with 300 viewers", readJson("mouth-300.json")],
  ["head, alone", readJson("head-alone.json")],
  ["head, with 300 viewers", readJson("head-300.json")],
];
const latencyRows = [
  ["trials / missed", (m) => `${m.trials} / ${m.missed}`],
  ["p50, ms", (m) => fixed(m.p50_ms)],
  ["p95, ms", (m) => fixed(m.p95_ms)],
  ["min, ms", (m) => fixed(m.min_ms)],
  ["max, ms", (m) => fixed(m.max_ms)],
  ["calibration: least change between the two states (mean grey difference)", (m) => fixed(m.between)],
  ["calibration: most drift within a state over 200 ms", (m) => fixed(m.drift)],
  ["calibration: threshold", (m) => fixed(m.threshold)],
];
const latencyTable = [
  `| | ${latencyRuns.map(([title]) => title).join(" | ")} |`,
  `|---|${latencyRuns.map(() => "---:").join("|")}|`,
  ...latencyRows.map(
    ([name, cell]) => `| ${name} | ${latencyRuns.map(([, m]) => (m ? cell(m) : "failed")).join(" | ")} |`,
  ),
].join("\n");
// Where a run watched, as "x 176–336, y 256–406".
const regionOf = (m) => {
  if (!m?.region) return "–";
  const [x, y, width, height] = m.region;
  return `x ${x}–${x + width}, y ${y}–${y + height}`;
};

// ---- Targets ------------------------------------------------------------------------------------

const verdict = (value, ok) => (value === null || value === undefined ? "not measured" : ok ? "met" : "**missed**");
const k300 = load("kelvaro", 300);
const p300 = load("peer", 300);
const k1000 = load("kelvaro", 1000);
const mouth = readJson("mouth-alone.json");
const head = readJson("head-alone.json");
const whole = stat("WholeFrame", "median");
const encodeSend = stat("JpegBase64Message", "median");
const partsSum = ["Jpeg", "Base64", "FrameMessage"].reduce((sum, name) => sum + (stat(name, "median") ?? NaN), 0);
const cost = readJson("cost.json");
const k1 = load("kelvaro", 1);
const kp300 = load("kelvaro-publishing", 300);
const cpuRatio = k300 && p300 ? k300.server_cpu_percent / p300.server_cpu_percent : null;
const networkRatio = k300 && p300 ? k300.server_main_cpu_percent / p300.server_cpu_percent : null;
const targets = [
  ["Whole frame pipeline, median ≤ 8 ms", `${fixed(whole, 2)} ms`, verdict(whole, whole <= 8)],
  [
    "JPEG + Base64 + message, median ≤ 1.5 ms",
    `${fixed(encodeSend, 2)} ms in one (${fixed(partsSum, 2)} ms as the sum of the three)`,
    verdict(encodeSend, encodeSend <= 1.5),
  ],
  [
    "300 clients: every client ≥ 29 frames/s",
    k300 ? `min ${fixed(k300.fps.min)}, ${k300.below_29} of ${k300.clients} under 29` : "–",
    verdict(k300, k300 && k300.fps.min >= 29 && k300.connected === k300.clients),
  ],
  [
    "300 clients: inter-arrival p99 ≤ 45 ms",
    k300 ? `${fixed(k300.interarrival_ms.p99)} ms` : "–",
    verdict(k300, k300 && k300.interarrival_ms.p99 <= 45),
  ],
  [
    "300 clients: Kelvaro's CPU ≤ half the peer's (whole process, rendering included)",
    cpuRatio !== null ? `${fixed(k300.server_cpu_percent)} % vs ${fixed(p300.server_cpu_percent)} % (× ${fixed(cpuRatio, 2)})` : "–",
    verdict(cpuRatio, cpuRatio <= 0.5),
  ],
  [
    "… the same, Kelvaro's network thread alone",
    networkRatio !== null ? `${fixed(k300.server_main_cpu_percent)} % vs ${fixed(p300.server_cpu_percent)} % (× ${fixed(networkRatio, 2)})` : "–",
    verdict(networkRatio, networkRatio <= 0.5),
  ],
  [
    "1000 clients: median ≥ 28 frames/s",
    k1000 ? `${fixed(k1000.fps.p50)} (${k1000.connected} of ${k1000.clients} connected)` : "–",
    verdict(k1000, k1000 && k1000.fps.p50 >= 28 && k1000.connected === k1000.clients),
  ],
  [
    "1000 clients: server RSS < 150 MB",
    k1000 ? `${fixed(k1000.server_rss_peak_mb)} MB peak` : "–",
    verdict(k1000, k1000 && k1000.server_rss_peak_mb < 150),
  ],
  [
    "No viewer, drawing paused (--pause-unwatched): ≤ 2 % of a core",
    cost ? `${fixed(cost.idle_paused.cpu_percent, 2)} %` : "–",
    verdict(cost, cost && cost.idle_paused.cpu_percent <= 2),
  ],
  [
    "One viewer at 30 frames/s: whole process ≤ 20 % of a core",
    k1 ? `${fixed(k1.server_cpu_percent)} %` : "–",
    verdict(k1, k1 && k1.server_cpu_percent <= 20),
  ],
  ["Whole frame median ≤ 5 ms", `${fixed(whole, 2)} ms`, verdict(whole, whole <= 5)],
  [
    "Start to first frame ≤ 250 ms",
    cost ? `median ${fixed(cost.first_frame_ms.median, 0)} ms, at most ${fixed(cost.first_frame_ms.max, 0)} ms` : "–",
    verdict(cost, cost && cost.first_frame_ms.median <= 250),
  ],
  [
    "Publishing one video: 300 clients still ≥ 29 frames/s, inter-arrival p99 ≤ 45 ms",
    kp300 ? `min ${fixed(kp300.fps.min)}, p99 ${fixed(kp300.interarrival_ms.p99)} ms` : "–",
    verdict(kp300, kp300 && kp300.fps.min >= 29 && kp300.interarrival_ms.p99 <= 45 && kp300.connected === kp300.clients),
  ],
  ["Mouth latency p95 ≤ 80 ms", mouth ? `${fixed(mouth.p95_ms)} ms` : "–", verdict(mouth, mouth && mouth.p95_ms <= 80)],
  ["Parameter latency p95 ≤ 80 ms", head ? `${fixed(head.p95_ms)} ms` : "–", verdict(head, head && head.p95_ms <= 80)],
];

const costTable = [
  "| | no viewer, drawing (default) | no viewer, --pause-unwatched | 1 viewer | 300 viewers |",
  "|---|---:|---:|---:|---:|",
  `| CPU, % of one core | ${fixed(cost?.idle_drawing.cpu_percent)} | ${fixed(cost?.idle_paused.cpu_percent, 2)} | ${fixed(k1?.server_cpu_percent)} | ${fixed(k300?.server_cpu_percent)} |`,
  `| frames drawn a second | ${fixed(cost?.idle_drawing.frames_per_second)} | ${fixed(cost?.idle_paused.frames_per_second)} | | |`,
  `| CPU per frame, whole process | ${fixed(cost?.idle_drawing.cpu_ms_per_frame)} ms | | | |`,
  `| start to first frame, median | ${fixed(cost?.first_frame_ms.median, 0)} ms | | | |`,
].join("\n");

// ---- The page -----------------------------------------------------------------------------------

const pipelineTable = [
  "| Step | What | median | mean | spread (cv) |",
  "|---|---|---:|---:|---:|",
  ...pipelineSteps.map(([name, what]) => {
    const cv = pipeline?.benchmarks.find((b) => b.run_name === name && b.aggregate_name === "cv");
    return `| ${name} | ${what} | ${time(stat(name, "median"))} | ${time(stat(name, "mean"))} | ${cv ? `${(cv.real_time * 100).toFixed(1)} %` : "–"} |`;
  }),
].join("\n");

console.log(`# Benchmarks

Written by \`make bench\` (\`bench/run.sh\`), from a run that started ${startedAt} UTC.
Every figure is from this one run, with the load client on the same machine as the server; on a
machine that is busy with other work they are noisy (load average at the start: ${loadAverage}).

## Machine

| | |
|---|---|
| CPU | ${lscpuField("Model name")} |
| Cores | ${cpus().length} (${lscpuField("Thread\\(s\\) per core")} thread(s) per core) |
| Memory | ${(totalmem() / 2 ** 30).toFixed(1)} GiB |
| Kernel | ${run("uname", ["-sr"])} |
| Compiler | ${run(compilerPath, ["--version"]).split("\n")[0]}, ${readFileSync(join(build, "CMakeCache.txt"), "utf8").match(/^CMAKE_BUILD_TYPE:\w+=(.*)$/m)?.[1] ?? ""} |
| Boost | ${boost?.replace("_", ".") ?? "unknown"} |
| Node.js, ws (the peer) | ${process.version}, ${wsVersion} |
| GL | Mesa llvmpipe through EGL, no GPU |

## Commands

\`\`\`sh
make bench   # builds build/, then runs bench/run.sh build
\`\`\`

which runs, in order (results and logs in \`${relative(repository, results) || "."}/\`):

\`\`\`sh
build/bench/kelvaro_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
node bench/cost.mjs build/kelvaro <results>/cost.json 7 ${seconds}
# for N in ${levels.join(" ")}: start build/kelvaro, then
build/bench/kelvaro_load --clients N --seconds ${seconds} --pid <server pid>
# for N in ${publishingLevels.join(" ")}: start build/kelvaro --publish <results>/published.ts, then
build/bench/kelvaro_load --clients N --seconds ${seconds} --pid <server pid>
# start build/kelvaro, then
build/bench/kelvaro_latency --message audio_level --trials ${trials}
build/bench/kelvaro_latency --message parameter --trials ${trials}
build/bench/kelvaro_load --clients 300 ... & build/bench/kelvaro_latency ... (both again)
# for N in ${levels.join(" ")}: start the peer, node bench/peer/peer.mjs <recorded frame text>, then
build/bench/kelvaro_load --clients N --seconds ${seconds} --pid <peer pid>
\`\`\`

Each load level gets a freshly started server, so its peak RSS is that level's.

## Targets

| Target | Measured | |
|---|---|---|
${targets.map((t) => `| ${t.join(" | ")} |`).join("\n")}

## Frame pipeline

Google Benchmark, 5 repetitions, wall-clock time per iteration; the sample model in a hidden
512 × 512 window. The encoding steps work on a real drawn frame (its JPEG: ${jpegBytes ? `${(jpegBytes / 1000).toFixed(1)} KB` : "–"}).

${pipelineTable}

## Cost

Measured from outside by \`bench/cost.mjs\`: whole-process CPU (utime + stime of every thread from
\`/proc/<pid>/stat\`: the render loop, Mesa's llvmpipe rasteriser threads and the network) in % of
one core, over ${seconds} s after 3 s to settle. The viewer columns are the fan-out runs below.
Google Benchmark's figures above are wall time on the render thread alone; *CPU per frame* here
counts every thread's work for it.

${costTable}

- *start to first frame*: from starting the program to the first frame message a WebSocket client
  (connecting again every 2 ms until the program listens) receives; ${cost ? cost.first_frame_ms.each.length : "–"} starts, each
  ${cost ? cost.first_frame_ms.each.map((ms) => fixed(ms, 0)).join(", ") : "–"} ms.

## Fan-out: Kelvaro and the peer

The same load client (\`kelvaro_load\`, Boost.Beast, one thread) holds N WebSocket clients for
${seconds} s after a 2 s warm-up. The peer (\`bench/peer/peer.mjs\`) is a Node.js \`ws\` server that
sends one frame recorded from Kelvaro during this run, with the same message and the same cycle per
connection (send, wait for its callback, pause 1/30 s); it draws nothing, so its cost is the
fan-out alone, while Kelvaro's whole-process figure includes drawing and encoding 30 frames a
second. Server CPU is utime + stime from \`/proc/<pid>/stat\` over the window, in % of one core;
Kelvaro serves the network on its main thread, whose share is shown apart.

${loadTable}

- *distinct frames/s*: different frames (told apart by a hash of their data) first received in
  the window by any client; the peer repeats one frame. *new frames/s per client*: messages that
  differ from the one the same client received before.
- *fan-out skew*: for each new frame, the time from the first to the last client receiving it
  (each client counted at its first receipt). Every connection has its own send cycle, so a new
  frame reaches the clients over about one cycle.
- The sender's cycle (send, wait, 1/30 s pause) caps a client near 29.9 frames/s, in both.
- Kelvaro's whole-process CPU includes drawing and encoding, which the 1-client column shows
  nearly alone; its main thread is the network. Both servers' CPU includes the kernel's work of
  sending (user + system time), which at these rates is most of the network cost.
- The peer sends a prebuilt buffer, the cheapest way \`ws\` offers; a broadcast loop that sends the
  frame as a JavaScript string converts it again for every client and costs somewhat more.

## Publishing

One H.264 video (\`--publish\`, libx264 \`veryfast\`, zero-latency tuning, ${fixed(cost?.idle_publishing.frames_per_second)} frames a second,
1500 kbit/s) written into an MPEG-TS file, so that no media server is needed; over a network the
encoder does the same work and sending ~190 KB a second costs next to nothing. With nobody watching
(\`bench/cost.mjs\`, as in *Cost* above):

| | not publishing | publishing |
|---|---:|---:|
| whole process, % of one core | ${fixed(cost?.idle_drawing.cpu_percent)} | ${fixed(cost?.idle_publishing.cpu_percent)} |
| the encoder thread (\`publish\`), % of one core | – | ${fixed(cost?.idle_publishing.encoder_cpu_percent)} |
| CPU per frame, whole process | ${fixed(cost?.idle_drawing.cpu_ms_per_frame)} ms | ${fixed(cost?.idle_publishing.cpu_ms_per_frame)} ms |

A second of publishing at 30 frames a second costs the encoder thread
${cost ? `${fixed(cost.idle_publishing.encoder_cpu_percent * 10, 0)} ms` : "–"} of CPU: converting each frame to YUV 4:2:0, encoding it and muxing it.
The encoder thread's share is the figure to go by. The whole-process difference also holds the
drawing's own spread from run to run, which is as large, and drawing may run somewhat slower beside
the encoder on a small machine: the two share the caches and memory, and x264 encoding the same way
in another process slows the drawing too, while a profile shows no new work on the render thread
(its only extra step is one copy of 768 KB a frame, into the encoder's slot).

The fan-out while publishing, beside the same levels without (from *Fan-out* above):

${publishingTable}

## Latency: the mouth and a parameter

From sending a message to receiving the first frame that shows it, ${trials} trials of each kind,
the messages alternating between two values:

- *mouth*: \`{"type": "audio_level", "value": x}\` with x 0 and 1, watched in the mouth region
  (${regionOf(latencyRuns[0][1])}). The openings (0 to 1) are timed: the mouth opens at once, and
  closes over up to a tenth of a second by design, so that speech does not slam it shut between
  syllables. The head, which turns, tilts and nods by itself and with speech and carries the mouth
  through the region, is held still by a parameters message sent with each level;
- *head*: \`{"type": "parameter", "id": "ParamAngleX", "value": x}\` with x −30 and 30, the head
  turned to either side, watched in the face (${regionOf(latencyRuns[2][1])}). A parameter value
  stands for a second after it is sent, so while the frames settle the current message is sent
  again every 300 ms.

The avatar blinks, breathes, sways and turns its head by itself, so each trial compares with the
frame received just before its send: a frame shows the change when its region differs from that one
by more than a threshold, calibrated beforehand halfway between the least change from one state to
the other and the most the region drifts by itself within a state. Before each trial the frames
settle for 250 ms, and a random pause of up to one frame period moves the send around the render and
send cycles. The runs *with 300 viewers* repeat them while 300 other clients stream.

${latencyTable}
`);
