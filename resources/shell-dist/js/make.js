// "Make a page": the user describes a page, the builder streams its progress, and the page
// appears in the preview. A later request revises the current project.

import { sentence } from "./api.js";
import { $, el, notify, openDialog, scrollToEnd, submitOnEnter } from "./dom.js";
import { postStream } from "./event-stream.js";
import { startClock } from "./progress-clock.js";
import { currentProject, onProjectChange, setProject } from "./project.js";
import { confirmNewPage } from "./replace-check.js";
import { sentenceBeforePage } from "./say-text.js";

export const MODELS = [
  ["mistral-small-3.2-24b-instruct-2506", "Mistral Small — quick (recommended)"],
  ["devstral-2-123b-instruct-2512", "Devstral 2"],
  ["mistral-medium-3.5-128b", "Mistral Medium"],
  ["glm-5.2", "GLM 5.2"],
  ["qwen3.5-397b-a17b", "Qwen 3.5"],
  ["kimi-k2.6", "Kimi K2.6"],
  ["kimi-k2.7-code", "Kimi K2.7 Code"],
  ["deepseek-v4-pro", "DeepSeek V4 Pro"],
];

const STEPS = {
  writing: "Writing the page",
  layout: "Laying out the sections",
  photos: "Placing the images",
  form: "Adding the form",
  final: "Finishing touches",
};

const NEW_EXAMPLE = "For example: a page for my bakery with opening hours, a few of our breads and a way to order a cake";
const REVISE_EXAMPLE = "For example: make the heading larger and add our address at the bottom";
const MAX_DOCUMENT_BYTES = 25 * 1024 * 1024;
let attachments = []; // { name, data } with data in Base64
let busy = false;

function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ""));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

function renderAttachments() {
  const box = $("attachments");
  box.replaceChildren(
    ...attachments.map((doc, index) =>
      el(
        "span",
        { class: "chip" },
        doc.name,
        el("button", {
          type: "button",
          class: "chip-remove",
          "aria-label": `Remove ${doc.name}`,
          onclick: () => {
            attachments.splice(index, 1);
            renderAttachments();
          },
        }, "×"),
      ),
    ),
  );
  if (attachments.length && currentProject()) {
    box.append(el("p", { class: "hint" }, "Documents are used when you start a new page."));
  }
}

async function addFiles(files) {
  for (const file of files) {
    if (file.size > MAX_DOCUMENT_BYTES) {
      notify(`${file.name} is too large to attach (the limit is 25 MB).`, "error");
      continue;
    }
    try {
      attachments.push({ name: file.name, data: await readAsBase64(file) });
    } catch {
      notify(`${file.name} couldn't be read.`, "error");
    }
  }
  renderAttachments();
}

// One exchange in the log: what the user asked, then the builder's reply as it grows.
function startEntry(text) {
  const log = $("make-log");
  log.append(el("li", { class: "entry user" }, el("p", {}, text)));
  const say = el("p", { class: "say" });
  const steps = el("ol", { class: "steps", "aria-label": "Progress" });
  const working = el("p", { class: "working" });
  const reply = el("li", { class: "entry reply", "aria-busy": "true" }, say, steps, working);
  log.append(reply);
  scrollToEnd(log);
  return { log, reply, say, said: "", steps, working, clock: startClock(working, "Thinking about your page…") };
}

// Ends the exchange with its outcome. A failed request can be sent again as it was.
function finish(entry, text, kind, retry = null) {
  entry.clock.stop();
  entry.working.remove();
  entry.reply.removeAttribute("aria-busy");
  for (const step of entry.steps.children) step.classList.remove("current");
  const result = el("p", { class: `result ${kind}`, role: kind === "error" ? "alert" : null }, text);
  entry.reply.append(result);
  if (kind === "error" && /sign in/i.test(text)) {
    entry.reply.append(
      el("button", { type: "button", class: "button secondary", onclick: () => openDialog("settings-dialog") }, "Sign in"),
    );
  }
  if (kind !== "done" && retry) entry.reply.append(el("button", { type: "button", class: "button secondary", onclick: retry }, "Try again"));
  scrollToEnd(entry.log);
}

function handleEvent(entry, event, outcome) {
  entry.clock.heard();
  if (event.t === "say" && typeof event.v === "string") {
    // The sentence ends with the line break before the page; it is not shown.
    entry.said += event.v;
    entry.say.textContent = entry.said.trim();
  } else if (event.t === "step" && STEPS[event.v]) {
    if (!entry.steps.children.length) {
      entry.said = sentenceBeforePage(entry.said);
      entry.say.textContent = entry.said.trim();
    }
    for (const step of entry.steps.children) step.classList.remove("current");
    entry.steps.append(el("li", { class: "step current", "data-step": event.v }, STEPS[event.v]));
    entry.clock.setLabel("Building…");
  } else if (event.t === "error") {
    outcome.closed = true;
    finish(entry, sentence(event.v || "The build failed"), "error", outcome.retry);
  } else if (event.t === "done") {
    outcome.closed = true;
    outcome.built = true;
    setProject(event.project, { dir: event.dir, preview: event.preview });
    finish(entry, event.text || "Done.", "done");
    document.dispatchEvent(new Event("sorvanel:projects-changed"));
  }
  scrollToEnd(entry.log);
}

// Sends the request; answers whether the page was built. `keepBoth` builds a new page whose
// name is taken under a free name beside that project. Stop closes the stream, and the
// program then ends the build without writing anything.
async function build(text, retry, { keepBoth = false } = {}) {
  const project = currentProject();
  const body = {
    text,
    project: project ? project.name : null,
    model: $("model-select").value,
    docs: project ? [] : attachments.map(({ name, data }) => ({ name, data })),
  };
  if (keepBoth) body.keepBoth = true;
  const entry = startEntry(text);
  const outcome = { closed: false, built: false, retry };
  const stopping = new AbortController();
  const stop = $("make-stop");
  stop.onclick = () => stopping.abort();
  const result = await postStream("/api/make", body, (event) => handleEvent(entry, event, outcome), stopping.signal);
  stop.onclick = null;
  if (result.stopped && !outcome.closed) {
    finish(entry, project ? "Stopped. The page was not changed." : "Stopped. No page was made.", "stopped", retry);
  } else if (!result.ok && !outcome.closed) {
    finish(entry, result.unavailable ? "Building pages isn't available in this version yet." : result.message, "error", result.unavailable ? null : retry);
  } else if (!outcome.closed) {
    finish(entry, "The build stopped before it finished. Please try again.", "error", retry);
  } else if (!project && outcome.built) {
    attachments = [];
    renderAttachments();
  }
  return outcome.built;
}

function setBusy(value) {
  busy = value;
  const button = $("make-submit");
  button.disabled = value;
  button.textContent = value ? "Building…" : currentProject() ? "Update page" : "Build it";
  $("make-stop").hidden = !value;
}

export function initMake() {
  const select = $("model-select");
  select.replaceChildren(...MODELS.map(([id, label]) => el("option", { value: id }, label)));

  const textarea = $("composer-text");
  submitOnEnter(textarea);
  $("docs-input").addEventListener("change", async (event) => {
    await addFiles([...event.target.files]);
    event.target.value = "";
  });

  // A request that failed goes back into the request box (unless something new was typed
  // there meanwhile), and its "Try again" sends it through the form once more.
  const sendAgain = (text) => () => {
    if (busy) return;
    textarea.value = text;
    textarea.form.requestSubmit();
  };
  $("make-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    if (busy) return;
    const text = textarea.value.trim();
    if (!text) {
      notify("Describe what you'd like first.");
      textarea.focus();
      return;
    }
    busy = true;
    try {
      // A new page whose name is taken: the user chooses first.
      const choice = currentProject() ? "send" : await confirmNewPage(text);
      if (choice !== "send" && choice !== "keep") return;
      setBusy(true);
      textarea.value = "";
      const built = await build(text, sendAgain(text), { keepBoth: choice === "keep" });
      if (!built && !textarea.value.trim()) textarea.value = text;
    } finally {
      setBusy(false);
      textarea.focus();
    }
  });

  onProjectChange((project) => {
    $("make-label").textContent = project ? `What should change on ${project.name}?` : "Describe the page you'd like";
    textarea.placeholder = project ? REVISE_EXAMPLE : NEW_EXAMPLE;
    if (!busy) setBusy(false);
    renderAttachments();
  });
}
