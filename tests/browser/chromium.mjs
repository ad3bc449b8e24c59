// Debian's Chromium for the browser tests, headless and driven by playwright-core (never a
// downloaded browser), with nothing of its own going out to the network.

import { chromium } from "playwright-core";

const quiet = [
  "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

export function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [...quiet, ...extraArgs],
  });
}
