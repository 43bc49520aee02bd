// "Chat with the agent": a conversation with the local coding agent about the current
// project. The agent's reply, its thinking, the files it changes and the tools it runs are
// shown as they stream in; when it finishes, the preview shows the result.

import { getJson, sentence } from "./api.js";
import { $, el, notify, scrollToEnd, submitOnEnter } from "./dom.js";
import { postStream } from "./event-stream.js";
import { markdownNodes } from "./markdown.js";
import { startClock } from "./progress-clock.js";
import { currentProject, setProject } from "./project.js";
import { showPreview } from "./stage.js";

const TOOL_STATES = { pending: "waiting", running: "working", completed: "done", error: "didn't work" };
const sessions = new Map(); // project name -> the agent's conversation id
let busy = false;

function startEntry(text) {
  const log = $("chat-log");
  log.append(el("li", { class: "entry user" }, el("p", {}, text)));
  const thinking = el("details", { class: "thinking", hidden: true }, el("summary", {}, "How the agent is thinking"), el("p"));
  const reply = el("div", { class: "say markdown" });
  const activity = el("ul", { class: "activity", "aria-label": "What the agent is doing" });
  const working = el("p", { class: "working" });
  const entry = el("li", { class: "entry reply", "aria-busy": "true" }, thinking, reply, activity, working);
  log.append(entry);
  scrollToEnd(log);
  const clock = startClock(working, "The agent is starting…");
  return { log, entry, thinking, reply, said: "", activity, working, clock, tools: new Map(), patched: [], session: null, closed: false };
}

function finish(view, text, kind) {
  view.closed = true;
  view.clock.stop();
  view.working.remove();
  view.entry.removeAttribute("aria-busy");
  view.entry.append(el("p", { class: `result ${kind}`, role: kind === "error" ? "alert" : null }, text));
  scrollToEnd(view.log);
}

function showTool(view, event) {
  const label = `${event.name || "Working"}${TOOL_STATES[event.state] ? ` — ${TOOL_STATES[event.state]}` : ""}`;
  let item = view.tools.get(event.callId);
  if (!item) {
    item = el("li", { class: "tool" });
    view.tools.set(event.callId, item);
    view.activity.append(item);
  }
  item.textContent = label;
  item.dataset.state = event.state || "";
}

function handleEvent(view, event) {
  view.clock.heard();
  switch (event.type) {
    case "session":
      view.session = event.id;
      view.clock.setLabel("The agent is working…");
      break;
    case "text":
      view.said += event.delta || "";
      view.reply.replaceChildren(...markdownNodes(view.said));
      break;
    case "reasoning":
      view.thinking.hidden = false;
      view.thinking.querySelector("p").textContent += event.delta || "";
      break;
    case "patch":
      if (Array.isArray(event.files) && event.files.length) {
        view.patched.push(...event.files.map(String));
        const names = event.files.map((file) => String(file).split(/[\\/]/).pop());
        view.activity.append(el("li", { class: "patch" }, `Changed ${names.join(", ")}`));
      }
      break;
    case "tool":
      showTool(view, event);
      break;
    case "error":
      finish(view, sentence(event.message || "The agent hit an error"), "error");
      break;
    case "idle":
      if (view.session) sessions.set(event.project, view.session);
      setProject(event.project, { preview: event.preview });
      finishTurn(view, event);
      document.dispatchEvent(new Event("sorvanel:projects-changed"));
      showUsage();
      break;
    default:
      break;
  }
  scrollToEnd(view.log);
}

// The closing line says what the preview shows: the start page, the list of the project's
// pages when it has no start page, or nothing yet.
export function closingLine(preview, pages) {
  if (!String(preview || "").startsWith("/preview/") || pages.includes("index.html")) return "The agent is done. The result is on the right.";
  if (pages.length) return "The agent is done. This project has no start page (index.html), so its pages are listed on the right.";
  return "The agent is done. It made no page to show yet.";
}

// Ends the turn; the pages the agent wrote can be opened in the preview from the reply.
function finishTurn(view, event) {
  const pages = Array.isArray(event.pages) ? event.pages.filter((page) => typeof page === "string") : [];
  finish(view, closingLine(event.preview, pages), "done");
  const written = pages.filter((page) => view.patched.some((file) => file.endsWith(`/${event.project}/${page}`)));
  if (!written.length || !String(event.preview || "").startsWith("/preview/")) return;
  const base = `/preview/${encodeURIComponent(event.project)}/`;
  view.entry.append(
    el("p", { class: "hint" }, "Pages the agent wrote:"),
    el(
      "ul",
      { class: "pages", "aria-label": "Pages the agent wrote" },
      ...written.map((page) =>
        el("li", {}, el("button", { type: "button", class: "button secondary", onclick: () => showPreview(base + encodeURIComponent(page)) }, `Open ${page}`)),
      ),
    ),
  );
  scrollToEnd(view.log);
}

async function send(text) {
  const project = currentProject();
  const view = startEntry(text);
  const result = await postStream(
    "/api/chat",
    { text, sessionId: (project && sessions.get(project.name)) || null, project: project ? project.name : null },
    (event) => handleEvent(view, event),
  );
  if (!result.ok && !view.closed) {
    finish(view, result.unavailable ? "Chatting with the agent isn't available in this version yet." : result.message, "error");
  } else if (!view.closed) {
    finish(view, "The agent stopped before it finished. Please try again.", "error");
  }
}

async function showUsage() {
  const result = await getJson("/api/session-stats");
  const box = $("chat-usage");
  if (!result.ok || typeof result.data.tokens !== "number") {
    box.textContent = "";
    return;
  }
  const tokens = result.data.tokens.toLocaleString();
  const cost = Number(result.data.costEur || 0).toLocaleString(undefined, { style: "currency", currency: "EUR" });
  box.textContent = `Agent use so far: ${tokens} tokens, ${cost}`;
}

export function initChat() {
  const textarea = $("chat-text");
  submitOnEnter(textarea);
  $("chat-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    if (busy) return;
    const text = textarea.value.trim();
    if (!text) {
      notify("Write a message for the agent first.");
      textarea.focus();
      return;
    }
    busy = true;
    $("chat-submit").disabled = true;
    textarea.value = "";
    try {
      await send(text);
    } finally {
      busy = false;
      $("chat-submit").disabled = false;
      textarea.focus();
    }
  });
}
