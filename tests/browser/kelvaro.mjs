// The built program as a child process, for the browser tests: started on a port the system picks
// (or on a given one, to come back where a page expects it), with any further arguments, waited for
// until its first frame can be fetched, and stopped.

import { spawn } from "node:child_process";
import { once } from "node:events";
import http from "node:http";

function fetchStatus(url) {
  return new Promise((resolve) => {
    const request = http.get(url, (response) => {
      response.resume();
      resolve(response.statusCode);
    });
    request.on("error", () => resolve(0));
    request.setTimeout(1000, () => request.destroy());
  });
}

const startupLine = /^Starting WebSocket server on ws:\/\/localhost:(\d+)$/m;

export class Kelvaro {
  static async start(binary, { port = 0, args = [] } = {}) {
    const server = new Kelvaro(
      spawn(binary, ["--port", String(port), ...args], { stdio: ["ignore", "pipe", "pipe"] }),
    );
    const until = Date.now() + 15_000;
    const waitOrFail = async (what) => {
      if (server.exited) throw new Error(`Kelvaro exited early:\n${server.output}`);
      if (Date.now() > until) throw new Error(`${what} within 15 s:\n${server.output}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    };
    let named;
    while (!(named = server.output.match(startupLine))) await waitOrFail("no start-up line");
    server.port = Number(named[1]);
    server.origin = `http://localhost:${server.port}`;
    while ((await fetchStatus(`${server.origin}/frame.jpg`)) !== 200) await waitOrFail("no frame");
    return server;
  }

  constructor(child) {
    this.child = child;
    this.output = "";
    this.exited = false;
    for (const pipe of [child.stdout, child.stderr]) pipe.on("data", (d) => (this.output += d));
    child.on("exit", () => (this.exited = true));
    // Never left behind, whatever ends the test run.
    this.killOnExit = () => child.kill("SIGKILL");
    process.on("exit", this.killOnExit);
  }

  async stop() {
    process.off("exit", this.killOnExit);
    if (this.exited) return;
    const exit = once(this.child, "exit");
    this.child.kill("SIGTERM");
    await exit;
  }
}
