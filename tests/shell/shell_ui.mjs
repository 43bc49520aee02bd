// Drives Sorvanel's interface in real Chromium against the real control server, which the
// calling test has started on 127.0.0.1:4272 with the interface from resources/shell-dist.
//
//   node shell_ui.mjs <scenario>
//
// The script also runs a loopback fake of the model service on SHELL_UI_FAKE_PORT. When the
// program builds pages itself, the builder's model requests go to that fake; in a program
// without a builder the fake also stands in for /api/make, sending the builder's frames. The
// program's chat relay talks to a loopback fake of the agent engine on 127.0.0.1:4271, which
// asks for the engine password that the calling test gives in SHELL_UI_ENGINE_PASSWORD.
// Prints "scenario <name>: passed" and exits 0, or prints the failure and exits 1.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, utimesSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const BASE = process.env.SHELL_UI_BASE || "http://127.0.0.1:4272";
const FAKE_PORT = Number(process.env.SHELL_UI_FAKE_PORT || 18080);
const DATA_DIR = process.env.SHELL_UI_DATA_DIR || "";
const ARTIFACTS = process.env.SHELL_UI_ARTIFACTS || "";
const LIBRARY = process.env.SHELL_UI_LIBRARY || "";
// The loopback HTTPS stand-in of GitLab, with a self-signed certificate, when the test runs one.
const GITLAB = process.env.SHELL_UI_GITLAB || "";
const STEP_PAUSE_MS = 120;
// The control server's secret, and the script with which the application window hands it to
// the interface's page (the calling test gives both; the script tests the page's origin itself).
const TOKEN = process.env.SHELL_UI_API_TOKEN || "";
const TOKEN_SCRIPT = process.env.SHELL_UI_TOKEN_SCRIPT || "";
// Untrusted pages are served to loopback clients under this host, never the interface's, and
// each site on a host of its own below it: a project whose folder name is a plain label has
// that name as its label.
const CONTENT_BASE = BASE.replace("127.0.0.1", "localhost");
const siteBase = (label) => BASE.replace("127.0.0.1", `${label}.localhost`);
const FIXTURES = new URL("../fixtures/untrusted/", import.meta.url).pathname;
const FOREIGN_PORT = FAKE_PORT + 11; // a web site on another loopback port

const PAGE = [
  "<!doctype html><html><head><title>Bakery</title>",
  "<style>body{font-family:sans-serif;background:#f3efe6}</style></head><body>",
  "<main><header><h1>Fresh bread daily</h1></header>",
  '<section><img alt="Our sourdough" src=""><p>Open Tuesday to Saturday.</p></section>',
  '<form><input name="email" placeholder="Your e-mail"></form>',
  "</main></body></html>",
];
const SAY = ["A warm little page ", "for your bakery."];
// Answers whose model tokens split a page marker: the builder sends the marker's first bytes
// as the model's words before it can know that the page starts there.
const SPLIT_ANSWERS = {
  "split-doctype": ["Here is your page. <!DO", "CTYPE html><html><body><h1>Split marker</h1></body></html>"],
  "split-search": [
    "I made the heading bigger. <<<<<<< SEA",
    "RCH\n<h1>Fresh bread daily</h1>\n=======\n<h1>Fresh bread, every day</h1>\n>>>>>>> REPLACE\n",
  ],
};
const AGENT_SAY = ["I'll make ", "your page."];
// A reply in Markdown, split so that its formatting arrives in pieces; it also carries markup
// that must stay words.
const AGENT_MARKDOWN = [
  "**About",
  " us**\n\nWe bake:\n- rye\n- *spelt*\n\n1. Knead\n2. Bake\n\nRun `npm run build`.\n\n",
  "```\n<script>window.__hacked = 1</script>\n```\n",
  '<img src="x" onerror="window.__hacked = 1"> and [our site](javascript:alert(1)).',
];
const AGENT_PAGE = "<!doctype html><html><body><h1>Made by the agent</h1></body></html>";
const ABOUT_PAGE = "<!doctype html><html><body><h1>About us, by the agent</h1></body></html>";
const ENGINE_PORT = 4271;
const SLOW_PIECES = 12; // pieces 2 s apart: 24 s, longer than the shell's 20 s of silence
const stalled = { open: 0, closed: 0 }; // model streams held open, and those the program closed

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A scenario that checks what the page shows while a stream is still open arms a gate: the
// fakes then hold that stream in the middle until the scenario releases it, so the check
// never races the end of the stream.
const gates = new Map(); // name -> { opened: Promise, open: function }

function armGate(name) {
  let open;
  const opened = new Promise((resolve) => (open = resolve));
  gates.set(name, { opened, open });
}

function releaseGate(name) {
  gates.get(name)?.open();
  gates.delete(name);
}

async function passGate(name) {
  const gate = gates.get(name);
  if (gate) await gate.opened;
}

function readBody(request) {
  return new Promise((resolve) => {
    let body = "";
    request.setEncoding("utf8");
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => resolve(body));
  });
}

// The model service as the builder calls it: an OpenAI-style streamed chat completion.
let completions = 0;
async function fakeCompletion(request, response) {
  const body = JSON.parse(await readBody(request));
  const prompt = body.messages.filter((message) => message.role === "user").map((message) => message.content).join("\n");
  // The service breaks the connection before it answers.
  if (prompt.includes("unreachable")) return response.socket.destroy();
  response.writeHead(200, { "Content-Type": "text/event-stream" });
  const send = (value) => response.write(`data: ${JSON.stringify(value)}\n\n`);
  if (prompt.includes("quota")) {
    send({ error: { message: "quota exceeded" } });
    return response.end();
  }
  // A model that writes its page one piece every 2 s, for longer than the shell's 20 s of
  // silence: the pieces must count as news.
  if (prompt.includes("slow-pieces")) {
    for (const piece of [...SAY, "\n", "<!doctype html><html><body><h1>Slow bread</h1>"]) send({ choices: [{ delta: { content: piece } }] });
    for (let number = 1; number <= SLOW_PIECES; number += 1) {
      await pause(2000);
      send({ choices: [{ delta: { content: `<p>Loaf ${number}</p>` } }] });
    }
    send({ choices: [{ delta: { content: "</body></html>" } }] });
    response.write("data: [DONE]\n\n");
    return response.end();
  }
  // A model that starts the page, then stalls for good; the scenario learns when the program
  // hangs up.
  if (prompt.includes("stalls-forever")) {
    for (const piece of [...SAY, "\n", "<!doctype html><html><body>"]) send({ choices: [{ delta: { content: piece } }] });
    stalled.open += 1;
    response.on("close", () => (stalled.closed += 1));
    return;
  }
  const split = Object.keys(SPLIT_ANSWERS).find((key) => prompt.includes(key));
  // Each page differs from the one before, so that every build is a new version.
  completions += 1;
  const pieces = split ? SPLIT_ANSWERS[split] : [...SAY, "\n", ...PAGE, `<!-- page ${completions} -->`];
  for (const [index, piece] of pieces.entries()) {
    send({ choices: [{ delta: { content: piece } }] });
    if (index === SAY.length + 1) await passGate("make");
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
  for (const piece of [...SAY, "\n"]) {
    send({ t: "say", v: piece });
    await pause(STEP_PAUSE_MS);
  }
  for (const step of ["writing", "layout", "photos", "form", "final"]) {
    send({ t: "step", v: step });
    if (step === "writing") await passGate("make");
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

// The agent engine as the chat relay calls it on 127.0.0.1:4271: sessions, prompts, and an
// event stream per project folder that carries the events of that folder's sessions only. Like
// the engine, it asks every call for the password of its start. A prompt makes the "agent"
// write the project's page.
const engine = { sessions: new Map(), streams: new Map(), count: 0, connections: 0 };
const ENGINE_AUTHORIZATION = `Basic ${Buffer.from(`opencode:${process.env.SHELL_UI_ENGINE_PASSWORD || ""}`).toString("base64")}`;

function engineEvent(dir, type, properties) {
  const frame = `data: ${JSON.stringify({ type, properties })}\n\n`;
  for (const [stream, opened] of engine.streams) {
    if (opened.dir === dir) stream.write(frame);
  }
}

async function agentTurn(sessionID, prompt) {
  // The relay opens its event stream after it made the session and before it posts the
  // prompt; a stream of an earlier relay that is still closing doesn't count.
  const { dir, connections } = engine.sessions.get(sessionID);
  const listening = () => [...engine.streams.values()].some((opened) => opened.number > connections && opened.dir === dir);
  for (let tries = 0; !listening() && tries < 100; tries += 1) await pause(50);
  await pause(STEP_PAUSE_MS);
  const event = (type, properties) => engineEvent(dir, type, properties);
  if (prompt.includes("quota")) return event("session.error", { sessionID, error: { data: { message: "the agent is out of credit" } } });
  const messageID = `msg_${sessionID}`;
  let say = prompt.includes("markdown") ? AGENT_MARKDOWN : AGENT_SAY;
  if (prompt.includes("slow-pieces")) say = Array.from({ length: SLOW_PIECES }, (_, number) => `Step ${number + 1}. `);
  // The agent may write a page under another name than index.html.
  const file = path.join(dir, prompt.includes("about.html") ? "about.html" : "index.html");
  const tool = (status) => ({ sessionID, part: { messageID, type: "tool", id: "prt_tool", callID: "call_1", tool: "write", state: { status, input: { filePath: file } } } });
  const steps = [
    () => event("message.updated", { sessionID, info: { role: "assistant", id: messageID } }),
    () => event("message.part.updated", { sessionID, part: { messageID, type: "reasoning", id: "prt_think", text: "They want a bakery page." } }),
    ...say.map((delta) => async () => {
      event("message.part.delta", { sessionID, messageID, partID: "prt_text", field: "text", delta });
      if (prompt.includes("slow-pieces")) await pause(2000);
    }),
    () => event("message.part.updated", tool("running")),
    () => passGate("chat"),
    () => writeFileSync(file, file.endsWith("about.html") ? ABOUT_PAGE : AGENT_PAGE),
    () => event("message.part.updated", tool("completed")),
    () => event("message.part.updated", { sessionID, part: { messageID, type: "patch", id: "prt_patch", files: [file] } }),
    () => event("session.idle", { sessionID }),
  ];
  for (const step of steps) {
    await step();
    await pause(STEP_PAUSE_MS);
  }
}

async function fakeEngine(request, response) {
  const url = new URL(request.url, "http://127.0.0.1");
  const json = (value) => {
    response.writeHead(200, { "Content-Type": "application/json" });
    response.end(JSON.stringify(value));
  };
  if (request.headers.authorization !== ENGINE_AUTHORIZATION) {
    response.writeHead(401);
    return response.end();
  }
  // The relay reads the event stream of the project folder's own instance.
  if (request.method === "GET" && url.pathname === "/event") {
    response.writeHead(200, { "Content-Type": "text/event-stream" });
    response.write(`data: ${JSON.stringify({ type: "server.connected", properties: {} })}\n\n`);
    engine.connections += 1;
    engine.streams.set(response, { number: engine.connections, dir: url.searchParams.get("directory") });
    request.on("close", () => engine.streams.delete(response));
    return;
  }
  if (request.method === "POST" && url.pathname === "/session") {
    await readBody(request);
    engine.count += 1;
    const id = `ses_${engine.count}`;
    engine.sessions.set(id, { dir: url.searchParams.get("directory"), connections: engine.connections });
    return json({ id });
  }
  const known = url.pathname.match(/^\/session\/([^/]+)$/);
  if (request.method === "GET" && known) {
    const id = decodeURIComponent(known[1]);
    if (engine.sessions.has(id)) return json({ id, directory: engine.sessions.get(id).dir });
    response.writeHead(404, { "Content-Type": "application/json" });
    return response.end(JSON.stringify({ name: "NotFoundError", data: { message: `Session not found: ${id}` } }));
  }
  const message = url.pathname.match(/^\/session\/([^/]+)\/message$/);
  if (request.method === "POST" && message) {
    const body = JSON.parse(await readBody(request));
    agentTurn(message[1], body.parts.map((part) => part.text).join("\n"));
    return json({});
  }
  if (request.method === "GET" && url.pathname === "/session") {
    return json([...engine.sessions.keys()].map(() => ({ cost: 0.01, tokens: { input: 1200, output: 300, reasoning: 0 } })));
  }
  response.writeHead(404);
  response.end();
}

// The account service's device sign-in: a code, then two "not yet" answers, then the token.
// A scenario can make it fail: "unreachable" gives no device code (a proxy's error page), and
// "refused" refuses the code at the first poll.
const account = { polls: 0, failure: null };
const USER_CODE = "BAKE-2026";

async function fakeAccount(request, response) {
  await readBody(request);
  if (account.failure === "unreachable") {
    response.writeHead(502, { "Content-Type": "text/html" });
    return response.end("<h1>Bad gateway</h1>");
  }
  if (account.failure === "server error") {
    response.writeHead(500, { "Content-Type": "text/plain" });
    return response.end("Internal Server Error");
  }
  response.writeHead(200, { "Content-Type": "application/json" });
  if (account.failure === "refused" && request.url === "/device/token") return response.end(JSON.stringify({ error: "access_denied" }));
  if (request.url === "/device/code") {
    account.polls = 0;
    return response.end(JSON.stringify({ device_code: "device-1", interval: 0, user_code: USER_CODE, verification_uri: `http://127.0.0.1:${FAKE_PORT}/verify` }));
  }
  account.polls += 1;
  if (account.polls < 3) return response.end(JSON.stringify({ error: "authorization_pending" }));
  response.end(JSON.stringify({ access_token: "token-2", email: "baker@example.com" }));
}

// The sign-in routes as the program answers them, for a program that has no sign-in yet.
async function authStandIns(page) {
  if (await programAnswers("GET", "/api/auth/state", null)) return;
  console.log("stand-in for /api/auth/");
  const state = { email: "baker@example.com", error: null, expired: false, mode: "session", pending: false, signedIn: true, userCode: null, verificationUri: null };
  let polls = 0;
  await page.route(
    (url) => url.pathname.startsWith("/api/auth/"),
    async (intercepted) => {
      const route = new URL(intercepted.request().url()).pathname;
      if (route === "/api/auth/signout") Object.assign(state, { email: null, signedIn: false, mode: "none" });
      if (route === "/api/auth/signin") {
        Object.assign(state, { pending: true, userCode: USER_CODE, verificationUri: `http://127.0.0.1:${FAKE_PORT}/verify` });
        polls = 0;
      }
      if (route === "/api/auth/state" && state.pending && ++polls >= 2) {
        Object.assign(state, { pending: false, userCode: null, verificationUri: null, signedIn: true, email: "baker@example.com", mode: "session" });
      }
      await intercepted.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(state) });
    },
  );
}

function listen(port, handler) {
  const server = http.createServer(handler);
  return new Promise((resolve) => server.listen(port, "127.0.0.1", () => resolve(server)));
}

// The model service, the account service and the stand-ins share one port.
function startFake() {
  return listen(FAKE_PORT, (request, response) => {
    if (request.method === "POST" && request.url.endsWith("/chat/completions")) return fakeCompletion(request, response);
    if (request.method === "POST" && request.url === "/api/make") return fakeMake(request, response);
    if (request.method === "POST" && request.url.startsWith("/device/")) return fakeAccount(request, response);
    response.writeHead(404, { "Content-Type": "text/plain" });
    response.end("not found");
  });
}

// Whether this program has a streaming route itself (the builder, the chat relay): it then
// answers with an event stream, which is read to its end. Without it the answer is a 404.
async function programStreams(route, body) {
  const response = await fetch(`${BASE}${route}`, { method: "POST", body, headers: { "X-Sorvanel-Token": TOKEN } });
  const streams = (response.headers.get("Content-Type") || "").startsWith("text/event-stream");
  await response.text();
  return streams;
}

// Whether this program answers a JSON route itself. Without the route a GET gets the
// interface's page and a POST gets 404 {"error":"not found"}.
async function programAnswers(method, route, body) {
  const headers = { "X-Sorvanel-Token": TOKEN };
  const response = await fetch(`${BASE}${route}`, method === "POST" ? { method, body, headers } : { headers });
  const text = await response.text();
  const json = (response.headers.get("Content-Type") || "").startsWith("application/json");
  return json && !(response.status === 404 && text === '{"error":"not found"}');
}

// Puts a stand-in with the route's documented answer in place of a route this program lacks.
async function standInUnlessBuilt(page, method, route, probe, answer) {
  if (await programAnswers(method, route, probe)) return;
  console.log(`stand-in for ${method} ${route}`);
  const pathname = route.split("?")[0];
  await page.route(
    (url) => url.pathname === pathname,
    async (intercepted) => {
      const request = intercepted.request();
      if (request.method() !== method) return intercepted.fallback();
      const body = request.postData() ? JSON.parse(request.postData()) : null;
      await intercepted.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer(body, request)) });
    },
  );
}

const OLD_PAGE = "<!doctype html><html><body><h1>Bread, baked slowly</h1></body></html>";

// Stand-ins for the project routes, answering as the program does for the fixture project
// demo-bakery, whose history holds "First version" and "Bigger heading".
async function projectStandIns(page) {
  const dir = path.join(DATA_DIR, "projects", "demo-bakery");
  const now = Math.floor(Date.now() / 1000);
  await standInUnlessBuilt(page, "GET", "/api/projects", null, () => ({ projects: [{ project: "demo-bakery", ts: now, dir }] }));
  await standInUnlessBuilt(page, "GET", "/api/history?project=demo-bakery", null, () => ({
    history: [
      { hash: "b".repeat(40), ts: now, subject: "Bigger heading" },
      { hash: "a".repeat(40), ts: now - 60, subject: "First version" },
    ],
  }));
  await standInUnlessBuilt(page, "POST", "/api/restore", "{}", (body) => {
    writeFileSync(path.join(dir, "index.html"), OLD_PAGE);
    return { ok: true, preview: `/preview/${body.project}/` };
  });
  await standInUnlessBuilt(page, "POST", "/api/snapshot", "{}", () => ({ status: "clean" }));
  await standInUnlessBuilt(page, "POST", "/api/export", "{}", (body) => ({ ok: true, path: `/home/baker/Downloads/${body.project}-sorvanel-export-${now}.zip`, bytes: 2048 }));
}

async function openBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), "sorvanel-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1280, height: 820 },
    // Only the GitLab stand-in's own certificate is accepted this way.
    ignoreHTTPSErrors: Boolean(GITLAB),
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
  // Every document of every frame gets the script, as a test of the script's own origin check;
  // the window gives it to top-level documents only.
  await context.addInitScript(TOKEN_SCRIPT);
  // A loaded two-core machine can take longer than Playwright's 30 s default to load a page or
  // show an element; the waits still end as soon as the page is there.
  context.setDefaultTimeout(90_000);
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

// The bodies of the requests the page sends to the route, as they go out.
function requestBodies(page, route) {
  const bodies = [];
  page.on("request", (request) => {
    if (request.url().endsWith(route)) bodies.push(JSON.parse(request.postData()));
  });
  return bodies;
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

// Waits until the line that says what is going on in the conversation matches.
function workingLine(page, log, pattern) {
  return page.waitForFunction(
    ([selector, source]) => new RegExp(source).test(document.querySelector(selector)?.textContent || ""),
    [`${log} .working`, pattern.source],
  );
}

// Sends one message to the agent.
async function askAgent(page, text) {
  await page.getByLabel("Ask the coding agent").fill(text);
  await page.getByLabel("Ask the coding agent").press("Enter");
}

// What an untrusted page could change if it reached the program's routes: projects, their
// history, published sites, exports, the session and the data folder's files.
function sideEffects() {
  const demo = path.join(DATA_DIR, "projects", "demo-bakery");
  const git = (...args) => execFileSync("git", ["-C", demo, ...args]).toString();
  const list = (dir) => (existsSync(dir) ? readdirSync(dir).sort() : []);
  return {
    data: list(DATA_DIR),
    projects: list(path.join(DATA_DIR, "projects")),
    page: readFileSync(path.join(demo, "index.html"), "utf8"),
    head: git("rev-parse", "HEAD"),
    changes: git("status", "--porcelain"),
    hostileHistory: existsSync(path.join(DATA_DIR, "projects", "hostile", ".git")),
    published: list(path.join(DATA_DIR, "published")),
    session: readFileSync(path.join(DATA_DIR, "auth", "session.json"), "utf8"),
    downloads: list(path.join(path.dirname(DATA_DIR), "home", "Downloads")),
  };
}

// Lays out the hostile page as a project; it is told the folder of the user's real project.
// The stand-ins that main() routes for missing routes would answer the hostile page in the
// program's place, so the hostile scenarios drop them first.
async function layOutHostileProject(page) {
  await page.unrouteAll();
  const project = path.join(DATA_DIR, "projects", "hostile");
  mkdirSync(project, { recursive: true });
  const hostile = readFileSync(path.join(FIXTURES, "hostile.html"), "utf8");
  writeFileSync(path.join(project, "index.html"), hostile.replaceAll("__PROJECT_DIR__", path.join(DATA_DIR, "projects", "demo-bakery")));
  return project;
}

// A document of the interface itself (also when a page frames it): any address on the
// interface's host but the untrusted folders. Its own requests are the interface's.
function isShell(frame) {
  if (!URL.canParse(frame.url())) return false;
  const url = new URL(frame.url());
  return url.origin === BASE && !url.pathname.startsWith("/preview/") && !url.pathname.startsWith("/p/");
}

// Every answer of the program's /api/ routes that reaches a page other than the interface.
// (/oauth/ answers are left out: the callback must stay open to GitLab's navigation.)
function watchOwnRoutes(context) {
  const answers = [];
  context.on("response", (response) => {
    const url = new URL(response.url());
    if (url.port !== "4272" || !url.pathname.startsWith("/api/")) return;
    let frame = null;
    try {
      frame = response.frame();
    } catch {}
    if (frame && isShell(frame)) return;
    answers.push({ method: response.request().method(), url: response.url(), status: response.status() });
  });
  return answers;
}

// Waits for the hostile (or foreign) page's script in that frame to finish its tries.
async function probeOf(frame) {
  await frame.waitForFunction(() => window.__probe && window.__probe.done, null, { timeout: 60000 });
  return frame.evaluate(() => window.__probe);
}

// Nothing the page read holds the token or is a successful answer of the program's routes.
function assertNothingRead(probe, where) {
  const leaks = probe.read.filter(([, status, text]) => (status >= 200 && status < 300) || /test-token|"token"/.test(text));
  assert.deepEqual(leaks, [], `${where} read answers of the program's routes`);
}

function assertNoSuccess(answers) {
  assert.ok(answers.length > 100, `the hostile page made its tries (${answers.length} answers seen)`);
  const successes = answers.filter((answer) => answer.method !== "OPTIONS" && answer.status >= 200 && answer.status < 400);
  assert.deepEqual(successes, [], "no route of the program answered an untrusted page");
}

// The controls of the window that can't be seen or clicked: outside the window, or with
// something else on top at their centre. Controls in the scrolled conversation and in closed
// dialogs are left out; the file picker counts by its label.
function unreachableControls(page) {
  return page.evaluate(() => {
    const controls = "button, a[href], textarea, select, summary, input:not(.visually-hidden), [role=tab], label.file-button, #stage-title";
    const found = [];
    for (const control of document.querySelectorAll(controls)) {
      if (control.closest("dialog:not([open]), .log, [hidden], .skip-link")) continue;
      if (control.closest("details:not([open])") && control.localName !== "summary") continue;
      const box = control.getBoundingClientRect();
      if (!box.width && !box.height) continue;
      const name = `${control.localName} "${(control.textContent || control.getAttribute("aria-label") || control.id).trim().slice(0, 30)}"`;
      if (box.left < 0 || box.top < 0 || box.right > window.innerWidth + 0.5 || box.bottom > window.innerHeight + 0.5) {
        found.push(`${name} lies outside the window`);
        continue;
      }
      const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      if (!top || !control.contains(top)) found.push(`${name} is covered by ${top ? top.outerHTML.slice(0, 60) : "nothing"}`);
    }
    return found;
  });
}

async function closePopups(page) {
  for (const other of page.context().pages()) if (other !== page) await other.close();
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
    const makeBodies = requestBodies(page, "/api/make");
    await load(page);
    const pdf = Buffer.from("%PDF-1.4 our menu");
    await page.locator("#docs-input").setInputFiles({ name: "menu.pdf", mimeType: "application/pdf", buffer: pdf });
    await page.locator(".chip", { hasText: "menu.pdf" }).waitFor();
    armGate("make");
    await ask(page, "A page for my bakery with opening hours");

    // While the build runs: the sentence so far and the first stage, no result yet.
    await page.waitForSelector(".entry.reply[aria-busy='true'] .step.current[data-step='writing']");
    // The builder says everything before the page, the model's line feed included.
    assert.equal((await page.locator(".entry.reply .say").textContent()).trimEnd(), SAY.join(""));
    assert.equal(await page.locator(".entry.reply .result").count(), 0);
    assert.ok(await page.locator("#preview-frame").isHidden());
    releaseGate("make");
    await page.waitForSelector(".entry.reply .result.done");
    const steps = await page.locator(".entry.reply .step").evaluateAll((nodes) => nodes.map((node) => node.dataset.step));
    assert.deepEqual(steps, ["writing", "layout", "photos", "form", "final"]);
    // The real builder also says the line feed that the model wrote before its page.
    assert.equal((await page.locator(".entry.reply .say").textContent()).trimEnd(), SAY.join(""));
    assert.match(await page.locator(".entry.reply .result.done").textContent(), /^Done ✦/);

    const frame = page.locator("#preview-frame");
    assert.match(await frame.getAttribute("src"), new RegExp(`^${CONTENT_BASE}/preview/[a-z0-9-]+/\\?v=\\d+$`));
    await page.frameLocator("#preview-frame").getByRole("heading", { name: "Fresh bread daily" }).waitFor();
    const project = await page.locator("#project-name").textContent();
    assert.notEqual(project, "new page");
    assert.equal(await page.locator("#preview-link").getAttribute("href"), `${CONTENT_BASE}/preview/${project}/`);
    assert.ok(await page.getByRole("button", { name: "Publish & share" }).isEnabled());
    assert.equal(makeBodies[0].text, "A page for my bakery with opening hours");
    assert.equal(makeBodies[0].project, null);
    assert.equal(makeBodies[0].model, "mistral-small-3.2-24b-instruct-2506");
    assert.deepEqual(makeBodies[0].docs, [{ name: "menu.pdf", data: pdf.toString("base64") }]);
    assert.equal(await page.locator(".chip").count(), 0, "the documents went with the request");
    await screenshot(page, "build");

    // A later request revises the same project.
    await ask(page, "Make the heading larger");
    await page.waitForFunction(() => document.querySelectorAll(".entry.reply .result").length === 2);
    assert.equal(makeBodies[1].project, project);
    assert.match(await page.locator(".entry.reply .result").nth(1).textContent(), /^Updated ✦/);
    assert.deepEqual(problems, []);

    // The generated page runs without the interface's origin: it can reach neither the
    // interface nor Sorvanel's own routes.
    const preview = await (await page.$("#preview-frame")).contentFrame();
    const shown = (await page.locator("#preview-frame").getAttribute("src")).replace(CONTENT_BASE, siteBase(project));
    await preview.waitForURL(shown);
    await preview.waitForLoadState("load");
    const reach = await preview.evaluate(async () => {
      let parent = "reachable";
      try {
        void window.parent.document.title;
      } catch {
        parent = "blocked";
      }
      const outcome = (answer) => (answer.ok ? "reachable" : "refused");
      const api = await fetch("/api/projects").then(outcome, () => "blocked");
      const shellApi = await fetch("http://127.0.0.1:4272/api/projects").then(outcome, () => "blocked");
      return { parent, api, shellApi };
    });
    assert.equal(reach.parent, "blocked");
    assert.notEqual(reach.api, "reachable");
    assert.notEqual(reach.shellApi, "reachable");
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
    await page.waitForFunction(() => document.getElementById("make-submit").textContent === "Build it" && !document.getElementById("make-submit").disabled, null, { timeout: 5000 });
    await screenshot(page, "error");
    assert.deepEqual(problems, []);
  },

  // A chat shows the agent's thinking, reply, tools and changed files as they come, then the
  // result in the preview; the next message continues the same conversation.
  async chat({ page, problems }) {
    const chatBodies = requestBodies(page, "/api/chat");
    await load(page);
    await page.getByRole("tab", { name: "Chat with the agent" }).click();
    armGate("chat");
    await askAgent(page, "Make a page for my bakery");

    // While the agent works: its reply so far and the tool it runs.
    const running = page.locator("#chat-log .entry.reply[aria-busy='true'] .tool[data-state='running']");
    await running.waitFor();
    assert.equal(await running.textContent(), "Creating index.html — working");
    assert.equal(await page.locator("#chat-log .entry.reply .say").textContent(), AGENT_SAY.join(""));
    releaseGate("chat");
    await page.waitForSelector("#chat-log .result.done");
    const reply = page.locator("#chat-log .entry.reply").first();
    assert.equal(await reply.locator(".say").textContent(), AGENT_SAY.join(""));
    assert.equal(await reply.locator(".thinking p").textContent(), "They want a bakery page.");
    assert.deepEqual(await reply.locator(".activity li").allTextContents(), ["Creating index.html — done", "Changed index.html"]);
    await page.frameLocator("#preview-frame").getByRole("heading", { name: "Made by the agent" }).waitFor();
    const project = await page.locator("#project-name").textContent();
    assert.notEqual(project, "new page");
    assert.equal(await page.locator("#preview-link").getAttribute("href"), `${CONTENT_BASE}/preview/${project}/`);
    assert.equal(chatBodies[0].sessionId, null);
    assert.equal(chatBodies[0].project, null);
    // The relay committed the agent's work with the message as its subject.
    const subject = execFileSync("git", ["log", "-1", "--format=%s"], { cwd: path.join(DATA_DIR, "projects", project), encoding: "utf8" });
    assert.equal(subject, "Make a page for my bakery\n");
    // The usage totals of the engine's sessions, through the program.
    await page.waitForFunction(() => document.getElementById("chat-usage").textContent !== "");
    const usage = await page.evaluate(() => ({
      shown: document.getElementById("chat-usage").textContent,
      tokens: (1500).toLocaleString(),
      cost: (0.01).toLocaleString(undefined, { style: "currency", currency: "EUR" }),
    }));
    assert.equal(usage.shown, `Agent use so far: ${usage.tokens} tokens, ${usage.cost}`);
    await screenshot(page, "chat");

    await askAgent(page, "Now add our opening hours");
    await page.waitForFunction(() => document.querySelectorAll("#chat-log .result").length === 2);
    assert.match(chatBodies[1].sessionId, /^ses_/, "the conversation goes on");
    assert.equal(chatBodies[1].project, project);
    assert.equal(engine.count, 1, "the engine made no second session");
    assert.equal(await page.locator("#chat-log .result").nth(1).getAttribute("class"), "result done");
    assert.deepEqual(problems, []);
  },

  // An error of the agent ends its turn with the error shown as an error.
  async chatError({ page, problems }) {
    await load(page);
    await page.getByRole("tab", { name: "Chat with the agent" }).click();
    await askAgent(page, "Use the rest of my quota");
    const error = page.locator("#chat-log .result.error");
    await error.waitFor();
    assert.equal(await error.textContent(), "The agent is out of credit.");
    assert.equal(await error.getAttribute("role"), "alert");
    await page.waitForFunction(() => !document.getElementById("chat-submit").disabled, null, { timeout: 5000 });
    assert.deepEqual(problems, []);
  },

  // A project is opened from the list; its history restores an older version; snapshot,
  // export and publish report what they did.
  async projects({ page, problems }) {
    await projectStandIns(page);
    await load(page);
    await page.getByRole("button", { name: "Projects", exact: true }).click();
    const item = page.locator("#projects-list li", { hasText: "demo-bakery" });
    await item.waitFor();
    await screenshot(page, "projects");
    await item.getByRole("button", { name: "Open" }).click();
    assert.equal(await page.locator("#projects-dialog").evaluate((dialog) => dialog.open), false);
    assert.equal(await page.locator("#project-name").textContent(), "demo-bakery");
    await page.frameLocator("#preview-frame").getByRole("heading", { name: "Fresh bread daily" }).waitFor();

    await page.getByRole("button", { name: "History" }).click();
    const older = page.locator("#history-list li", { hasText: "First version" });
    await older.waitFor();
    const current = page.locator("#history-list li", { hasText: "Bigger heading" });
    assert.match(await current.textContent(), /Current version/);
    assert.equal(await current.getByRole("button").count(), 0, "the current version has nothing to restore");
    await screenshot(page, "history");
    await older.getByRole("button", { name: "Restore" }).click();
    await page.frameLocator("#preview-frame").getByRole("heading", { name: "Bread, baked slowly" }).waitFor();
    assert.match(await page.locator("#notice-text").textContent(), /^Restored the version from /);

    await page.getByRole("button", { name: "Save snapshot" }).click();
    await page.getByText("Nothing has changed since the last snapshot.").waitFor();

    await page.getByRole("button", { name: "Export ZIP" }).click();
    await page.getByText(/^Exported to your Downloads folder as demo-bakery-sorvanel-export-\d+\.zip \(\d+ KB\)\.$/).waitFor();

    await page.getByRole("button", { name: "Publish & share" }).click();
    const address = page.getByLabel("Address of the published page");
    await address.waitFor();
    // The test's network has loopback only: the site opens on this machine's content host.
    assert.equal(await address.inputValue(), "http://localhost:4272/p/demo-bakery/");
    assert.equal(await page.getByRole("link", { name: "Open the published page" }).getAttribute("href"), await address.inputValue());
    const published = await fetch(`${BASE}/p/demo-bakery/`);
    assert.match(await published.text(), /Bread, baked slowly/, "the restored page is what got published");
    // Without a network the address is this computer's own, and the dialog says so.
    assert.match(await page.locator("#publish-reach").textContent(), /^Only this computer can open your page/);
    await screenshot(page, "publish");
    const reach = await page.evaluate(async (addresses) => {
      const { reachText } = await import("/js/projects.js");
      return addresses.map((address) => [address, reachText(address).includes("Anyone on the same network can open it")]);
    }, ["http://192.168.1.20:4272/p/demo-bakery/", "http://10.0.0.7:4272/p/demo-bakery/", "http://localhost:4272/p/demo-bakery/", "http://127.0.0.1:4272/p/demo-bakery/", "http://[::1]:4272/p/demo-bakery/"]);
    assert.deepEqual(reach.map(([, network]) => network), [true, true, false, false, false], JSON.stringify(reach));
    assert.deepEqual(problems, []);
  },

  // Signing out and in again: the code to confirm is shown, and the page follows the sign-in
  // until it is done.
  async account({ page, problems }) {
    await authStandIns(page);
    await load(page);
    const summary = page.locator("#account-summary");
    await summary.getByText("Signed in as baker@example.com").waitFor();
    await summary.getByRole("button").click();
    const detail = page.locator("#account-detail");
    await detail.getByRole("button", { name: "Sign out" }).click();
    await detail.getByRole("button", { name: "Sign in" }).waitFor();
    await summary.getByRole("button", { name: "Sign in" }).waitFor();

    await detail.getByRole("button", { name: "Sign in" }).click();
    await detail.getByText(USER_CODE).waitFor();
    assert.equal(await detail.getByRole("link", { name: "Open the sign-in page" }).getAttribute("href"), `http://127.0.0.1:${FAKE_PORT}/verify`);
    await screenshot(page, "account-pending");
    await detail.getByText("You're signed in as baker@example.com.").waitFor({ timeout: 15000 });
    await summary.getByText("Signed in as baker@example.com").waitFor();

    // GitLab is set up on this computer but not linked yet.
    const link = page.locator("#gitlab-detail").getByRole("link", { name: "Link GitLab" });
    await link.waitFor();
    assert.match(await link.getAttribute("href"), /^\/oauth\/start\?code=[0-9a-f]{64}$/, "the link carries a one-time code");
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "Help" }).click();
    await page.getByText("The help pages have opened in your browser.").waitFor();
    assert.deepEqual(problems, []);
  },

  // Every way a sign-in can fail leaves "Sign in" on offer, in the top bar and in the dialog,
  // and the next attempt goes through.
  async signInAgain({ page, problems }) {
    await load(page);
    const summary = page.locator("#account-summary");
    const detail = page.locator("#account-detail");
    await summary.getByText("Signed in as baker@example.com").click();
    await detail.getByRole("button", { name: "Sign out" }).click();
    await summary.getByRole("button", { name: "Sign in" }).waitFor();
    await page.keyboard.press("Escape");

    for (const [failure, message] of [
      ["unreachable", "Couldn't reach account.sorvanel.nl — check your connection and try again."],
      ["server error", "account.sorvanel.nl answered with an error (HTTP 500) — please try again later."],
      ["refused", "Sign-in didn't complete — try again."],
      ["no answer", "Sorvanel's local service isn't answering. Please try again in a moment."],
    ]) {
      account.failure = failure;
      let lateRead = null;
      let lateAnswer = null;
      if (failure === "no answer") {
        await page.route("**/api/auth/signin", (route) => route.abort(), { times: 1 });
        // Opening the dialog reads the account's state as well. A read that answers after the
        // attempt has ended is older than its failure and must not replace the message. (The
        // handler stays until its answer is out: one that expires drops interception at once.)
        let delayed = false;
        lateAnswer = async (route) => {
          if (delayed) return route.fallback();
          delayed = true;
          await new Promise((resolve) => setTimeout(resolve, 1500));
          await route.fulfill({ json: { signedIn: true, pending: false, email: "late@example.com" } });
        };
        await page.route("**/api/auth/state", lateAnswer);
        lateRead = page.waitForResponse("**/api/auth/state");
      }
      await summary.getByRole("button", { name: "Sign in" }).click();
      await detail.getByText(message).waitFor({ timeout: 20000 });
      if (lateRead) {
        await (await lateRead).finished();
        await page.unroute("**/api/auth/state", lateAnswer);
        // The page handles that answer before a request it makes afterwards comes back.
        await page.evaluate(() => fetch("/api/auth/state", { headers: { "X-Sorvanel-Token": window.sorvanelToken || "" } }));
        assert.equal(await summary.getByText("late@example.com").count(), 0, "a stale state replaced the failure");
        assert.equal(await detail.getByText(message).count(), 1, "the failure is still shown");
      }
      await detail.getByRole("button", { name: "Sign in" }).waitFor();
      await summary.getByRole("button", { name: "Sign in" }).waitFor();
      await screenshot(page, `sign-in-failed-${failure.replace(" ", "-")}`);
      await page.keyboard.press("Escape");
    }

    account.failure = null;
    await summary.getByRole("button", { name: "Sign in" }).click();
    await detail.getByText(USER_CODE).waitFor();
    await detail.getByText("You're signed in as baker@example.com.").waitFor({ timeout: 15000 });
    await summary.getByText("Signed in as baker@example.com").waitFor();
    // The aborted request is the only failed load.
    assert.deepEqual(problems.filter((problem) => !problem.includes("net::ERR_FAILED")), []);
  },

  // A failed build puts the request back in the box and offers to send it again.
  async retry({ page, problems }) {
    const makeBodies = requestBodies(page, "/api/make");
    await load(page);
    const box = page.locator("#composer-text");
    const idle = () => page.waitForFunction(() => !document.getElementById("make-submit").disabled);
    for (const [text, message] of [
      ["A page about our quota of loaves", /^Quota exceeded\.$/], // the model service's error
      ["A page the unreachable model never writes", /./], // the service breaks the connection
    ]) {
      const reply = page.locator(".entry.reply").nth(await page.locator(".entry.reply").count());
      await ask(page, text);
      await reply.locator(".result.error").waitFor();
      assert.match(await reply.locator(".result.error").textContent(), message);
      await idle();
      assert.equal(await box.inputValue(), text, "the request is back in the box");
      assert.ok(await reply.getByRole("button", { name: "Try again" }).isVisible());
    }
    await screenshot(page, "retry");

    // The connection to Sorvanel breaks; "Try again" sends the same request once more.
    await page.route("**/api/make", (route) => route.abort(), { times: 1 });
    const reply = page.locator(".entry.reply").nth(await page.locator(".entry.reply").count());
    await ask(page, "A page for my bakery with opening hours");
    await reply.locator(".result.error").waitFor();
    await idle();
    assert.equal(await box.inputValue(), "A page for my bakery with opening hours");
    await box.fill("");
    await reply.getByRole("button", { name: "Try again" }).click();
    await page.locator(".entry.reply").last().locator(".result.done").waitFor();
    assert.deepEqual(makeBodies.map((body) => body.text).slice(-2), ["A page for my bakery with opening hours", "A page for my bakery with opening hours"]);
    assert.equal(await box.inputValue(), "", "a built request leaves the box");
    assert.deepEqual(problems.filter((problem) => !problem.includes("net::ERR_FAILED")), []);
  },

  // Marker bytes that the builder sent as the model's words before the page started are not
  // shown: neither a doctype split over two tokens nor an edit block's split marker.
  async markers({ page, problems }) {
    const cases = [
      ["Here is your page. <!DO", "Here is your page."],
      ["Sure, <!doctype", "Sure,"],
      ["All right <HT", "All right"],
      ["Here goes: <", "Here goes:"],
      ["Changing it. <<<<<<<", "Changing it."],
      ["Changing it. <<<<<<< SEA", "Changing it."],
      ["Here is the page:\n\n```html\n<!DOC", "Here is the page:"],
      ["Bread & <b>butter</b> for everyone", "Bread & <b>butter</b> for everyone"],
      ["Lower is <<<<<<< sea", "Lower is <<<<<<< sea"],
    ];
    await load(page);
    const trimmed = await page.evaluate(async (texts) => {
      const { sentenceBeforePage } = await import("/js/say-text.js");
      return texts.map(sentenceBeforePage);
    }, cases.map(([said]) => said));
    assert.deepEqual(trimmed, cases.map(([, shown]) => shown));

    await ask(page, "A page split-doctype for the bakery");
    await page.locator(".entry.reply .result.done").waitFor();
    assert.equal(await page.locator(".entry.reply .say").textContent(), "Here is your page.");
    await page.frameLocator("#preview-frame").getByRole("heading", { name: "Split marker" }).waitFor();

    await page.getByRole("button", { name: "Projects", exact: true }).click();
    await page.locator("#projects-list li", { hasText: "demo-bakery" }).getByRole("button", { name: "Open" }).click();
    await ask(page, "A bigger heading split-search please");
    const edit = page.locator(".entry.reply").last();
    await edit.locator(".result.done").waitFor();
    assert.equal(await edit.locator(".say").textContent(), "I made the heading bigger.");
    await page.frameLocator("#preview-frame").getByRole("heading", { name: "Fresh bread, every day" }).waitFor();
    await screenshot(page, "markers");
    assert.deepEqual(problems, []);
  },

  // A new page whose name is taken asks first: open that project, or replace its page (which
  // stays in its history). The interface names the project as the program does.
  async replaceWarning({ page, problems }) {
    const makeBodies = requestBodies(page, "/api/make");
    await load(page);
    const { cases } = JSON.parse(readFileSync(new URL("./new_page_slugs.json", import.meta.url), "utf8"));
    const slugs = await page.evaluate(async (texts) => {
      const { newPageSlug } = await import("/js/slug.js");
      return texts.map(newPageSlug);
    }, cases.map(([text]) => text));
    assert.deepEqual(slugs, cases.map(([, slug]) => slug));

    const russian = "Страница для нашей пекарни";
    const greek = "Ιστοσελίδα για το αρτοποιείο μας";
    await ask(page, russian);
    await page.locator(".entry.reply .result.done").waitFor();
    assert.equal(await page.locator("#project-name").textContent(), "site");
    const dialog = page.locator("#replace-dialog");
    const box = page.getByLabel(/Describe the page|What should change/);
    const askForGreek = async () => {
      await page.getByRole("button", { name: "Start a new page" }).click();
      await ask(page, greek);
      await dialog.getByRole("heading", { name: "You already have a project named site" }).waitFor();
    };

    await askForGreek();
    assert.match(await dialog.textContent(), /in place of the page of site\. Its current page stays in the project's history/);
    assert.equal(await page.evaluate(() => document.activeElement.id), "replace-keep", "keeping both is the default");
    await screenshot(page, "replace-warning");
    await dialog.getByRole("button", { name: "Open site instead" }).click();
    await page.waitForFunction(() => document.getElementById("project-name").textContent === "site");
    assert.equal(await box.inputValue(), greek, "the request waits in the box, now as a change of site");
    assert.equal(makeBodies.length, 1, "nothing was sent");

    await askForGreek();
    await page.keyboard.press("Escape");
    assert.equal(await box.inputValue(), greek);
    assert.equal(makeBodies.length, 1, "closing the question sends nothing");

    // Past the twelve projects that the list holds, the project is still found.
    const projects = path.join(DATA_DIR, "projects");
    utimesSync(path.join(projects, "site", "index.html"), new Date(2001, 0, 1), new Date(2001, 0, 1));
    for (let number = 1; number <= 12; number += 1) {
      mkdirSync(path.join(projects, `filler-${number}`), { recursive: true });
      writeFileSync(path.join(projects, `filler-${number}`, "index.html"), "<h1>Filler</h1>");
    }
    await page.getByRole("button", { name: "Build it" }).click();
    await dialog.getByRole("heading", { name: "You already have a project named site" }).waitFor();
    const repliesBeforeReplace = await page.locator(".entry.reply").count();
    await dialog.getByRole("button", { name: "Replace its page" }).click();
    await page.locator(".entry.reply").nth(repliesBeforeReplace).locator(".result.done").waitFor();
    assert.equal(makeBodies.length, 2);
    assert.equal(makeBodies[1].text, greek);
    assert.equal(makeBodies[1].project, null);
    await page.getByRole("button", { name: "History" }).click();
    await page.waitForFunction(() => document.querySelectorAll("#history-list li").length === 2);
    assert.deepEqual(await page.locator("#history-list .item-title").allTextContents(), [greek, russian], "the replaced page is kept");
    await page.keyboard.press("Escape");

    // Keep both, the default, builds the page beside site under the next free name.
    await askForGreek();
    const repliesBeforeKeep = await page.locator(".entry.reply").count();
    await page.keyboard.press("Enter");
    // The new build's own reply, not the last one done before it.
    await page.locator(".entry.reply").nth(repliesBeforeKeep).locator(".result.done").waitFor();
    assert.equal(await page.locator("#project-name").textContent(), "site-2");
    assert.equal(makeBodies.length, 3);
    assert.equal(makeBodies[2].keepBoth, true);
    assert.equal(makeBodies[2].project, null);
    for (const name of ["site", "site-2"]) {
      assert.ok(existsSync(path.join(projects, name, "index.html")), `${name} has its page`);
    }
    await page.frameLocator("#preview-frame").locator("body").waitFor();
    assert.match(await page.locator("#preview-frame").getAttribute("src"), /\/preview\/site-2\//);
    await screenshot(page, "keep-both");
    assert.deepEqual(problems, []);
  },

  // While the model writes its page a piece every 2 s, and while the agent streams its reply
  // the same way, the line that says what is going on shows only true text: the time so far,
  // never a silence and never a stray value.
  async news({ page, problems }) {
    await load(page);
    await page.evaluate(() => {
      window.__lines = [];
      new MutationObserver(() => {
        for (const line of document.querySelectorAll(".working")) window.__lines.push(line.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const longest = async (pattern) => {
      const lines = await page.evaluate(() => window.__lines.splice(0));
      assert.deepEqual(lines.filter((line) => /null|undefined|no news|Still waiting/.test(line)), [], "nothing but the truth");
      return Math.max(0, ...lines.map((line) => Number((line.match(pattern) || [0, 0])[1])));
    };
    await ask(page, "A page slow-pieces for the bakery");
    await page.locator("#make-log .result.done").waitFor({ timeout: 120_000 });
    assert.ok((await longest(/^Building… (\d+) s so far/)) >= 22, "the build ran past the silence limit");
    await page.getByRole("tab", { name: "Chat with the agent" }).click();
    await askAgent(page, "Tell me slow-pieces about it");
    await page.locator("#chat-log .result.done").waitFor({ timeout: 120_000 });
    assert.ok((await longest(/^The agent is working… (\d+) s so far/)) >= 22, "the agent ran past the silence limit");
    for (const log of ["#make-log", "#chat-log"]) assert.ok(!(await page.locator(log).textContent()).includes("null"), log);
    assert.deepEqual(problems, []);
  },

  // A build that stalls can be stopped: the program hangs up on the model, nothing is written,
  // the log says it was stopped, and the request is back in the box to send again.
  async stop({ page, problems }) {
    await load(page);
    const box = page.locator("#composer-text");
    const text = "A page that stalls-forever for the bakery";
    await ask(page, text);
    const reply = page.locator("#make-log .entry.reply").last();
    await reply.locator(".step.current[data-step='writing']").waitFor();
    const stop = page.getByRole("button", { name: "Stop", exact: true });
    await stop.click();
    await reply.locator(".result.stopped").waitFor();
    assert.equal(await reply.locator(".result.stopped").textContent(), "Stopped. No page was made.");
    assert.equal(await box.inputValue(), text, "the request is back in the box");
    assert.ok(await reply.getByRole("button", { name: "Try again" }).isVisible());
    assert.ok(await stop.isHidden());
    assert.ok(await page.getByRole("button", { name: "Build it" }).isEnabled());
    await screenshot(page, "stopped");
    const deadline = Date.now() + 30_000;
    while (stalled.closed < stalled.open && Date.now() < deadline) await pause(50);
    assert.deepEqual(stalled, { open: 1, closed: 1 }, "the program ended the model's request");
    const made = readdirSync(path.join(DATA_DIR, "projects")).filter((name) => name.startsWith("a-page-that-stalls"));
    for (const name of made) assert.ok(!existsSync(path.join(DATA_DIR, "projects", name, "index.html")), `${name} has no page`);
    assert.deepEqual(problems, []);
  },

  // Pages the agent writes can be opened: a project without a start page previews as the list
  // of its pages, the closing line says so, and the reply offers each page it wrote.
  async agentPages({ page, problems }) {
    await load(page);
    await page.getByRole("tab", { name: "Chat with the agent" }).click();
    await askAgent(page, "Add an about.html page about us");
    let reply = page.locator("#chat-log .entry.reply").last();
    await reply.locator(".result.done").waitFor();
    assert.equal(
      await reply.locator(".result.done").textContent(),
      "The agent is done. This project has no start page (index.html), so its pages are listed on the right.",
    );
    const frame = page.frameLocator("#preview-frame");
    await frame.getByRole("link", { name: "about.html" }).click();
    await frame.getByRole("heading", { name: "About us, by the agent" }).waitFor();
    await screenshot(page, "agent-pages-listed");

    // With a project that has a start page, the page the agent added opens from the reply.
    await page.getByRole("button", { name: "Projects", exact: true }).click();
    await page.locator("#projects-list li", { hasText: "demo-bakery" }).getByRole("button", { name: "Open" }).click();
    await askAgent(page, "Add an about.html page to the bakery");
    reply = page.locator("#chat-log .entry.reply").last();
    await reply.locator(".result.done").waitFor();
    assert.equal(await reply.locator(".result.done").textContent(), "The agent is done. The result is on the right.");
    await frame.getByRole("heading", { name: "Fresh bread daily" }).waitFor();
    await reply.getByRole("button", { name: "Open about.html" }).click();
    await frame.getByRole("heading", { name: "About us, by the agent" }).waitFor();
    assert.match(await page.locator("#preview-frame").getAttribute("src"), /\/preview\/demo-bakery\/about\.html\?v=\d+$/);
    await screenshot(page, "agent-pages-reply");
    assert.deepEqual(problems, []);
  },

  // The agent's Markdown is shown formatted, built from harmless elements only; markup in it
  // stays words and nothing of it runs.
  async markdown({ page, problems }) {
    await load(page);
    await page.getByRole("tab", { name: "Chat with the agent" }).click();
    await askAgent(page, "Write our about page in markdown");
    await page.waitForSelector("#chat-log .result.done");
    const reply = page.locator("#chat-log .entry.reply .say");
    const shown = await reply.evaluate((node) => {
      const texts = (selector) => [...node.querySelectorAll(selector)].map((found) => found.textContent);
      return {
        strong: texts("strong"),
        bullets: texts("ul > li"),
        emphasis: texts("em"),
        steps: texts("ol > li"),
        code: texts("p code"),
        block: texts("pre > code"),
        tags: [...new Set([...node.querySelectorAll("*")].map((found) => found.localName))].sort(),
        text: node.textContent,
      };
    });
    assert.deepEqual(shown.strong, ["About us"]);
    assert.deepEqual(shown.bullets, ["rye", "spelt"]);
    assert.deepEqual(shown.emphasis, ["spelt"]);
    assert.deepEqual(shown.steps, ["Knead", "Bake"]);
    assert.deepEqual(shown.code, ["npm run build"]);
    assert.deepEqual(shown.block, ["<script>window.__hacked = 1</script>"]);
    assert.deepEqual(shown.tags, ["code", "em", "li", "ol", "p", "pre", "strong", "ul"]);
    assert.ok(!shown.text.includes("**"), shown.text);
    assert.ok(shown.text.endsWith('<img src="x" onerror="window.__hacked = 1"> and our site (javascript:alert(1)).'), shown.text);
    assert.equal(await page.evaluate(() => window.__hacked), undefined);
    await screenshot(page, "markdown");
    assert.deepEqual(problems, []);
  },

  // While the model is silent, the build and the agent's turn say how long they have been at it.
  async slowModel({ page, problems }) {
    await page.clock.install();
    await load(page);
    armGate("make");
    await ask(page, "A page for my bakery with opening hours");
    await page.waitForSelector(".entry.reply[aria-busy='true'] .step.current[data-step='writing']");
    await page.clock.fastForward("03:05");
    await workingLine(page, "#make-log", /^Building… 3 min \d+ s so far/);
    assert.match(await page.locator("#make-log .working").textContent(), /Still waiting for an answer \(no news for 3 min \d+ s\)/);
    await screenshot(page, "slow-build");
    releaseGate("make");
    await page.locator(".entry.reply .result.done").waitFor();
    assert.equal(await page.locator("#make-log .working").count(), 0);

    await page.getByRole("tab", { name: "Chat with the agent" }).click();
    armGate("chat");
    await askAgent(page, "Add our opening hours");
    await page.locator("#chat-log .tool[data-state='running']").waitFor();
    await page.clock.fastForward("02:00");
    await workingLine(page, "#chat-log", /^The agent is working… 2 min \d+ s so far/);
    releaseGate("chat");
    await page.locator("#chat-log .result.done").waitFor();
    assert.equal(await page.locator("#chat-log .working").count(), 0);
    assert.deepEqual(problems, []);
  },

  // From the window's smallest size up, every control is inside the window and nothing lies
  // over it: with no project, with a page built and a notice up, with the options open, and in
  // the chat.
  async layout({ page, problems }) {
    await load(page);
    const check = async (state) => {
      for (const [width, height] of [[900, 600], [900, 560], [1180, 800]]) {
        await page.setViewportSize({ width, height });
        assert.deepEqual(await unreachableControls(page), [], `${state} at ${width}x${height}`);
        await screenshot(page, `layout-${state}-${width}x${height}`);
      }
    };
    await check("empty");
    await ask(page, "A page for my bakery with opening hours");
    await page.locator(".entry.reply .result.done").waitFor();
    await ask(page, "Make the heading larger");
    await page.waitForFunction(() => document.querySelectorAll(".entry.reply .result.done").length === 2);
    await page.evaluate(() => import("/js/dom.js").then(({ notify }) => notify("The preview couldn't be refreshed just now. Please try again in a moment.", "error")));
    await check("project");
    await page.locator("#notice-close").click();
    await page.locator(".options summary").click();
    await check("options");
    await page.getByRole("tab", { name: "Chat with the agent" }).click();
    await check("chat");
    assert.deepEqual(problems, []);
  },

  // Linking GitLab runs in the tab: the program sends it to GitLab, GitLab sends it back with
  // the code, the program's page confirms the link and returns to the interface, which then
  // names the account.
  async gitlab({ page, problems }) {
    await load(page);
    await page.getByRole("button", { name: "Account & GitLab" }).click();
    const detail = page.locator("#gitlab-detail");
    await detail.getByRole("link", { name: "Link GitLab" }).click();
    await page.getByText("✓ Connected to GitLab.").waitFor();
    assert.ok(page.url().startsWith(`${BASE}/oauth/callback?code=`), page.url());
    await screenshot(page, "gitlab-linked");
    await page.waitForURL(`${BASE}/`);
    await page.waitForSelector("html[data-ready='true']");
    await page.getByRole("button", { name: "Account & GitLab" }).click();
    await detail.getByText("Linked to GitLab as tester.").waitFor();
    assert.ok(await detail.getByRole("link", { name: "Link another account" }).isVisible());
    assert.deepEqual(problems, []);
  },

  // Without the GitLab application's id the interface says, in plain words, what to set.
  async gitlabUnset({ page, problems }) {
    await load(page);
    await page.getByRole("button", { name: "Account & GitLab" }).click();
    const detail = page.locator("#gitlab-detail");
    await detail.getByText("GitLab isn't set up on this computer yet.").waitFor();
    const advice = await detail.locator(".hint").textContent();
    for (const words of ["register Sorvanel as an application", "http://127.0.0.1:4272/oauth/callback", "SORVANEL_GITLAB_CLIENT_ID", "SORVANEL_GITLAB_HOST", "restart Sorvanel"]) {
      assert.ok(advice.includes(words), `the advice names ${words}: ${advice}`);
    }
    assert.equal(await detail.getByRole("link").count(), 0, "nothing to start");
    await screenshot(page, "gitlab-not-configured");
    assert.deepEqual(problems, []);
  },

  // The library folder is chosen by its path, a wrong path is said plainly, and the library
  // source can be switched off and on.
  async documents({ page, problems }) {
    await load(page);
    await page.getByRole("button", { name: "Documents", exact: true }).click();
    await page.getByText("No library folder is set.").waitFor();
    const folder = page.getByLabel("Library folder");

    await folder.fill(`${LIBRARY}/missing`);
    await folder.press("Enter");
    await page.getByText(`That folder doesn't exist (looked for ${LIBRARY}/missing).`).waitFor();
    assert.equal(await page.locator("#library-status").getAttribute("data-kind"), "error");

    // A folder in the home folder may be given from there.
    const home = path.join(path.dirname(DATA_DIR), "home");
    mkdirSync(path.join(home, "Documents", "notes"), { recursive: true });
    writeFileSync(path.join(home, "Documents", "notes", "bread.md"), "# Bread");
    for (const typed of ["~/Documents/notes", "Documents/notes"]) {
      await folder.fill(typed);
      await folder.press("Enter");
      await page.getByText(/^Using this folder: 1 document found/).waitFor();
      assert.equal(await folder.inputValue(), path.join(home, "Documents", "notes"), typed);
      await page.getByRole("button", { name: "Stop using a library folder" }).click();
      await page.getByText("No library folder is set.").waitFor();
    }
    await folder.fill("~/Documents/nowhere");
    await folder.press("Enter");
    await page.getByText(`That folder doesn't exist (looked for ${home}/Documents/nowhere).`).waitFor();

    await folder.fill(LIBRARY);
    await page.getByRole("button", { name: "Use this folder" }).click();
    await page.getByText(/^Using this folder: 2 documents found/).waitFor();
    const pack = page.locator("#packs-list li", { hasText: "Local document library" });
    await pack.getByText(`2 documents in ${LIBRARY}`).waitFor();
    const toggle = pack.getByLabel("Use for new pages");
    assert.equal(await toggle.isChecked(), true, "a chosen folder is used");
    assert.ok(await page.locator("#packs-list li", { hasText: "Local semantic search" }).getByText("Not available").isVisible());
    await screenshot(page, "documents");

    await toggle.uncheck();
    await page.waitForFunction(() => document.querySelector("#pack-local-library") && !document.querySelector("#pack-local-library").checked);
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Documents", exact: true }).click();
    await page.getByText(/^Using this folder/).waitFor();
    assert.equal(await page.locator("#pack-local-library").isChecked(), false, "the switch was kept");

    await page.getByRole("button", { name: "Stop using a library folder" }).click();
    await page.getByText("No library folder is set.").waitFor();
    assert.equal(await folder.inputValue(), "");

    // Opening the dialog reads the library setting. When that read answers after the user has
    // set a folder, it is older than the folder and must not replace it. (The handler stays until
    // its answer is out: one that expires drops interception at once.)
    await page.keyboard.press("Escape");
    let delayed = false;
    const lateAnswer = async (route) => {
      if (delayed || route.request().method() !== "GET") return route.fallback();
      delayed = true;
      const before = await route.fetch();
      await new Promise((resolve) => setTimeout(resolve, 1500));
      await route.fulfill({ response: before });
    };
    await page.route("**/api/library", lateAnswer);
    const lateRead = page.waitForResponse((response) => response.url().endsWith("/api/library") && response.request().method() === "GET");
    await page.getByRole("button", { name: "Documents", exact: true }).click();
    await folder.fill(LIBRARY);
    await page.getByRole("button", { name: "Use this folder" }).click();
    await page.getByText(/^Using this folder: 2 documents found/).waitFor();
    await (await lateRead).finished();
    await page.unroute("**/api/library", lateAnswer);
    // The page handles that answer before a request it makes afterwards comes back.
    await page.evaluate(() => fetch("/api/library", { headers: { "X-Sorvanel-Token": window.sorvanelToken || "" } }));
    assert.equal(await page.getByText(/^Using this folder: 2 documents found/).count(), 1, "a stale read replaced the folder");
    assert.equal(await folder.inputValue(), LIBRARY);
    await page.getByRole("button", { name: "Stop using a library folder" }).click();
    await page.getByText("No library folder is set.").waitFor();
    // The refused folder's 400 answer is the only failed load, and one the page expects.
    assert.deepEqual(problems.filter((problem) => !problem.includes("status of 400")), []);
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
  // A hostile page opened on its own, under either host name, runs on the content host: it
  // gets no token and no successful answer from any route, and changes nothing.
  async hostileOwnWindow({ page }) {
    await layOutHostileProject(page);
    const before = sideEffects();
    const answers = watchOwnRoutes(page.context());
    for (const address of [`${BASE}/preview/hostile/`, `${CONTENT_BASE}/preview/hostile/`]) {
      await page.goto(address);
      assert.equal(new URL(page.url()).origin, siteBase("hostile"), `${address} is shown on the project's own host`);
      const probe = await probeOf(page.mainFrame());
      assert.equal(probe.origin, siteBase("hostile"));
      assertNothingRead(probe, address);
      await closePopups(page);
    }
    assertNoSuccess(answers);
    assert.deepEqual(sideEffects(), before);
  },

  // The same page in the interface's preview frame, and framed on the interface's host by
  // another page (no redirect there: the sandbox policy gives it an opaque origin).
  async hostileInFrames({ page }) {
    await layOutHostileProject(page);
    await load(page);
    const before = sideEffects();
    const answers = watchOwnRoutes(page.context());
    await page.evaluate(() => import("/js/stage.js").then((stage) => stage.showPreview("/preview/hostile/")));
    const inShell = () => page.frames().find((frame) => frame.url().startsWith(`${siteBase("hostile")}/preview/hostile/`));
    await page.waitForFunction(() => document.getElementById("preview-frame").src.includes("/preview/hostile/"));
    while (!inShell()) await pause(50);
    assertNothingRead(await probeOf(inShell()), "the preview frame");
    assert.equal(await page.title(), "Sorvanel", "the interface is still there");
    await closePopups(page);

    const site = await listen(FOREIGN_PORT, (request, response) => {
      response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      response.end(`<!doctype html><title>Embedding</title><iframe src="${BASE}/preview/hostile/"></iframe>`);
    });
    try {
      const other = await page.context().newPage();
      await other.goto(`http://127.0.0.1:${FOREIGN_PORT}/`);
      const ownHost = (frame) => frame.url().startsWith(`${siteBase("hostile")}/preview/hostile/`);
      while (!other.frames().find(ownHost)) await pause(50);
      const framed = await probeOf(other.frames().find(ownHost));
      assert.equal(framed.origin, siteBase("hostile"), "framed on the interface's host, the page moves to its own");
      assertNothingRead(framed, "the framed page");
    } finally {
      site.close();
    }
    assertNoSuccess(answers);
    assert.deepEqual(sideEffects(), before);
  },

  // A web site on another origin can read neither a preview nor its git history.
  async foreignSite({ page }) {
    const project = await layOutHostileProject(page);
    execFileSync("git", ["init", "-q", project]);
    const site = await listen(FOREIGN_PORT, (request, response) => {
      response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      response.end(readFileSync(path.join(FIXTURES, "foreign.html")));
    });
    const answers = [];
    page.on("response", (response) => {
      if (new URL(response.url()).port === "4272") answers.push({ url: response.url(), status: response.status() });
    });
    try {
      await page.goto(`http://127.0.0.1:${FOREIGN_PORT}/`);
      const probe = await probeOf(page.mainFrame());
      assert.deepEqual(probe.read, [], "the web site read nothing of the preview");
    } finally {
      site.close();
    }
    // A redirect to the project's own host serves nothing; there the site's request is refused.
    const history = answers.filter((answer) => answer.url.includes("/.git/") && ![307, 403, 404].includes(answer.status));
    assert.deepEqual(history, [], "git history is never served");
    assert.ok(answers.length >= 20, `the site made its tries (${answers.length} answers seen)`);
  },

  // Each project's page runs in an origin of its own: a page of another project, opened on its
  // own or in the interface's frame, or a web site on another port, reads none of its files,
  // its published copy, its script's data or its stored values, and no service worker installs.
  async neighbours({ page }) {
    await page.unrouteAll();
    const victim = path.join(DATA_DIR, "projects", "victim");
    const files = {
      "index.html": '<!doctype html><title>Victim</title><script>localStorage.setItem("victim-secret", "kept-by-victim")</script>',
      "app.js": 'window.victimData = "API_KEY=victim-key";',
      ".env": "API_KEY=victim-key\n",
    };
    for (const [name, text] of Object.entries(files)) {
      for (const dir of [victim, path.join(DATA_DIR, "published", "victim")]) {
        mkdirSync(dir, { recursive: true });
        writeFileSync(path.join(dir, name), text);
      }
    }
    const neighbour = path.join(DATA_DIR, "projects", "neighbour");
    mkdirSync(neighbour, { recursive: true });
    writeFileSync(path.join(neighbour, "index.html"), readFileSync(path.join(FIXTURES, "neighbour.html")));
    writeFileSync(path.join(neighbour, "sw.js"), "self.addEventListener('fetch', () => {});");
    const workerScripts = [];
    page.context().on("response", (response) => {
      if (response.url().endsWith("/sw.js")) workerScripts.push(response.status());
    });
    const assertApart = (probe, where) => {
      assert.deepEqual(probe.read, [], `${where} read nothing of the other project`);
      assert.notEqual(probe.worker, "installed", `${where} installed no service worker`);
    };

    await page.goto(`${BASE}/preview/victim/`);
    assert.equal(new URL(page.url()).origin, siteBase("victim"));
    assert.equal(await page.evaluate(() => localStorage.getItem("victim-secret")), "kept-by-victim");

    await page.goto(`${CONTENT_BASE}/preview/neighbour/`);
    const own = await probeOf(page.mainFrame());
    assert.equal(own.origin, siteBase("neighbour"));
    assertApart(own, "the neighbour on its own");
    assert.equal(own.worker, "refused");
    assert.ok(workerScripts.length > 0 && workerScripts.every((status) => status === 403), `worker scripts: ${workerScripts}`);
    assert.deepEqual(await page.evaluate(() => navigator.serviceWorker.getRegistrations().then((found) => found.length)), 0);

    await load(page);
    await page.evaluate(() => import("/js/stage.js").then((stage) => stage.showPreview("/preview/neighbour/")));
    const inShell = () => page.frames().find((frame) => frame.url().startsWith(`${siteBase("neighbour")}/preview/neighbour/`));
    while (!inShell()) await pause(50);
    assertApart(await probeOf(inShell()), "the neighbour in the interface's frame");

    const site = await listen(FOREIGN_PORT, (request, response) => {
      if (request.url !== "/") {
        response.writeHead(404);
        return response.end();
      }
      response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      response.end(readFileSync(path.join(FIXTURES, "neighbour.html")));
    });
    try {
      await page.goto(`http://127.0.0.1:${FOREIGN_PORT}/`, { waitUntil: "domcontentloaded" });
      assertApart(await probeOf(page.mainFrame()), "a web site on another port");
    } finally {
      site.close();
    }
  },

  // A project's page, as a preview on its own host and published on its own, knows where the
  // data folder is and reaches for a sibling project by every path that could name it (absolute,
  // double-slash, percent-encoded, a link to ../y in its own folder): it reads none of the
  // sibling's files, runs none of its scripts, and installs no service worker by any path.
  async sitesApart({ page }) {
    await page.unrouteAll();
    const probePage = readFileSync(path.join(FIXTURES, "apart.html"), "utf8").replaceAll("__DATA_DIR__", DATA_DIR);
    for (const folder of ["projects", "published"]) {
      const x = path.join(DATA_DIR, folder, "x");
      const y = path.join(DATA_DIR, folder, "y");
      mkdirSync(x, { recursive: true });
      mkdirSync(y, { recursive: true });
      writeFileSync(path.join(x, "index.html"), probePage);
      writeFileSync(path.join(x, "own.txt"), "own-of-x");
      writeFileSync(path.join(y, "notes.txt"), "secret-of-y");
      writeFileSync(path.join(y, "app.js"), 'window.yData = "secret-of-y";');
      for (const dir of [x, y]) writeFileSync(path.join(dir, "sw.js"), "self.addEventListener('fetch', () => {});");
      rmSync(path.join(x, "other"), { force: true });
      symlinkSync("../y", path.join(x, "other"));
    }
    const workerScripts = [];
    page.context().on("response", (response) => {
      if (response.request().headers()["service-worker"] === "script" || response.url().endsWith("sw.js")) {
        workerScripts.push([response.url(), response.status()]);
      }
    });

    // The sibling's file is there to be read, on the sibling's own host.
    await page.goto(`${siteBase("y")}/preview/y/notes.txt`);
    assert.equal(await page.evaluate(() => document.body.innerText.trim()), "secret-of-y");

    for (const [address, origin] of [[`${BASE}/preview/x/`, siteBase("x")], [`${BASE}/p/x/`, siteBase("p--x")]]) {
      await page.goto(address);
      const probe = await probeOf(page.mainFrame());
      assert.equal(probe.origin, origin, `${address} runs on its own host`);
      assert.equal(probe.ownFile, "own-of-x", `${origin} reads its own files`);
      assert.ok(probe.tried >= 80, `${origin} made its tries (${probe.tried})`);
      assert.deepEqual(probe.read, [], `${origin} read nothing of the sibling project`);
      const installed = Object.entries(probe.workers).filter(([, outcome]) => outcome !== "refused");
      assert.deepEqual(installed, [], `${origin} installed no service worker`);
      assert.equal(probe.registrations, 0, `${origin} has no service worker`);
    }
    const served = workerScripts.filter(([, status]) => status === 200);
    assert.deepEqual(served, [], "no service worker script was served");
    assert.ok(workerScripts.length >= 10, `the worker scripts were asked for (${workerScripts.length})`);
  },

  // A generated page opened on its own keeps what pages expect: local storage, relative links
  // and forms.
  async ownWindow({ page }) {
    cpSync(path.join(FIXTURES, "friendly"), path.join(DATA_DIR, "projects", "friendly"), { recursive: true });
    await page.goto(`${BASE}/preview/friendly/`);
    assert.equal(page.url(), `${siteBase("friendly")}/preview/friendly/`);
    await page.getByRole("heading", { name: "Visits: 1" }).waitFor();
    await page.reload();
    await page.getByRole("heading", { name: "Visits: 2" }).waitFor();
    await page.getByRole("link", { name: "About us" }).click();
    await page.getByRole("heading", { name: "About the bakery" }).waitFor();
    assert.equal(page.url(), `${siteBase("friendly")}/preview/friendly/about.html`);
    await page.goBack();
    await page.getByLabel("Name").fill("Ann");
    await page.getByRole("button", { name: "Send" }).click();
    await page.getByRole("heading", { name: "Thank you" }).waitFor();
    assert.equal(await page.locator("#name").textContent(), "Ann");
  },

  // Leaving the interface (quitting, closing its window, a reload) asks first while a page is
  // built or the agent answers, and not once the work has ended. The window asks the page as
  // the browser does: it dispatches beforeunload and looks whether a handler objected.
  async leaveDuringWork({ page, problems }) {
    const objects = () => page.evaluate(() => !window.dispatchEvent(new Event("beforeunload", { cancelable: true })));
    await load(page);
    assert.equal(await objects(), false, "nothing runs: leaving is fine");
    armGate("make");
    await ask(page, "A page for my bakery with opening hours");
    await page.waitForSelector("#make-log .entry.reply[aria-busy='true']");
    assert.equal(await objects(), true, "a build runs");
    releaseGate("make");
    await page.waitForSelector("#make-log .entry.reply .result");
    assert.equal(await objects(), false, "the build has ended");

    await page.getByRole("tab", { name: "Chat with the agent" }).click();
    armGate("chat");
    await askAgent(page, "Make a page for my bakery");
    await page.waitForSelector("#chat-log .entry.reply[aria-busy='true']");
    assert.equal(await objects(), true, "the agent answers");
    releaseGate("chat");
    await page.waitForSelector("#chat-log .entry.reply .result");
    assert.equal(await objects(), false, "the agent's turn has ended");
    assert.deepEqual(problems, []);
  },
};

async function main() {
  const name = process.argv[2];
  const scenario = scenarios[name];
  if (!scenario) throw new Error(`unknown scenario ${name}; known: ${Object.keys(scenarios).join(", ")}`);
  const fake = await startFake();
  const fakeEngineServer = await listen(ENGINE_PORT, fakeEngine);
  const browser = await openBrowser();
  try {
    // A program without a page builder sends /api/make to the stand-in; the page still sees its
    // own address. The chat always goes through the program's relay to the fake engine.
    if (!(await programStreams("/api/make", "{}"))) {
      console.log("stand-in for /api/make");
      await browser.page.route("**/api/make", (intercepted) => intercepted.continue({ url: `http://127.0.0.1:${FAKE_PORT}/api/make` }));
    }
    await scenario(browser);
    console.log(`scenario ${name}: passed`);
  } finally {
    await browser.close();
    fake.close();
    fakeEngineServer.close();
    for (const stream of engine.streams.keys()) stream.destroy();
  }
}

main().catch((error) => {
  console.error(error && error.stack ? error.stack : error);
  process.exit(1);
});
