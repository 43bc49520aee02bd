// Drives Sorvanel's interface in real Chromium against the real control server, which the
// calling test has started on 127.0.0.1:4272 with the interface from resources/shell-dist.
//
//   node shell_ui.mjs <scenario>
//
// The script also runs a loopback fake of the model service on SHELL_UI_FAKE_PORT. When the
// program builds pages itself, the builder's model requests go to that fake; in a program
// without a builder the fake also stands in for /api/make, sending the builder's frames.
// Prints "scenario <name>: passed" and exits 0, or prints the failure and exits 1.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const BASE = process.env.SHELL_UI_BASE || "http://127.0.0.1:4272";
const FAKE_PORT = Number(process.env.SHELL_UI_FAKE_PORT || 18080);
const DATA_DIR = process.env.SHELL_UI_DATA_DIR || "";
const ARTIFACTS = process.env.SHELL_UI_ARTIFACTS || "";
const STEP_PAUSE_MS = 120;

const PAGE = [
  "<!doctype html><html><head><title>Bakery</title>",
  "<style>body{font-family:sans-serif;background:#f3efe6}</style></head><body>",
  "<main><header><h1>Fresh bread daily</h1></header>",
  '<section><img alt="Our sourdough" src=""><p>Open Tuesday to Saturday.</p></section>',
  '<form><input name="email" placeholder="Your e-mail"></form>',
  "</main></body></html>",
];
const SAY = ["A warm little page ", "for your bakery."];

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function readBody(request) {
  return new Promise((resolve) => {
    let body = "";
    request.setEncoding("utf8");
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => resolve(body));
  });
}

// The model service as the builder calls it: an OpenAI-style streamed chat completion.
async function fakeCompletion(request, response) {
  const body = JSON.parse(await readBody(request));
  const prompt = body.messages.map((message) => message.content).join("\n");
  response.writeHead(200, { "Content-Type": "text/event-stream" });
  const send = (value) => response.write(`data: ${JSON.stringify(value)}\n\n`);
  if (prompt.includes("quota")) {
    send({ error: { message: "quota exceeded" } });
    return response.end();
  }
  for (const piece of [...SAY, "\n", ...PAGE]) {
    send({ choices: [{ delta: { content: piece } }] });
    await pause(STEP_PAUSE_MS);
  }
  response.write("data: [DONE]\n\n");
  response.end();
}

// The builder's own frames, for a program that has no builder yet.
async function fakeMake(request, response) {
  const body = JSON.parse(await readBody(request));
  response.writeHead(200, { "Content-Type": "text/event-stream; charset=utf-8", "Cache-Control": "no-cache" });
  const send = (value) => response.write(`data: ${JSON.stringify(value)}\n\n`);
  if (body.text.includes("quota")) {
    send({ t: "say", v: "Let me try." });
    send({ t: "error", v: "quota exceeded" });
    return response.end();
  }
  const project = body.project || "demo-bakery";
  for (const piece of SAY) {
    send({ t: "say", v: piece });
    await pause(STEP_PAUSE_MS);
  }
  for (const step of ["writing", "layout", "photos", "form", "final"]) {
    send({ t: "step", v: step });
    await pause(STEP_PAUSE_MS);
  }
  send({
    dir: path.join(DATA_DIR, "projects", project),
    preview: `/preview/${project}/`,
    project,
    t: "done",
    text: body.project ? "Updated ✦ Take a look on the right — anything else to change?" : "Done ✦ It's on the right. Tell me what to change, or hit Publish & share.",
  });
  response.end();
}

function startFake() {
  const server = http.createServer((request, response) => {
    if (request.method === "POST" && request.url.endsWith("/chat/completions")) return fakeCompletion(request, response);
    if (request.method === "POST" && request.url === "/api/make") return fakeMake(request, response);
    response.writeHead(404, { "Content-Type": "text/plain" });
    response.end("not found");
  });
  return new Promise((resolve) => server.listen(FAKE_PORT, "127.0.0.1", () => resolve(server)));
}

// Whether this program builds pages itself: its /api/make then answers with an event stream.
async function programBuildsPages() {
  const response = await fetch(`${BASE}/api/make`, { method: "POST", body: "{}" });
  const streams = (response.headers.get("Content-Type") || "").startsWith("text/event-stream");
  await response.text();
  return streams;
}

async function openBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), "sorvanel-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1280, height: 820 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const page = context.pages()[0] || (await context.newPage());
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { page, problems, close };
}

async function screenshot(page, name) {
  if (!ARTIFACTS) return;
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

async function load(page) {
  await page.goto(`${BASE}/`);
  await page.waitForSelector("html[data-ready='true']");
}

// Sends one request through the request box.
async function ask(page, text) {
  await page.getByLabel(/Describe the page|What should change/).fill(text);
  await page.getByLabel(/Describe the page|What should change/).press("Enter");
}

const scenarios = {
  // The interface loads cleanly, every part of it opens, and it can be used by keyboard.
  async load({ page, problems }) {
    await load(page);
    assert.equal(await page.title(), "Sorvanel");
    assert.ok(await page.getByRole("tab", { name: "Make a page" }).isVisible());
    assert.ok(await page.getByLabel("Describe the page you'd like").isVisible());
    assert.ok(await page.getByText("Your page will appear here.").isVisible());
    assert.ok(await page.getByRole("button", { name: "Publish & share" }).isDisabled(), "no project, nothing to publish");
    await screenshot(page, "load");

    // Each dialog opens and, once its answers are in, says something in every part.
    for (const [button, dialog, parts] of [
      ["Projects", "#projects-dialog", ["#projects-status, #projects-list li"]],
      ["Documents", "#documents-dialog", ["#library-status", "#packs-status, #packs-list li"]],
      ["Account & GitLab", "#settings-dialog", ["#account-detail p", "#gitlab-detail p"]],
    ]) {
      await page.getByRole("button", { name: button, exact: true }).click();
      await page.waitForFunction(
        ([selector, filled]) =>
          document.querySelector(selector).open &&
          filled.every((part) => [...document.querySelectorAll(part)].some((node) => node.textContent.trim() && !/Loading|Starting/.test(node.textContent))),
        [dialog, parts],
      );
      await screenshot(page, `dialog-${dialog.slice(1)}`);
      await page.keyboard.press("Escape");
      assert.equal(await page.locator(dialog).evaluate((box) => box.open), false, `${dialog} closes with Escape`);
    }

    // The tabs follow the arrow keys and move the focus to their request box.
    await page.getByRole("tab", { name: "Make a page" }).focus();
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.getByRole("tab", { name: "Chat with the agent" }).getAttribute("aria-selected"), "true");
    assert.ok(await page.getByLabel("Ask the coding agent").isVisible());
    assert.deepEqual(problems, []);
  },

  // A build shows the builder's sentence and stages while it runs, then the preview.
  async build({ page, problems }) {
    const makeBodies = [];
    page.on("request", (request) => {
      if (request.url().endsWith("/api/make")) makeBodies.push(JSON.parse(request.postData()));
    });
    await load(page);
    await ask(page, "A page for my bakery with opening hours");

    await page.waitForSelector(".entry.reply[aria-busy='true'] .step[data-step='writing']");
    assert.match(await page.locator(".entry.reply .say").textContent(), /^A warm little page/);
    await page.waitForSelector(".entry.reply .result.done");
    const steps = await page.locator(".entry.reply .step").evaluateAll((nodes) => nodes.map((node) => node.dataset.step));
    assert.deepEqual(steps, ["writing", "layout", "photos", "form", "final"]);
    assert.equal(await page.locator(".entry.reply .say").textContent(), SAY.join(""));
    assert.match(await page.locator(".entry.reply .result.done").textContent(), /^Done ✦/);

    const frame = page.locator("#preview-frame");
    assert.match(await frame.getAttribute("src"), /^\/preview\/[a-z0-9-]+\/\?v=\d+$/);
    await page.frameLocator("#preview-frame").getByRole("heading", { name: "Fresh bread daily" }).waitFor();
    const project = await page.locator("#project-name").textContent();
    assert.notEqual(project, "new page");
    assert.ok(await page.getByRole("button", { name: "Publish & share" }).isEnabled());
    assert.equal(makeBodies[0].text, "A page for my bakery with opening hours");
    assert.equal(makeBodies[0].project, null);
    assert.equal(makeBodies[0].model, "mistral-small-3.2-24b-instruct-2506");
    await screenshot(page, "build");

    // A later request revises the same project.
    await ask(page, "Make the heading larger");
    await page.waitForFunction(() => document.querySelectorAll(".entry.reply .result").length === 2);
    assert.equal(makeBodies[1].project, project);
    assert.match(await page.locator(".entry.reply .result").nth(1).textContent(), /^Updated ✦/);
    assert.deepEqual(problems, []);
  },

  // An error frame ends the build with the error shown as an error, and no preview.
  async error({ page, problems }) {
    await load(page);
    await ask(page, "A page about our quota of loaves");
    const error = page.locator(".entry.reply .result.error");
    await error.waitFor();
    assert.equal(await error.textContent(), "Quota exceeded.");
    assert.equal(await error.getAttribute("role"), "alert");
    assert.equal(await page.locator(".entry.reply").getAttribute("aria-busy"), null);
    assert.ok(await page.getByText("Your page will appear here.").isVisible());
    assert.ok(await page.getByRole("button", { name: "Build it" }).isEnabled(), "a new request can be sent");
    await screenshot(page, "error");
    assert.deepEqual(problems, []);
  },

  // Errors of the page reach the program's log through /api/clientlog.
  async clientlog({ page }) {
    await load(page);
    const answers = [];
    page.on("response", async (response) => {
      if (response.url().endsWith("/api/clientlog")) answers.push({ status: response.status(), body: await response.json(), sent: JSON.parse(response.request().postData()) });
    });
    await page.evaluate(() => {
      setTimeout(() => {
        throw new Error("boom from the test");
      });
      Promise.reject(new Error("rejected in the test"));
    });
    for (let tries = 0; answers.length < 2 && tries < 100; tries += 1) await pause(50);
    assert.equal(answers.length, 2, "two reports");
    for (const answer of answers) {
      assert.equal(answer.status, 200);
      assert.deepEqual(answer.body, { ok: true });
      assert.equal(answer.sent.page, "/");
    }
    const byWhere = Object.fromEntries(answers.map((answer) => [answer.sent.where, answer.sent]));
    assert.match(byWhere.window.message, /boom from the test/);
    assert.match(byWhere.promise.message, /rejected in the test/);
  },

  // Routes that this version of the program lacks (the server answers a GET with the
  // interface's page and a POST with 404) give a plain sentence, never a broken page.
  async unbuilt({ page, problems }) {
    const shellPage = { status: 200, contentType: "text/html; charset=utf-8", body: "<!doctype html><title>Sorvanel</title>" };
    const notFound = { status: 404, contentType: "application/json", body: '{"error":"not found"}' };
    for (const route of ["auth/state", "projects", "library", "packs", "gitlab"]) {
      await page.route(`**/api/${route}`, (intercepted) => intercepted.fulfill(shellPage));
    }
    await page.route("**/api/make", (intercepted) => intercepted.fulfill(notFound));
    await load(page);

    await ask(page, "A page for my bakery");
    await page.locator(".entry.reply .result.error").waitFor();
    assert.equal(await page.locator(".entry.reply .result.error").textContent(), "Building pages isn't available in this version yet.");

    await page.getByRole("button", { name: "Projects", exact: true }).click();
    await page.getByText("This part of Sorvanel isn't available in this version yet.").waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Documents", exact: true }).click();
    await page.getByText("Choosing a library folder isn't available in this version yet.").waitFor();
    await page.getByText("Sources aren't available in this version yet.").waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Account & GitLab" }).click();
    await page.getByText("Signing in isn't available in this version yet.").waitFor();
    await page.getByText("Linking GitLab isn't available in this version yet.").waitFor();
    await screenshot(page, "unbuilt");
    // The stand-in 404 of /api/make is the only failed load, and it is one the page expects.
    assert.deepEqual(problems.filter((problem) => !problem.includes("404")), []);
  },
};

async function main() {
  const name = process.argv[2];
  const scenario = scenarios[name];
  if (!scenario) throw new Error(`unknown scenario ${name}; known: ${Object.keys(scenarios).join(", ")}`);
  const fake = await startFake();
  const browser = await openBrowser();
  try {
    if (!(await programBuildsPages())) {
      // The browser sends /api/make to the stand-in, and the page still sees its own address.
      await browser.page.route("**/api/make", (route) => route.continue({ url: `http://127.0.0.1:${FAKE_PORT}/api/make` }));
    }
    await scenario(browser);
    console.log(`scenario ${name}: passed`);
  } finally {
    await browser.close();
    fake.close();
  }
}

main().catch((error) => {
  console.error(error && error.stack ? error.stack : error);
  process.exit(1);
});
