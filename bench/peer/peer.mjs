// The usual alternative to Kelvaro, reduced to its networking: a Node.js `ws` server that streams
// one recorded frame text to every client with Kelvaro's message and Kelvaro's per-connection cycle
// (send, wait for the send to finish, pause 1/30 s, again). It draws and encodes nothing, so what
// it costs is the cost of the fan-out alone.
//
//   node peer.mjs FRAME_TEXT_FILE [SECONDS]
//
// Listens on 127.0.0.1:8765, prints "listening" once it does, and exits by itself after SECONDS
// (120 by default), or at SIGTERM / SIGINT.

import { readFileSync } from "node:fs";
import { WebSocket, WebSocketServer } from "ws";

const [frameFile, secondsArg] = process.argv.slice(2);
if (!frameFile) {
  console.error("usage: node peer.mjs FRAME_TEXT_FILE [SECONDS]");
  process.exit(2);
}
const lifetimeSeconds = Number(secondsArg ?? 120);
const pauseMs = 1000 / 30;

// The same bytes Kelvaro sends, built once: every send passes this one buffer, without a copy.
const frameText = readFileSync(frameFile, "latin1").trim();
const message = Buffer.from(`{"type": "frame", "data": "${frameText}"}`, "latin1");

const server = new WebSocketServer({
  host: "127.0.0.1",
  port: 8765,
  perMessageDeflate: false,
  maxPayload: 1 << 20,
});

server.on("listening", () => console.log("listening"));
server.on("error", (error) => {
  console.error(`peer: ${error.message}`);
  process.exit(1);
});

server.on("connection", (socket) => {
  // Audio levels are parsed as Kelvaro parses them; there is no avatar here to move.
  socket.on("message", (data) => {
    try {
      JSON.parse(data.toString());
    } catch {
      // a bad message leaves the connection open, as in Kelvaro
    }
  });
  socket.on("error", () => {});

  const cycle = () => {
    if (socket.readyState !== WebSocket.OPEN) return;
    socket.send(message, { binary: false }, (error) => {
      if (!error) setTimeout(cycle, pauseMs);
    });
  };
  cycle();
});

const stop = () => {
  for (const client of server.clients) client.terminate();
  server.close();
  process.exit(0);
};
setTimeout(stop, lifetimeSeconds * 1000).unref();
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
