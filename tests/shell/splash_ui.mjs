// The splash page (resources/splash) in real Chromium: its spinner turns once every 0.8 s in
// eight steps, and stands still for whoever prefers reduced motion.
//
//   node splash_ui.mjs
//
// Prints "splash: passed" and exits 0, or prints the failure and exits 1.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const SPLASH = fileURLToPath(new URL("../../resources/splash/", import.meta.url));
const TYPES = { ".html": "text/html", ".css": "text/css", ".png": "image/png" };

// Serves the splash folder at "/", as the window's asset origin does.
function serve() {
  const server = http.createServer((request, response) => {
    const name = request.url === "/" ? "index.html" : path.normalize(request.url).replace(/^\/+/, "");
    try {
      const body = readFileSync(path.join(SPLASH, name));
      response.writeHead(200, { "Content-Type": TYPES[path.extname(name)] || "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// The spinner's angle a few times over one turn.
async function angles(page) {
  const seen = [];
  for (let sample = 0; sample < 8; sample++) {
    seen.push(await page.evaluate(() => getComputedStyle(document.querySelector(".spinner")).transform));
    await page.waitForTimeout(130);
  }
  return seen;
}

const server = await serve();
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
try {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.locator("#status").getByText("Starting Sorvanel…").waitFor();

  await page.emulateMedia({ reducedMotion: "no-preference" });
  const style = await page.evaluate(() => {
    const spinner = getComputedStyle(document.querySelector(".spinner"));
    return { duration: spinner.animationDuration, timing: spinner.animationTimingFunction, count: spinner.animationIterationCount };
  });
  assert.deepEqual(style, { duration: "0.8s", timing: "steps(8)", count: "infinite" });
  const turning = await angles(page);
  assert.ok(new Set(turning).size >= 3, `the spinner turns: ${turning}`);

  await page.emulateMedia({ reducedMotion: "reduce" });
  const still = await angles(page);
  assert.deepEqual([...new Set(still)], ["none"], "with reduced motion it stands still");
  console.log("splash: passed");
} catch (error) {
  console.log(`splash: failed\n${error.stack || error}`);
  process.exitCode = 1;
} finally {
  await browser.close();
  server.close();
}
