// The built program as a child process, for the browser tests: started, waited for until its
// first frame can be fetched, and stopped.

import { spawn } from "node:child_process";
import { once } from "node:events";
import http from "node:http";

export const origin = "http://localhost:8765";

function fetchStatus(path) {
  return new Promise((resolve) => {
    const request = http.get(`${origin}${path}`, (response) => {
      response.resume();
      resolve(response.statusCode);
    });
    request.on("error", () => resolve(0));
    request.setTimeout(1000, () => request.destroy());
  });
}

export class Kelvaro {
  static async start(binary) {
    if ((await fetchStatus("/")) !== 0) throw new Error("something already answers on port 8765");
    const server = new Kelvaro(spawn(binary, [], { stdio: ["ignore", "pipe", "pipe"] }));
    const until = Date.now() + 15_000;
    while ((await fetchStatus("/frame.jpg")) !== 200) {
      if (server.exited) throw new Error(`Kelvaro exited early:\n${server.output}`);
      if (Date.now() > until) throw new Error(`no frame within 15 s:\n${server.output}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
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
