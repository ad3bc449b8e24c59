// The viewer: draws the frames Kelvaro streams over the WebSocket and sends it audio levels, from
// the microphone, from an audio file, or from the slider, and what the directing controls ask of
// the avatar (direction.js). Everything talks to the server that served this page, and to nothing
// else.

import { directionConnected, setUpDirection } from "./direction.js";
import { LoudnessFollower, createAnalyser } from "./lip-sync.js";

const sendRate = 30; // audio-level messages per second while a sound drives the mouth
const firstRetryMs = 500;
const longestRetryMs = 5000;

const element = (id) => document.getElementById(id);
const canvas = element("avatar");
const painter = canvas.getContext("2d");
const connectionPill = element("connection");
const fpsPill = element("fps");
const waiting = element("waiting");
const micSwitch = element("mic");
const micNote = element("mic-note");
const micMeter = element("mic-level");
const filePicker = element("file");
const fileNote = element("file-note");
const player = element("player");
const mouthSlider = element("mouth");
const mouthValue = element("mouth-value");
const mouthNote = element("mouth-note");

// ?bare: the avatar alone, without controls.
const bare = new URLSearchParams(location.search).has("bare");
if (bare) document.body.classList.add("bare");

// ---- The connection --------------------------------------------------------------------------

const socketUrl = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/`;
let socket = null;
let retryMs = firstRetryMs;
let modelAsked = false; // on this connection

function showConnection(state, text) {
  connectionPill.dataset.state = state;
  connectionPill.textContent = text;
}

function connect() {
  showConnection("connecting", "Connecting…");
  socket = new WebSocket(socketUrl);
  socket.addEventListener("open", () => {
    retryMs = firstRetryMs;
    showConnection("live", "Live");
    modelAsked = false;
  });
  socket.addEventListener("message", (event) => receive(event.data));
  socket.addEventListener("close", () => {
    socket = null;
    const seconds = Math.round(retryMs / 100) / 10;
    showConnection("closed", `Reconnecting in ${seconds} s`);
    setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, longestRetryMs);
  });
}

// A message sent while disconnected is dropped.
function send(message) {
  if (socket?.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

// With the vowel heard, if any, as a hint for the mouth's shape.
function sendLevel(level, vowel = null) {
  const message = { type: "audio_level", value: Math.round(level * 1000) / 1000 };
  if (vowel) message.vowel = vowel;
  send(message);
}

setUpDirection(send);

// ---- Frames ----------------------------------------------------------------------------------

// Only the newest frame waiting is drawn: a frame that arrives while another decodes replaces the
// one waiting, so a slow machine shows fewer frames, never late ones.
let waitingFrame = null;
let drawing = false;
const arrivals = []; // receive times of the last second's frames

function receive(data) {
  if (typeof data !== "string") return;
  let message;
  try {
    message = JSON.parse(data);
  } catch {
    return;
  }
  if (message?.type !== "frame" || typeof message.data !== "string") return;
  arrivals.push(performance.now());
  // A server that draws has loaded its model: the directing controls ask what it has then, on
  // every connection, as the server may be another one now.
  if (!modelAsked && !bare) directionConnected();
  modelAsked = true;
  waitingFrame = message.data;
  if (!drawing) drawWaitingFrames();
}

function jpegBytes(base64) {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

async function drawWaitingFrames() {
  drawing = true;
  while (waitingFrame !== null) {
    const frame = waitingFrame;
    waitingFrame = null;
    try {
      const bitmap = await createImageBitmap(new Blob([jpegBytes(frame)], { type: "image/jpeg" }));
      painter.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
      bitmap.close();
      canvas.classList.add("shown");
      waiting.hidden = true;
    } catch {
      // A frame that does not decode is skipped; the next one replaces it anyway.
    }
  }
  drawing = false;
}

setInterval(() => {
  const now = performance.now();
  while (arrivals.length > 0 && arrivals[0] <= now - 1000) arrivals.shift();
  fpsPill.textContent = `${arrivals.length} fps`;
}, 500);

// While connected without frames, the server is asked why: a render thread that failed (a broken
// model, say) is shown with its error instead of "Live".
async function checkHealth() {
  if (socket?.readyState !== WebSocket.OPEN || arrivals.length > 0) return;
  try {
    const health = await (await fetch("/health", { cache: "no-store" })).json();
    if (health.render === "drawing") {
      showConnection("live", "Live");
      return;
    }
    showConnection("failed", health.render === "failed" ? "Render failed" : "Render stopped");
    waiting.textContent = health.error ?? "The avatar is no longer drawn.";
  } catch {
    // The server went away; the socket's close says so.
  }
}
setInterval(checkHealth, 2000);

// ---- What drives the mouth -------------------------------------------------------------------

// One audio context for both sounds, made on the first click that needs it (browsers start audio
// only after a gesture).
let audio = null;
let microphone = null; // { stream, follower } while the switch is on
let fileFollower = null; // made with the player's audio graph, once
let ticker = null;

function audioContext() {
  audio ??= new AudioContext();
  if (audio.state === "suspended") audio.resume();
  return audio;
}

function soundsDriving() {
  return [microphone?.follower, !player.paused ? fileFollower : null].filter(Boolean);
}

// While a sound drives the mouth, the louder one is sent each tick and the slider follows it;
// when none does, the mouth closes and the slider is the user's again.
function updateDriving() {
  const driving = soundsDriving().length > 0;
  mouthSlider.disabled = driving;
  mouthNote.textContent = driving ? "Following the sound." : "Open it by hand.";
  if (driving && ticker === null) {
    ticker = setInterval(tick, 1000 / sendRate);
  } else if (!driving && ticker !== null) {
    clearInterval(ticker);
    ticker = null;
    showMouth(0);
    sendLevel(0);
    micMeter.value = 0;
  }
}

function tick() {
  let level = 0;
  let vowel = null;
  for (const follower of soundsDriving()) {
    const next = follower.next();
    if (next >= level) [level, vowel] = [next, follower.vowel];
  }
  if (microphone) micMeter.value = microphone.follower.level;
  showMouth(level);
  sendLevel(level, vowel);
}

function showMouth(level) {
  mouthSlider.value = level;
  mouthValue.value = Number(level).toFixed(2);
}

async function startMicrophone() {
  micNote.classList.remove("error");
  micNote.textContent = "Asking for the microphone…";
  try {
    const context = audioContext();
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, autoGainControl: false, noiseSuppression: true },
    });
    if (!micSwitch.checked) {
      stream.getTracks().forEach((track) => track.stop()); // switched off while asking
      return;
    }
    const analyser = createAnalyser(context);
    context.createMediaStreamSource(stream).connect(analyser); // analysed only, never played
    microphone = { stream, follower: new LoudnessFollower(analyser) };
    micNote.textContent = "Listening.";
  } catch (error) {
    micSwitch.checked = false;
    micNote.classList.add("error");
    micNote.textContent = `No microphone: ${error.message || error.name}`;
  }
  updateDriving();
}

function stopMicrophone() {
  microphone?.stream.getTracks().forEach((track) => track.stop());
  microphone = null;
  micNote.classList.remove("error");
  micNote.textContent = "Speak, and the avatar speaks with you.";
  updateDriving();
}

micSwitch.addEventListener("change", () => (micSwitch.checked ? startMicrophone() : stopMicrophone()));

filePicker.addEventListener("change", () => {
  const file = filePicker.files?.[0];
  if (!file) return;
  const context = audioContext();
  if (!fileFollower) {
    const analyser = createAnalyser(context);
    context.createMediaElementSource(player).connect(analyser).connect(context.destination);
    fileFollower = new LoudnessFollower(analyser);
  }
  if (player.src) URL.revokeObjectURL(player.src);
  player.src = URL.createObjectURL(file);
  fileNote.classList.remove("error");
  fileNote.textContent = file.name;
  player.play().catch(() => (fileNote.textContent = `${file.name}: press play to start.`));
});

player.addEventListener("play", () => {
  fileFollower?.reset();
  updateDriving();
});
player.addEventListener("pause", updateDriving);
player.addEventListener("ended", updateDriving);
player.addEventListener("error", () => {
  fileNote.classList.add("error");
  fileNote.textContent = "This file cannot be played. Choose a WAV or MP3.";
  updateDriving();
});

mouthSlider.addEventListener("input", () => {
  mouthValue.value = Number(mouthSlider.value).toFixed(2);
  sendLevel(Number(mouthSlider.value));
});

connect();
