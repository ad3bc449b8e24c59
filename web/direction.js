// The controls that direct the avatar beyond its mouth: its expression, a motion, where it looks,
// and any model parameter by hand. They are built from what the server says its model has
// (/model.json), asked again on every connection, and send through the viewer's WebSocket.
//
// The server holds a parameter value or a gaze for about a second after it was last sent, then
// gives it back to the model's own animation; so whatever the user holds is sent again every
// keepAliveMs until let go. An expression stays until it is changed and is sent once.

const keepAliveMs = 300;
const gazeRate = 30; // look_at messages per second at most while the pointer moves
const modelRetryMs = 1000; // while the server is still loading its model (it answers 503)

const element = (id) => document.getElementById(id);
const canvas = element("avatar");
const controls = element("direction");
const note = element("direction-note");
const expressionCard = element("expression-card");
const expressionButtons = element("expressions");
const motionCard = element("motion-card");
const motionMenu = element("motion");
const playButton = element("play");
const lookCard = element("look-card");
const lookSwitch = element("look");
const parameterCard = element("parameters-card");
const parameterCount = element("parameters-count");
const parameterRows = element("parameters");
const releaseAllButton = element("release-all");

let send = () => {}; // the viewer's: sends one message while connected, drops it otherwise

// ---- The model's description -----------------------------------------------------------------

let modelText = null; // the description the controls were built from, as the server sent it
let loads = 0; // each load of the description; an older one that answers late is ignored
let retry = null;

function showNote(text, isError = false) {
  note.hidden = text === null;
  note.textContent = text ?? "";
  note.classList.toggle("error", isError);
}

// The description, keeping only well-formed entries: a server with a newer or odd model still
// gets the controls that can be built.
function readModel(text) {
  const model = JSON.parse(text);
  const isNumber = (value) => typeof value === "number" && Number.isFinite(value);
  const parameters = (Array.isArray(model?.parameters) ? model.parameters : []).filter(
    (p) =>
      typeof p?.id === "string" &&
      isNumber(p.minimum) &&
      isNumber(p.maximum) &&
      p.minimum < p.maximum &&
      isNumber(p.default),
  );
  const expressions = (Array.isArray(model?.expressions) ? model.expressions : []).filter(
    (name) => typeof name === "string",
  );
  const motions = Object.entries(model?.motions ?? {}).filter(
    ([, count]) => Number.isInteger(count) && count > 0,
  );
  return { parameters, expressions, motions };
}

async function loadModel() {
  const load = ++loads;
  clearTimeout(retry);
  let text;
  try {
    const response = await fetch("/model.json", { cache: "no-store" });
    if (load !== loads) return;
    if (response.status === 503) {
      if (modelText === null) showNote("Waiting for the server to load the model…");
      retry = setTimeout(loadModel, modelRetryMs);
      return;
    }
    if (!response.ok) throw new Error(`it answered ${response.status}`);
    text = await response.text();
    if (load !== loads) return;
    if (text !== modelText) build(readModel(text));
  } catch (error) {
    if (load !== loads) return;
    // fetch fails with a TypeError when no answer came; JSON.parse with a SyntaxError.
    if (error instanceof TypeError) unavailable("no answer");
    else if (error instanceof SyntaxError) unavailable("its answer is not JSON");
    else unavailable(error.message);
    return;
  }
  modelText = text;
  controls.disabled = false;
  showNote(null);
  // A server that restarted has forgotten the expression; one that did not keeps it anyway.
  if (expression !== null) send({ type: "expression", name: expression });
}

function unavailable(reason) {
  modelText = null;
  controls.disabled = true;
  releaseAll();
  letGo();
  for (const card of [expressionCard, motionCard, lookCard, parameterCard]) card.hidden = true;
  showNote(
    `Directing the avatar is not available: the server did not describe its model (${reason}).`,
    true,
  );
}

function build({ parameters, expressions, motions }) {
  buildExpressions(expressions);
  buildMotions(motions);
  buildParameters(parameters);
  lookCard.hidden = false;
}

// ---- Expressions -----------------------------------------------------------------------------

let expression = null; // the one this page chose; null: none, the model's neutral face
let expressionChoices = []; // [button, its expression name or null]

function buildExpressions(names) {
  if (!names.includes(expression)) expression = null;
  expressionChoices = [null, ...names].map((name) => {
    const choice = document.createElement("button");
    choice.type = "button";
    choice.className = "choice";
    choice.textContent = name ?? "Neutral";
    choice.addEventListener("click", () => chooseExpression(name));
    return [choice, name];
  });
  expressionButtons.replaceChildren(...expressionChoices.map(([choice]) => choice));
  showExpression();
  expressionCard.hidden = names.length === 0;
}

function showExpression() {
  for (const [choice, name] of expressionChoices)
    choice.setAttribute("aria-pressed", String(name === expression));
}

function chooseExpression(name) {
  expression = name;
  showExpression();
  send({ type: "expression", name });
}

// ---- Motions ---------------------------------------------------------------------------------

let motionChoices = []; // by the menu's option values: { group, index? }

function buildMotions(groups) {
  motionChoices = [];
  const option = (label, choice) => {
    const entry = new Option(label, String(motionChoices.length));
    motionChoices.push(choice);
    return entry;
  };
  motionMenu.replaceChildren(
    ...groups.map(([group, count]) => {
      const entries = document.createElement("optgroup");
      entries.label = group;
      entries.append(option(`${group}, any`, { group }));
      for (let index = 0; index < count; index++)
        entries.append(option(`${group} ${index + 1}`, { group, index }));
      return entries;
    }),
  );
  motionCard.hidden = groups.length === 0;
}

playButton.addEventListener("click", () => {
  const choice = motionChoices[Number(motionMenu.value)];
  if (choice) send({ type: "motion", ...choice });
});

// ---- Parameters by hand ----------------------------------------------------------------------

const rows = new Map(); // parameter id: its slider row
const held = new Map(); // parameter id: the value this page holds it at
let holding = null; // the timer that sends the held values again

// Digits enough to see a slider's steps: 0.01 for 0..1, 0.1 for -30..30.
const digitsFor = ({ minimum, maximum }) => (maximum - minimum > 10 ? 1 : 2);

function buildParameters(parameters) {
  releaseAll();
  rows.clear();
  parameterRows.replaceChildren(
    ...parameters.map((parameter, i) => {
      const row = document.createElement("div");
      row.className = "parameter";
      const label = document.createElement("label");
      label.htmlFor = `parameter-${i}`;
      label.textContent = label.title = parameter.id;
      const slider = document.createElement("input");
      Object.assign(slider, {
        id: `parameter-${i}`,
        type: "range",
        min: parameter.minimum,
        max: parameter.maximum,
        step: 10 ** -digitsFor(parameter),
        value: parameter.default,
      });
      const value = document.createElement("output");
      value.htmlFor = slider.id;
      const release = document.createElement("button");
      release.type = "button";
      release.className = "release";
      release.textContent = "×";
      release.title = "Back to the model's animation";
      release.setAttribute("aria-label", `Release ${parameter.id}`);
      row.append(label, slider, value, release);
      rows.set(parameter.id, { parameter, row, slider, value, release });
      showReleased(parameter.id);
      slider.addEventListener("input", () => hold(parameter.id, Number(slider.value)));
      release.addEventListener("click", () => releaseParameter(parameter.id));
      return row;
    }),
  );
  parameterCount.textContent = `${parameters.length} from the model`;
  parameterCard.hidden = parameters.length === 0;
}

function hold(id, value) {
  const { parameter, row, value: shown, release } = rows.get(id);
  held.set(id, value);
  row.classList.add("held");
  shown.value = value.toFixed(digitsFor(parameter));
  release.disabled = false;
  releaseAllButton.disabled = false;
  send({ type: "parameter", id, value });
  holding ??= setInterval(
    () => send({ type: "parameters", values: Object.fromEntries(held) }),
    keepAliveMs,
  );
}

// A released slider rests at the default and shows "auto": the model animates that parameter, to
// values this page does not know.
function showReleased(id) {
  const { parameter, row, slider, value, release } = rows.get(id);
  row.classList.remove("held");
  slider.value = parameter.default;
  value.value = "auto";
  release.disabled = true;
}

// Nothing is sent: the server gives a parameter back to the model once it is no longer sent.
function releaseParameter(id) {
  held.delete(id);
  showReleased(id);
  if (held.size === 0) stopHolding();
}

function releaseAll() {
  for (const id of held.keys()) showReleased(id);
  held.clear();
  stopHolding();
}

function stopHolding() {
  clearInterval(holding);
  holding = null;
  releaseAllButton.disabled = true;
}

releaseAllButton.addEventListener("click", releaseAll);

// ---- Looking at the pointer ------------------------------------------------------------------

let pointer = null; // where the pointer is over the avatar: -1..1 across, -1..1 up
let gazeSent = null; // the last point sent, and when
let following = null; // the timer that sends the pointer's point while it is over the avatar

// The frame's axes: x from -1 at the left edge to 1 at the right, y from 1 at the top to -1 at the
// bottom. A drag that strays past the edge looks as far as the edge.
function pointOnAvatar(event) {
  const box = canvas.getBoundingClientRect();
  const clamp = (value) => Math.round(Math.min(1, Math.max(-1, value)) * 1000) / 1000;
  return {
    x: clamp(((event.clientX - box.left) / box.width) * 2 - 1),
    y: clamp(1 - ((event.clientY - box.top) / box.height) * 2),
  };
}

// Sends the point when it moved, and again every keepAliveMs while the pointer rests.
function followPointer() {
  const now = performance.now();
  const moved = gazeSent === null || gazeSent.x !== pointer.x || gazeSent.y !== pointer.y;
  if (!moved && now - gazeSent.at < keepAliveMs) return;
  gazeSent = { ...pointer, at: now };
  send({ type: "look_at", x: pointer.x, y: pointer.y });
}

function pointerMoved(event) {
  if (!lookSwitch.checked || controls.disabled) return;
  pointer = pointOnAvatar(event);
  if (following === null) {
    following = setInterval(followPointer, 1000 / gazeRate);
    followPointer();
  }
}

function letGo() {
  if (following === null) return;
  clearInterval(following);
  following = null;
  pointer = gazeSent = null;
  send({ type: "look_at", x: null, y: null });
}

canvas.addEventListener("pointerenter", pointerMoved);
canvas.addEventListener("pointermove", pointerMoved);
canvas.addEventListener("pointerleave", letGo);
canvas.addEventListener("pointercancel", letGo);

lookSwitch.addEventListener("change", () => {
  // While on, the avatar takes the pointer's drags instead of the page scrolling on touch.
  document.body.classList.toggle("looking", lookSwitch.checked);
  if (!lookSwitch.checked) letGo();
});

// ---- The viewer's side -----------------------------------------------------------------------

// `sendMessage` sends one message object over the viewer's WebSocket.
export function setUpDirection(sendMessage) {
  send = sendMessage;
}

// Once a new connection has brought its first frame.
export function directionConnected() {
  loadModel();
}
