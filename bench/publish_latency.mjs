// Glass-to-glass latency of the published video: the time from a WebSocket client sending the audio
// level 1, after the mouth has been shut at level 0 for a while, to a decoded frame showing the
// mouth open, on each way a viewer can watch:
//
//   websocket    the JPEG frames of the same WebSocket client, timed when they arrive
//   rtmp         ffmpeg reading the RTMP stream straight from nginx, without buffering
//   hls_default  ffmpeg's HLS demuxer with its default settings (it starts three fragments from
//                the end of the playlist), paced at the video's own rate as a player plays it
//   hls_last     the same, starting at the playlist's last fragment (-live_start_index -1)
//   hls_last_short_probe
//                the same, probing the stream for half a second (-analyzeduration 500000) instead
//                of five: pacing starts once probing ends, so the default probe, which waits for
//                five seconds of fragments, holds hls_last as far behind as hls_default
//   hls_arrival  the same as hls_last but not paced: when each frame can first be decoded, the
//                floor under every HLS player
//
// and the bandwidth of each: the RTMP bytes a viewer receives (counted by a relay in front of
// nginx), the HLS fragments' bytes per second of video and each HLS player's HTTP bytes (nginx's
// access log), the WebSocket bytes a viewer receives. A paced player's delay is set when it starts
// and stays while it keeps up, so its trials spread little; a run started at another point of the
// fragment cycle gets another delay.
//
//   node bench/publish_latency.mjs KELVARO_BINARY [--trials N] [--json FILE]
//
// It needs nginx with its RTMP module, and ffmpeg (scripts/setup.sh test installs both). It starts
// nginx from a generated configuration in a temporary folder, once per HLS setting measured (the
// `settings` table below), on free loopback ports, and the program on a port the system picks, so
// it runs beside anything else; everything it started is stopped when it ends. The decoded frames
// are cropped to the mouth region by ffmpeg and judged as the end-to-end tests judge them. Prints a
// JSON summary (and writes it to FILE with --json); progress goes to standard error.

import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { get } from "node:http";
import { createRequire } from "node:module";
import { createConnection, createServer } from "node:net";
import { loadavg, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const WebSocket = createRequire(join(here, "peer", "package.json"))("ws");

// The HLS settings measured, each with a fresh nginx and a fresh program.
const settings = [
  { name: "hls_fragment 1s", hls: "hls_fragment 1s;" },
  {
    name: "hls_fragment 2s, hls_playlist_length 6s",
    hls: "hls_fragment 2s; hls_playlist_length 6s;",
  },
];

const nginxModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
const stream = "avatar";

// Where the mouth is in a 512 x 512 frame, and the inside of an open mouth, as
// tests/support/frame_decoding.hpp has them.
const mouth = { x: 176, y: 256, width: 160, height: 150 };
const mouthBytes = mouth.width * mouth.height * 3;
const mouthInteriorPixels = (bgr) => {
  let count = 0;
  for (let i = 0; i < bgr.length; i += 3) {
    const blue = bgr[i], green = bgr[i + 1], red = bgr[i + 2];
    if (red > 55 && red < 140 && green < 50 && blue >= green - 4 && blue < green + 14 &&
        red * 10 >= green * 24)
      count++;
  }
  return count;
};
const openFrom = 60; // pixels of the mouth's inside that make a frame show it open
const shutBelow = 10; // and shut

const usage = () => {
  console.error("usage: node bench/publish_latency.mjs KELVARO_BINARY [--trials N] [--json FILE]");
  process.exit(2);
};
const [binary, ...options] = process.argv.slice(2);
if (!binary || options.length % 2) usage();
let trials = 15;
let jsonFile = "";
for (let i = 0; i < options.length; i += 2) {
  if (options[i] === "--trials") trials = Math.max(1, Number(options[i + 1]) || 0);
  else if (options[i] === "--json") jsonFile = options[i + 1];
  else usage();
}

const log = (text) => console.error(`publish_latency: ${text}`);

// Everything started here, stopped however this ends.
let finishing = false; // players end now without a word
const children = new Set();
const folders = [];
const cleanUp = () => {
  for (const child of children) child.kill("SIGKILL");
  for (const folder of folders) rmSync(folder, { recursive: true, force: true });
};
process.on("exit", cleanUp);
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(130));

const start = (command, args, stdio = ["ignore", "pipe", "pipe"]) => {
  const child = spawn(command, args, { stdio });
  children.add(child);
  child.on("exit", () => children.delete(child));
  return child;
};
const stop = async (child) => {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.on("exit", resolve));
  child.kill("SIGTERM");
  const stopped = await Promise.race([exited.then(() => true), sleep(3000).then(() => false)]);
  if (!stopped) child.kill("SIGKILL");
  await exited;
};

const freePort = () =>
  new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

const accepts = (port) =>
  new Promise((resolve) => {
    const socket = createConnection({ host: "127.0.0.1", port });
    socket.on("connect", () => {
      socket.end();
      resolve(true);
    });
    socket.on("error", () => resolve(false));
  });

const until = async (what, condition, seconds) => {
  for (const deadline = performance.now() + seconds * 1000; performance.now() < deadline;) {
    if (await condition()) return;
    await sleep(100);
  }
  throw new Error(`${what} within ${seconds} s`);
};

const httpText = (url) =>
  new Promise((resolve) => {
    get(url, (response) => {
      let body = "";
      response.on("data", (chunk) => (body += chunk));
      response.on("end", () => resolve(response.statusCode === 200 ? body : ""));
    }).on("error", () => resolve(""));
  });

// nginx's RTMP server cutting the stream into HLS, and an HTTP server serving the fragments, with
// an access log of the bytes each player (told apart by its user agent) downloads.
const nginxConfig = ({ folder, rtmpPort, httpPort, hls }) => `load_module ${nginxModule};
daemon off;
master_process off;
pid ${folder}/nginx.pid;
error_log ${folder}/error.log info;
events { worker_connections 64; }
rtmp {
    access_log off; # the module's own log, in the system's log folder unless told
    server {
        listen 127.0.0.1:${rtmpPort};
        application live { live on; hls on; hls_path ${folder}/hls; ${hls} }
    }
}
http {
    log_format bytes '$http_user_agent $bytes_sent';
    access_log ${folder}/access.log bytes;
    client_body_temp_path ${folder}/body;
    proxy_temp_path ${folder}/proxy;
    fastcgi_temp_path ${folder}/fastcgi;
    uwsgi_temp_path ${folder}/uwsgi;
    scgi_temp_path ${folder}/scgi;
    types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
    server {
        listen 127.0.0.1:${httpPort};
        location /hls/ {
            alias ${folder}/hls/;
            add_header Cache-Control no-cache;
        }
    }
}
`;

// A TCP relay to a port that counts the bytes coming back, so as to weigh a stream on the wire.
const countingRelay = async (targetPort) => {
  const relay = { port: 0, bytes: 0, server: null };
  relay.server = createServer((client) => {
    const upstream = createConnection({ host: "127.0.0.1", port: targetPort });
    upstream.on("data", (chunk) => (relay.bytes += chunk.length));
    client.pipe(upstream).pipe(client);
    client.on("error", () => upstream.destroy());
    upstream.on("error", () => client.destroy());
  });
  await new Promise((resolve) => relay.server.listen(0, "127.0.0.1", resolve));
  relay.port = relay.server.address().port;
  return relay;
};

// The mouth's inside in each frame a source delivers, with the time the frame arrived; waits for
// the first frame from now on that passes a test.
class FrameWatch {
  frames = 0;
  last = -1; // the last frame's count
  #waiting = [];

  seen(arrived, pixels) {
    this.frames++;
    this.last = pixels;
    this.#waiting = this.#waiting.filter((waiter) => {
      if (!waiter.wanted(pixels)) return true;
      waiter.resolve({ arrived, pixels });
      return false;
    });
  }

  // Resolves with the arrival time and count of the first frame that `wanted` accepts, or with null
  // after a timeout.
  next(wanted, seconds) {
    return new Promise((resolve) => {
      const waiter = { wanted, resolve };
      this.#waiting.push(waiter);
      setTimeout(() => {
        this.#waiting = this.#waiting.filter((other) => other !== waiter);
        resolve(null);
      }, seconds * 1000).unref();
    });
  }
}

// ffmpeg decoding a stream to raw BGR frames of the mouth region on its standard output.
const decodedFrameArgs = [
  "-an", "-vf", `crop=${mouth.width}:${mouth.height}:${mouth.x}:${mouth.y}`,
  "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "bgr24", "-flush_packets", "1",
  "pipe:1",
];

const splitFrames = (readable, onFrame) => {
  let pending = Buffer.alloc(0);
  readable.on("data", (chunk) => {
    const arrived = performance.now();
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    while (pending.length >= mouthBytes) {
      onFrame(arrived, pending.subarray(0, mouthBytes));
      pending = pending.subarray(mouthBytes);
    }
  });
};

// A video player: ffmpeg reading `input` with `inputArgs`, each decoded frame timed on arrival.
const player = (inputArgs, input) => {
  const args = ["-hide_banner", "-loglevel", "error", ...inputArgs, "-i", input,
    ...decodedFrameArgs];
  const watch = new FrameWatch();
  watch.command = ["ffmpeg", ...args].join(" ");
  watch.started = performance.now();
  watch.process = start("ffmpeg", args);
  let errors = "";
  watch.process.stderr.on("data", (chunk) => (errors = (errors + chunk).slice(-2000)));
  watch.process.on("exit", (code) => {
    if (!finishing) log(`a player ended (${code}): ${watch.command}\n${errors.trim()}`);
  });
  splitFrames(watch.process.stdout,
    (arrived, bgr) => watch.seen(arrived, mouthInteriorPixels(bgr)));
  return watch;
};

// The program's WebSocket client: sends the audio levels and watches its own frames. The JPEGs
// are decoded by an ffmpeg behind it, but each frame is timed when its message arrived.
const webSocketViewer = async (port) => {
  const watch = new FrameWatch();
  const decoder = start("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "image2pipe",
    "-c:v", "mjpeg", "-i", "pipe:0", ...decodedFrameArgs], ["pipe", "pipe", "inherit"]);
  const arrivals = [];
  splitFrames(decoder.stdout, (_, bgr) => watch.seen(arrivals.shift(), mouthInteriorPixels(bgr)));
  const socket = new WebSocket(`ws://127.0.0.1:${port}/`, { perMessageDeflate: false });
  watch.messageBytes = 0;
  socket.on("message", (data) => {
    arrivals.push(performance.now());
    watch.messageBytes += data.length;
    decoder.stdin.write(Buffer.from(JSON.parse(data).data, "base64"));
  });
  await new Promise((resolve, reject) => {
    socket.on("open", resolve);
    socket.on("error", reject);
  });
  watch.socket = socket;
  watch.decoder = decoder;
  watch.send = (level) => socket.send(JSON.stringify({ type: "audio_level", value: level }));
  watch.wireBytes = () => socket._socket?.bytesRead ?? 0;
  return watch;
};

// The fragments nginx has listed in the playlist so far: name, duration in seconds, size in bytes.
const listFragments = (playlist, folder, fragments) => {
  const lines = playlist.split("\n");
  lines.forEach((line, i) => {
    const duration = line.match(/^#EXTINF:([\d.]+)/)?.[1];
    const name = lines[i + 1]?.trim();
    if (duration && name && !fragments.has(name)) {
      try {
        const bytes = statSync(join(folder, name)).size;
        fragments.set(name, { name, seconds: Number(duration), bytes });
      } catch {
        // cleaned up already
      }
    }
  });
};

// Ranked as kelvaro_latency ranks them: with 20 trials, the 95th percentile is the slowest.
const percentile = (sorted, fraction) =>
  sorted[Math.min(Math.floor(fraction * sorted.length), sorted.length - 1)];
const summary = (values, missed) => {
  const sorted = [...values].sort((a, b) => a - b);
  const ms = (value) => (value === undefined ? null : Math.round(value * 10) / 10);
  return {
    trials: sorted.length,
    missed,
    median_ms: ms(percentile(sorted, 0.5)),
    p95_ms: ms(percentile(sorted, 0.95)),
    min_ms: ms(sorted[0]),
    max_ms: ms(sorted.at(-1)),
    latencies_ms: values.map(ms),
  };
};

// nginx from its configuration in a folder of its own, once it listens for RTMP.
const startNginx = async (setting) => {
  const folder = mkdtempSync(join(tmpdir(), "kelvaro_publish_latency_"));
  folders.push(folder);
  const rtmpPort = await freePort();
  const httpPort = await freePort();
  const config = nginxConfig({ folder, rtmpPort, httpPort, hls: setting.hls });
  const configFile = join(folder, "nginx.conf");
  writeFileSync(configFile, config);
  const errorLog = join(folder, "error.log");
  const child = start("nginx", ["-p", `${folder}/`, "-c", configFile, "-e", errorLog],
    ["ignore", "ignore", "inherit"]);
  await until("nginx listening", () => accepts(rtmpPort), 10);
  return {
    process: child, folder, config, rtmpPort,
    rtmpUrl: `rtmp://127.0.0.1:${rtmpPort}/live/${stream}`,
    playlistUrl: `http://127.0.0.1:${httpPort}/hls/${stream}.m3u8`,
  };
};

// The program publishing to `url`, once it names its WebSocket port.
const startKelvaro = async (url) => {
  const child = start(binary, ["--port", "0", "--publish", url]);
  child.stderr.on("data", (chunk) => process.stderr.write(`kelvaro: ${chunk}`));
  const port = await new Promise((resolve, reject) => {
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const found = seen.match(/ws:\/\/[^:]+:(\d+)/)?.[1];
      if (found) resolve(Number(found));
    });
    child.on("exit", (code) => reject(new Error(`kelvaro ended (${code}) before listening`)));
  });
  return { process: child, port };
};

// Trials until `trials` have been run: the mouth shut in every player, and for a while, then a
// random pause that puts the send anywhere in the two seconds between keyframes, then the level 1
// and the time each player takes to show it. The mouth closes again before the next.
const runTrials = async (name, players, send) => {
  const names = Object.keys(players);
  const latencies = Object.fromEntries(names.map((player) => [player, []]));
  const missed = Object.fromEntries(names.map((player) => [player, 0]));
  // The most pixels of the mouth's inside a player showed just before a send, and the fewest in
  // the frame where it first showed the mouth open: how far both stay from the thresholds.
  const margins = Object.fromEntries(names.map((player) =>
    [player, { shut: 0, opened: Infinity }]));
  for (let trial = 1; trial <= trials; trial++) {
    const shut = (p) => p.last >= 0 && p.last < shutBelow;
    await Promise.all(names.map((player) =>
      shut(players[player]) ? null : players[player].next((n) => n < shutBelow, 30)));
    await sleep(500 + Math.random() * 2000);
    for (const player of names)
      margins[player].shut = Math.max(margins[player].shut, players[player].last);

    const sent = performance.now();
    send(1);
    const seen = await Promise.all(names.map((player) =>
      players[player].next((n) => n >= openFrom, 30)));
    send(0);

    const shown = names.map((player, i) => {
      if (seen[i] === null) {
        missed[player]++;
        return `${player} missed`;
      }
      latencies[player].push(seen[i].arrived - sent);
      margins[player].opened = Math.min(margins[player].opened, seen[i].pixels);
      return `${player} ${Math.round(seen[i].arrived - sent)}`;
    });
    log(`${name}: trial ${trial}: ${shown.join(", ")} ms`);
  }
  return Object.fromEntries(names.map((player) => [player, {
    ...summary(latencies[player], missed[player]),
    shut_pixels_max: margins[player].shut,
    opened_pixels_min: margins[player].opened,
  }]));
};

// One HLS setting: nginx and the program started afresh, every player watching at once.
const measure = async (setting) => {
  const nginx = await startNginx(setting);
  const kelvaro = await startKelvaro(nginx.rtmpUrl);
  const viewer = await webSocketViewer(kelvaro.port);
  viewer.send(0);

  // A player joining a running stream finds a playlist of a few fragments.
  log(`${setting.name}: waiting for three HLS fragments`);
  const playlistText = () => httpText(nginx.playlistUrl);
  await until("three HLS fragments", async () => (await playlistText()).split("#EXTINF").length > 3,
    60);

  const { playlistUrl, rtmpUrl } = nginx;
  const players = {
    websocket: viewer,
    rtmp: player(["-fflags", "nobuffer", "-flags", "low_delay"], rtmpUrl),
    hls_default: player(["-re", "-user_agent", "hls_default"], playlistUrl),
    hls_last: player(["-re", "-user_agent", "hls_last", "-live_start_index", "-1"], playlistUrl),
    hls_last_short_probe: player(["-re", "-user_agent", "hls_last_short_probe",
      "-live_start_index", "-1", "-analyzeduration", "500000"], playlistUrl),
    hls_arrival: player(["-user_agent", "hls_arrival", "-live_start_index", "-1"], playlistUrl),
  };
  // Weighs the RTMP stream as a viewer receives it, without decoding it.
  const relay = await countingRelay(nginx.rtmpPort);
  const rtmpCopy = start("ffmpeg", ["-hide_banner", "-loglevel", "error", "-i",
    `rtmp://127.0.0.1:${relay.port}/live/${stream}`, "-c", "copy", "-f", "null", "-"]);
  await until("frames from every player", () => Object.values(players).every((p) => p.frames), 30);

  const hlsFolder = join(nginx.folder, "hls");
  const fragments = new Map();
  const listing = setInterval(async () =>
    listFragments(await playlistText(), hlsFolder, fragments), 250);
  const began = {
    at: performance.now(),
    wsWire: viewer.wireBytes(),
    wsMessages: viewer.messageBytes,
    rtmp: relay.bytes,
  };

  const latency = await runTrials(setting.name, players, viewer.send);

  const stopped = performance.now();
  const seconds = (stopped - began.at) / 1000;
  const perSecond = (bytes) => Math.round(bytes / seconds);
  const bandwidth = {
    websocket_wire: perSecond(viewer.wireBytes() - began.wsWire),
    websocket_messages: perSecond(viewer.messageBytes - began.wsMessages),
    rtmp_wire: perSecond(relay.bytes - began.rtmp),
  };
  clearInterval(listing);
  const playlist = await playlistText();
  listFragments(playlist, hlsFolder, fragments);

  finishing = true;
  viewer.socket.terminate();
  viewer.decoder.stdin.end();
  const ffmpegs = [...Object.values(players).map((p) => p.process), rtmpCopy, viewer.decoder];
  await Promise.all([...ffmpegs.filter(Boolean), kelvaro.process].map(stop));
  await stop(nginx.process);
  relay.server.close();

  // The fragments' bytes per second of video, and what each HLS player downloaded a second over
  // its whole run, playlists included.
  const cut = [...fragments.values()];
  const sum = (key) => cut.reduce((total, fragment) => total + fragment[key], 0);
  bandwidth.hls_fragments = Math.round(sum("bytes") / sum("seconds"));
  const httpBytes = {};
  for (const line of readFileSync(join(nginx.folder, "access.log"), "utf8").split("\n")) {
    const [agent, bytes] = line.split(" ");
    if (agent) httpBytes[agent] = (httpBytes[agent] ?? 0) + Number(bytes);
  }
  bandwidth.hls_http = Object.fromEntries(Object.entries(players)
    .filter(([name]) => name in httpBytes)
    .map(([name, p]) => [name, Math.round(httpBytes[name] / ((stopped - p.started) / 1000))]));
  bandwidth.measured_seconds = Math.round(seconds * 10) / 10;
  finishing = false;

  return {
    setting: setting.name,
    nginx_config: nginx.config,
    players: Object.fromEntries(Object.entries(players)
      .map(([name, p]) => [name, p.command ?? "the WebSocket client, sending the levels"])),
    latency,
    bandwidth_bytes_per_second: bandwidth,
    fragments: cut,
    last_playlist: playlist,
  };
};

const results = [];
const loadBefore = loadavg();
try {
  for (const setting of settings) results.push(await measure(setting));
} catch (error) {
  log(error.message);
  process.exit(1);
}
const load = (values) => values.map((value) => Math.round(value * 100) / 100);
const output = JSON.stringify({
  open_from_pixels: openFrom,
  shut_below_pixels: shutBelow,
  load_average: { before: load(loadBefore), after: load(loadavg()) },
  results,
}, null, 2);
if (jsonFile) writeFileSync(jsonFile, `${output}\n`);
console.log(output);
process.exit(0);
