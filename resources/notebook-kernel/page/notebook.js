// The notebook page: cells of Python that the kernel on this computer runs one after the other
// in one namespace. Every API call carries the kernel's token, which the program puts in the
// address's fragment when it opens the notebook window; without it the kernel runs nothing.
"use strict";

// The token leaves the address bar at once; the tab's session storage keeps it for a reload.
function takeToken() {
  const given = decodeURIComponent(location.hash.slice(1));
  if (given) {
    sessionStorage.setItem("notebook-token", given);
    history.replaceState(null, "", location.pathname + location.search);
  }
  return sessionStorage.getItem("notebook-token") || "";
}

const TOKEN = takeToken();
const $ = (id) => document.getElementById(id);

const state = {
  cells: [], // { id, kind, source, outputs, count, metadata, attachments, runState, removed, element parts }
  metadata: {}, // the opened notebook's own metadata, written back when saved
  name: "", // the file the notebook was last opened from or saved to
  dirty: false,
  queue: [], // { cell, group } waiting to run
  draining: false,
  running: null, // the cell whose code runs now
};

// ---- The kernel's API ------------------------------------------------------------------------

class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

const NO_KERNEL = "The notebook kernel does not answer. Restart Sorvanel to start it again.";

// The kernel's answer to a request, once it has said that the request succeeded.
async function request(path, body) {
  const options = { headers: { "X-Notebook-Token": TOKEN }, cache: "no-store" };
  if (body !== undefined) {
    options.method = "POST";
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, options);
  } catch {
    throw new ApiError(0, NO_KERNEL);
  }
  if (!response.ok) {
    const answer = await response.json().catch(() => ({}));
    throw new ApiError(response.status, answer.error || `The kernel answered ${response.status}.`);
  }
  return response;
}

async function api(path, body) {
  const response = await request(path, body);
  return response.json().catch(() => ({}));
}

// Runs code in the kernel, which answers with a line of JSON for each output as it comes
// (given to `onOutput`) and a last line with the count and the outputs as kept.
async function runCode(code, onOutput) {
  const response = await request("/api/run", { code });
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let pending = "";
  let last = null;
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch {
      throw new ApiError(0, NO_KERNEL);
    }
    if (chunk.done) break;
    pending += chunk.value;
    let end;
    while ((end = pending.indexOf("\n")) >= 0) {
      const line = pending.slice(0, end);
      pending = pending.slice(end + 1);
      if (!line.trim()) continue;
      const message = JSON.parse(line);
      if (message.output) onOutput(message.output);
      else last = message;
    }
  }
  if (!last) throw new ApiError(0, NO_KERNEL);
  return last;
}

function say(text, kind) {
  const line = $("kernel-state");
  line.textContent = text;
  if (kind) line.dataset.kind = kind;
  else delete line.dataset.kind;
}

// ---- Outputs ---------------------------------------------------------------------------------

const ANSI = /\x1b\[[0-9;]*[A-Za-z]/g;
const multiline = (value) => (Array.isArray(value) ? value.join("") : String(value ?? ""));

function pre(text) {
  const element = document.createElement("pre");
  element.textContent = text.replace(ANSI, "");
  return element;
}

// HTML that a cell produced (pandas tables, for one) and the markdown of text cells are rebuilt
// from a short list of harmless elements and attributes, so no script or outside resource of a
// notebook ever reaches the page, which holds the kernel's token.
const KEPT_ELEMENTS = new Set([
  "TABLE", "THEAD", "TBODY", "TFOOT", "TR", "TH", "TD", "CAPTION", "COLGROUP", "COL", "DIV", "SPAN", "P",
  "BR", "HR", "B", "I", "EM", "STRONG", "CODE", "PRE", "UL", "OL", "LI", "SUB", "SUP", "SMALL",
  "H1", "H2", "H3", "H4", "H5", "H6", "A", "IMG", "BLOCKQUOTE", "DEL", "S",
]);
const DROPPED_ELEMENTS = new Set([
  "SCRIPT", "STYLE", "TEMPLATE", "IFRAME", "FRAME", "OBJECT", "EMBED", "SVG", "MATH", "NOSCRIPT", "TITLE",
  "HEAD", "LINK", "META", "BASE", "FORM", "INPUT", "BUTTON", "SELECT", "TEXTAREA", "AUDIO", "VIDEO",
]);
const KEPT_ATTRIBUTES = new Set(["colspan", "rowspan", "class", "alt", "title", "width", "height"]);

// Links lead to web pages or mail only, never to a script ("javascript:") or data; a link
// within the page stays.
function safeLink(address) {
  if (address.startsWith("#")) return address;
  try {
    const url = new URL(address);
    return ["http:", "https:", "mailto:"].includes(url.protocol) ? url.href : null;
  } catch {
    return null;
  }
}

// Images come from the notebook itself (a data address of an image type, or an attachment of
// its cell), never from a server: a notebook from elsewhere cannot make the page fetch.
const SAFE_IMAGE = /^data:image\/(png|jpeg|gif|webp|svg\+xml);base64,[A-Za-z0-9+/]*={0,2}$/;

function safeImage(address, attachments) {
  if (address.startsWith("attachment:")) {
    let name = address.slice("attachment:".length);
    try {
      name = decodeURIComponent(name);
    } catch {
      // a name with a stray "%" is taken as it is written
    }
    return attachmentImage(attachments, name);
  }
  const compact = address.replace(/\s+/g, "");
  return SAFE_IMAGE.test(compact) ? compact : null;
}

function rebuild(source, target, attachments) {
  for (const node of source.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) {
      target.append(document.createTextNode(node.textContent));
    } else if (node.nodeType === Node.ELEMENT_NODE) {
      const tag = node.tagName.toUpperCase();
      if (DROPPED_ELEMENTS.has(tag)) continue;
      if (!KEPT_ELEMENTS.has(tag)) {
        rebuild(node, target, attachments);
        continue;
      }
      const copy = document.createElement(tag);
      for (const attribute of node.attributes) {
        if (KEPT_ATTRIBUTES.has(attribute.name)) copy.setAttribute(attribute.name, attribute.value);
      }
      if (tag === "A") {
        const href = safeLink(node.getAttribute("href") || "");
        if (href) {
          copy.setAttribute("href", href);
          // Opened beside the notebook (in the browser), never in place of it.
          if (!href.startsWith("#")) {
            copy.setAttribute("target", "_blank");
            copy.setAttribute("rel", "noopener noreferrer");
          }
        }
      } else if (tag === "IMG") {
        const src = safeImage(node.getAttribute("src") || "", attachments);
        if (!src) continue;
        copy.setAttribute("src", src);
      }
      rebuild(node, copy, attachments);
      target.append(copy);
    }
  }
}

// `attachments`: the images of a text cell, which its markdown names "attachment:<name>".
function safeHtml(html, attachments = {}) {
  // Parsed into a template, whose content is inert: nothing in it loads or runs.
  const parsed = document.createElement("template");
  parsed.innerHTML = html;
  const holder = document.createElement("div");
  rebuild(parsed.content, holder, attachments);
  return holder;
}

// SVG is shown only as an image, whose scripts never run, never put into the page itself.
const IMAGE_TYPES = ["image/png", "image/jpeg", "image/gif", "image/svg+xml"];

function base64Text(text) {
  let binary = "";
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

// The data address of an image of a mime bundle, or null.
function imageAddress(mime, data) {
  const base64 = mime === "image/svg+xml" ? base64Text(multiline(data)) : multiline(data).replace(/\s+/g, "");
  const address = `data:${mime};base64,${base64}`;
  return SAFE_IMAGE.test(address) ? address : null;
}

function attachmentImage(attachments, name) {
  const bundle = attachments && Object.hasOwn(attachments, name) ? attachments[name] : null;
  for (const mime of IMAGE_TYPES) {
    if (bundle && bundle[mime]) return imageAddress(mime, bundle[mime]);
  }
  return null;
}

function image(mime, data) {
  const address = imageAddress(mime, data);
  if (!address) return null;
  const element = document.createElement("img");
  element.src = address;
  element.alt = "Figure";
  return element;
}

function renderData(data) {
  for (const mime of IMAGE_TYPES) {
    if (data[mime]) {
      const element = image(mime, data[mime]);
      if (element) return element;
    }
  }
  if (data["text/markdown"]) return markdownView(multiline(data["text/markdown"]));
  if (data["text/html"]) return safeHtml(multiline(data["text/html"]));
  return pre(multiline(data["text/plain"] ?? ""));
}

function markdownView(source, attachments) {
  const view = safeHtml(markdownHtml(source), attachments);
  view.className = "markdown";
  return view;
}

function renderOutput(output) {
  const box = document.createElement("div");
  box.className = "output";
  switch (output.output_type) {
    case "stream":
      box.classList.add(output.name === "stderr" ? "stderr" : "stdout");
      box.append(pre(multiline(output.text)));
      break;
    case "error":
      box.classList.add("error");
      box.append(pre((output.traceback || []).join("\n") || `${output.ename}: ${output.evalue}`));
      break;
    case "execute_result":
    case "display_data":
      box.classList.add(output.output_type === "execute_result" ? "result" : "display");
      box.append(renderData(output.data || {}));
      break;
    default:
      return null;
  }
  return box;
}

// ---- Cells -----------------------------------------------------------------------------------

let nextId = 1;

function makeCell({ kind = "code", source = "", outputs = [], count = null, metadata = {}, attachments, id } = {}) {
  const cell = { id: id || `c${Date.now().toString(36)}${nextId++}`, kind, source, outputs, count, metadata, attachments };
  cell.runState = "idle";
  buildCellElement(cell);
  return cell;
}

function button(text, label, action) {
  const element = document.createElement("button");
  element.type = "button";
  element.className = "button secondary small";
  element.textContent = text;
  if (label) element.setAttribute("aria-label", label);
  element.addEventListener("click", action);
  return element;
}

function buildCellElement(cell) {
  const item = document.createElement("li");
  item.className = "cell";
  item.dataset.kind = cell.kind;

  const prompt = document.createElement("div");
  prompt.className = "prompt";
  prompt.setAttribute("aria-hidden", "true");

  const body = document.createElement("div");
  body.className = "cell-body";

  const bar = document.createElement("div");
  bar.className = "cell-bar";
  let edit = null;
  if (cell.kind !== "code") {
    const kind = document.createElement("span");
    kind.className = "cell-kind";
    kind.textContent = cell.kind === "markdown" ? "Text" : "Raw";
    bar.append(kind);
    if (cell.kind === "markdown") {
      edit = button("Edit", "Edit text", () => setEditing(cell, !cell.editing));
      bar.append(edit);
    }
  } else {
    bar.append(button("Run", null, () => schedule([cell])));
  }
  const spacer = document.createElement("span");
  spacer.className = "spacer";
  bar.append(
    spacer,
    button("↑", "Move cell up", () => moveCell(cell, -1)),
    button("↓", "Move cell down", () => moveCell(cell, 1)),
    button("Delete", "Delete cell", () => deleteCell(cell)),
  );

  const source = document.createElement("textarea");
  source.className = "source";
  source.spellcheck = false;
  source.value = cell.source;
  source.rows = 1;
  source.addEventListener("input", () => {
    cell.source = source.value;
    markDirty();
    fitHeight(source);
  });
  // A text cell's markdown, shown as it reads unless it is being edited; a double click edits.
  const rendered = document.createElement("div");
  rendered.className = "rendered";
  rendered.addEventListener("dblclick", () => setEditing(cell, true));
  let escaped = false; // Esc, then Tab, moves the focus on instead of indenting
  source.addEventListener("keydown", (event) => {
    const tabLeaves = escaped;
    escaped = event.key === "Escape";
    if (event.isComposing || event.ctrlKey || event.altKey || event.metaKey) return;
    if (event.key === "Enter" && event.shiftKey) {
      event.preventDefault();
      if (cell.kind === "code") schedule([cell]);
      if (cell.kind === "markdown") setEditing(cell, false);
      focusNext(cell);
    } else if (event.key === "Enter" && cell.kind === "code") {
      event.preventDefault();
      newLine(source);
    } else if (event.key === "Tab" && !tabLeaves) {
      event.preventDefault();
      if (event.shiftKey) unindent(source);
      else indent(source);
    }
  });

  const runState = document.createElement("p");
  runState.className = "run-state";
  runState.hidden = true;
  const interrupt = button("Interrupt", null, interruptKernel);
  const runText = document.createElement("span");
  runState.append(runText, interrupt);

  const outputs = document.createElement("div");
  outputs.className = "outputs";
  outputs.setAttribute("aria-live", "polite");

  body.append(bar, source, rendered, runState, outputs);
  item.append(prompt, body);
  cell.parts = { item, prompt, source, rendered, edit, runState, runText, interrupt, outputs };
  renderCell(cell);
}

function setEditing(cell, editing) {
  cell.editing = editing;
  renderCell(cell);
  if (editing) {
    fitHeight(cell.parts.source);
    cell.parts.source.focus();
  }
}

// ---- Editing Python: indentation ------------------------------------------------------------

const INDENT = "    ";

// Replaces part of the text as typing would, so the browser's undo takes it back; then selects
// from `from` to `to`.
function replaceText(textarea, start, end, text, from, to) {
  textarea.setSelectionRange(start, end);
  if (!document.execCommand("insertText", false, text)) {
    textarea.setRangeText(text, start, end, "end");
    textarea.dispatchEvent(new Event("input", { bubbles: true }));
  }
  textarea.setSelectionRange(from, to);
}

// The whole lines the selection touches; a selection that ends at the start of a line leaves
// that line out.
function selectedLines(textarea) {
  const { value, selectionStart, selectionEnd } = textarea;
  const start = value.lastIndexOf("\n", selectionStart - 1) + 1;
  const last = selectionEnd > selectionStart && value[selectionEnd - 1] === "\n" ? selectionEnd - 1 : selectionEnd;
  const lineEnd = value.indexOf("\n", last);
  const end = lineEnd < 0 ? value.length : lineEnd;
  return { start, end, lines: value.slice(start, end).split("\n") };
}

// Changes each selected line with `change` and keeps the selection on the same text.
function changeLines(textarea, change) {
  const { selectionStart, selectionEnd } = textarea;
  const { start, end, lines } = selectedLines(textarea);
  const changed = lines.map(change);
  const text = changed.join("\n");
  const firstShift = changed[0].length - lines[0].length;
  const from = Math.max(start, selectionStart + firstShift);
  const to = selectionStart === selectionEnd ? from : Math.max(from, selectionEnd + text.length - (end - start));
  replaceText(textarea, start, end, text, from, to);
}

// Tab: spaces to the next indentation stop at the caret, or one level more for every selected line.
function indent(textarea) {
  const { value, selectionStart, selectionEnd } = textarea;
  if (selectionStart === selectionEnd) {
    const column = selectionStart - (value.lastIndexOf("\n", selectionStart - 1) + 1);
    const spaces = INDENT.slice(column % INDENT.length);
    replaceText(textarea, selectionStart, selectionEnd, spaces, selectionStart + spaces.length, selectionStart + spaces.length);
  } else {
    changeLines(textarea, (line) => (line ? INDENT + line : line));
  }
}

// Shift+Tab: one level less for the caret's line or every selected line.
function unindent(textarea) {
  changeLines(textarea, (line) => (line.startsWith("\t") ? line.slice(1) : line.replace(/^ {1,4}/, "")));
}

// Enter: the new line starts with the indentation of the one before, one level more after a ":".
function newLine(textarea) {
  const { value, selectionStart, selectionEnd } = textarea;
  const before = value.slice(value.lastIndexOf("\n", selectionStart - 1) + 1, selectionStart);
  let indentation = before.match(/^[ \t]*/)[0];
  if (before.trimEnd().endsWith(":")) indentation += INDENT;
  const caret = selectionStart + 1 + indentation.length;
  replaceText(textarea, selectionStart, selectionEnd, `\n${indentation}`, caret, caret);
}

function fitHeight(textarea) {
  textarea.style.height = "auto";
  textarea.style.height = `${textarea.scrollHeight + 2}px`;
}

function renderCell(cell) {
  const { item, prompt, source, rendered, edit, runState, runText, interrupt, outputs } = cell.parts;
  item.dataset.state = cell.runState;
  // An empty text cell is edited: shown as it reads it would not be there at all.
  const reads = cell.kind === "markdown" && !cell.editing && cell.source.trim() !== "";
  source.hidden = reads;
  rendered.hidden = !reads;
  if (reads && rendered.dataset.shown !== cell.source) {
    rendered.replaceChildren(markdownView(cell.source, cell.attachments));
    rendered.dataset.shown = cell.source;
  }
  if (edit) edit.textContent = reads ? "Edit" : "Done";
  const position = state.cells.indexOf(cell) + 1;
  source.setAttribute("aria-label", `Cell ${position} ${cell.kind === "code" ? "code" : "text"}`);
  if (cell.kind === "code") {
    prompt.textContent = cell.runState === "running" || cell.runState === "waiting" ? "[*]:" : `[${cell.count ?? " "}]:`;
  }
  runState.hidden = cell.runState === "idle";
  interrupt.hidden = cell.runState !== "running";
  if (cell.runState === "waiting") runText.textContent = "Waiting to run…";
  outputs.replaceChildren(...cell.outputs.map(renderOutput).filter(Boolean));
}

function renderAll() {
  const list = $("cells");
  list.replaceChildren(...state.cells.map((cell) => cell.parts.item));
  for (const cell of state.cells) {
    renderCell(cell);
    fitHeight(cell.parts.source);
  }
}

function addCell(after) {
  const cell = makeCell();
  const at = after ? state.cells.indexOf(after) + 1 : state.cells.length;
  state.cells.splice(at, 0, cell);
  renderAll();
  markDirty();
  cell.parts.source.focus();
  return cell;
}

function focusNext(cell) {
  const at = state.cells.indexOf(cell);
  const next = state.cells[at + 1] || addCell(cell);
  // A text cell shown as it reads is reached by its Edit button.
  (next.parts.source.hidden ? next.parts.edit : next.parts.source).focus();
}

function moveCell(cell, step) {
  const at = state.cells.indexOf(cell);
  const to = at + step;
  if (at < 0 || to < 0 || to >= state.cells.length) return;
  state.cells.splice(at, 1);
  state.cells.splice(to, 0, cell);
  renderAll();
  markDirty();
  cell.parts.source.focus();
}

function deleteCell(cell) {
  const at = state.cells.indexOf(cell);
  if (at < 0) return;
  state.cells.splice(at, 1);
  cell.removed = true;
  if (state.cells.length === 0) state.cells.push(makeCell());
  renderAll();
  markDirty();
  const neighbour = state.cells[Math.min(at, state.cells.length - 1)];
  neighbour.parts.source.focus();
}

// Leaving the page (reload, another address, closing the window) asks first while there are
// changes that are not saved.
window.addEventListener("beforeunload", (event) => {
  if (!state.dirty) return;
  event.preventDefault();
  event.returnValue = "";
});

function markDirty() {
  state.dirty = true;
  showName();
}

function showName() {
  $("file-name").textContent = `${state.name || "Untitled"}${state.dirty ? " — not saved" : ""}`;
}

// ---- Running ---------------------------------------------------------------------------------

function setRunState(cell, runState) {
  cell.runState = runState;
  renderCell(cell);
  $("interrupt").disabled = !state.running;
}

// Cells run one after the other, in the order they were asked for. A "Run all" stops at the
// first cell that ends in an error, as in other notebooks.
function schedule(cells, group = null) {
  for (const cell of cells) {
    if (cell.kind !== "code" || state.queue.some((job) => job.cell === cell) || state.running === cell) continue;
    state.queue.push({ cell, group });
    setRunState(cell, "waiting");
  }
  drain();
}

async function drain() {
  if (state.draining) return;
  state.draining = true;
  while (state.queue.length) {
    const { cell, group } = state.queue.shift();
    if (cell.removed) continue;
    if (group?.stopped) {
      setRunState(cell, "idle");
      continue;
    }
    const succeeded = await execute(cell);
    if (!succeeded && group) group.stopped = true;
  }
  state.draining = false;
}

async function execute(cell) {
  state.running = cell;
  setRunState(cell, "running");
  const started = Date.now();
  const tick = () => {
    const seconds = Math.floor((Date.now() - started) / 1000);
    cell.parts.runText.textContent = seconds > 0 ? `Running… ${seconds} s` : "Running…";
  };
  tick();
  const timer = setInterval(tick, 1000);
  let succeeded = false;
  cell.outputs = [];
  cell.parts.outputs.replaceChildren();
  try {
    const answer = await runCode(cell.source, (output) => followingOutput(cell, () => showLive(cell, output)));
    cell.count = answer.execution_count;
    cell.outputs = answer.outputs;
    succeeded = !answer.outputs.some((output) => output.output_type === "error");
  } catch (error) {
    cell.outputs = [{ output_type: "error", ename: "Error", evalue: error.message, traceback: [error.message] }];
  } finally {
    clearInterval(timer);
    state.running = null;
    followingOutput(cell, () => setRunState(cell, "idle"));
    markDirty();
  }
  return succeeded;
}

// An output that came while its cell runs, shown at once: printed text is added to the text
// printed just before it.
function showLive(cell, output) {
  const last = cell.outputs[cell.outputs.length - 1];
  const lastBox = cell.parts.outputs.lastElementChild;
  if (output.output_type === "stream" && last?.output_type === "stream" && last.name === output.name && lastBox) {
    last.text += output.text;
    lastBox.querySelector("pre").append(output.text.replace(ANSI, ""));
    return;
  }
  cell.outputs.push(output.output_type === "stream" ? { ...output } : output);
  const box = renderOutput(output);
  if (box) cell.parts.outputs.append(box);
}

// Runs `change` to the cell's outputs; when their end was in view before, it stays in view
// after, so the page follows what a running cell prints. Someone who scrolled away to read
// is left where they are.
function followingOutput(cell, change) {
  const { outputs, runState } = cell.parts;
  const end = () => (outputs.lastElementChild || runState).getBoundingClientRect().bottom;
  const before = end();
  const inView = before >= 0 && before <= window.innerHeight + 24;
  change();
  if (!inView) return;
  const overflow = Math.max(end(), outputs.getBoundingClientRect().bottom) - window.innerHeight + 16;
  if (overflow > 0) window.scrollBy(0, overflow);
}

async function interruptKernel() {
  try {
    await api("/api/interrupt", {});
  } catch (error) {
    say(error.message, "error");
  }
}

function cancelWaiting() {
  for (const { cell } of state.queue.splice(0)) setRunState(cell, "idle");
}

async function restartKernel() {
  if (!confirm("Restart Python? Every variable and import is forgotten and a running cell stops. The cells and their outputs stay on the page.")) return;
  cancelWaiting();
  say("Restarting Python…");
  try {
    await api("/api/restart", {});
    say("Python was restarted: every variable is gone.");
    watchKernel();
  } catch (error) {
    say(error.message, "error");
  }
}

// Until the kernel has found out which data packages it can import.
async function watchKernel() {
  try {
    const status = await api("/api/status");
    if (!status.packages) {
      setTimeout(watchKernel, 500);
      return;
    }
    const missing = Object.entries(status.packages).filter(([, version]) => !version).map(([name]) => name);
    const notice = $("packages-notice");
    notice.hidden = missing.length === 0;
    notice.textContent = missing.length
      ? `Not installed: ${missing.join(", ")}. Cells that use ${missing.length === 1 ? "it" : "them"} fail; plain Python works. Install ${missing.length === 1 ? "it" : "them"} for python3, then restart Sorvanel.`
      : "";
    if ($("kernel-state").textContent.startsWith("Starting")) say("Python is ready.");
  } catch (error) {
    say(error.message, "error");
  }
}

// ---- Files -----------------------------------------------------------------------------------

function closeOnButton(dialog) {
  dialog.querySelector("[data-close]").addEventListener("click", () => dialog.close());
}

function dialogStatus(id, text, kind) {
  const element = $(id);
  element.textContent = text;
  if (kind) element.dataset.kind = kind;
  else delete element.dataset.kind;
}

async function showOpenDialog() {
  const dialog = $("open-dialog");
  const list = $("open-list");
  list.replaceChildren();
  dialogStatus("open-status", "Looking for notebooks…");
  dialog.showModal();
  try {
    const answer = await api("/api/notebooks");
    dialogStatus("open-status", answer.notebooks.length ? `In ${answer.folder}` : `There are no notebooks in ${answer.folder} yet.`);
    for (const notebook of answer.notebooks) {
      const item = document.createElement("li");
      item.className = "item";
      const text = document.createElement("span");
      text.textContent = notebook.name;
      const when = document.createElement("span");
      when.className = "item-meta";
      when.textContent = new Date(notebook.modified * 1000).toLocaleString();
      text.append(document.createElement("br"), when);
      item.append(text, button("Open", `Open ${notebook.name}`, () => openNotebook(notebook.name)));
      list.append(item);
    }
  } catch (error) {
    dialogStatus("open-status", error.message, "error");
  }
}

async function openNotebook(name) {
  if (state.dirty && !confirm(`Open ${name}? The cells on this page have changes that are not saved.`)) return;
  try {
    const answer = await api("/api/open", { name });
    cancelWaiting();
    for (const cell of state.cells) cell.removed = true;
    state.cells = answer.cells.map((cell) =>
      makeCell({
        kind: cell.cell_type,
        source: cell.source,
        outputs: cell.outputs || [],
        count: cell.execution_count ?? null,
        metadata: cell.metadata,
        attachments: cell.attachments,
        id: cell.id,
      }),
    );
    if (state.cells.length === 0) state.cells.push(makeCell());
    state.metadata = answer.metadata;
    state.name = answer.name;
    state.dirty = false;
    renderAll();
    showName();
    $("open-dialog").close();
    say(`Opened ${answer.name}.`);
  } catch (error) {
    dialogStatus("open-status", error.message, "error");
  }
}

function notebookCells() {
  return state.cells.map((cell) => ({
    cell_type: cell.kind,
    id: cell.id,
    metadata: cell.metadata,
    source: cell.source,
    ...(cell.kind === "code" ? { outputs: cell.outputs, execution_count: cell.count } : {}),
    ...(cell.attachments ? { attachments: cell.attachments } : {}),
  }));
}

async function showSaveDialog() {
  const dialog = $("save-dialog");
  $("save-name").value = state.name || "Untitled.ipynb";
  dialogStatus("save-status", "");
  dialog.showModal();
  $("save-name").select();
  try {
    const status = await api("/api/status");
    $("save-folder").textContent = `Saved in ${status.folder}`;
  } catch {
    $("save-folder").textContent = "";
  }
}

async function saveNotebook(event) {
  event.preventDefault();
  const name = $("save-name").value;
  const request = { name, cells: notebookCells(), metadata: state.metadata };
  try {
    let answer;
    try {
      answer = await api("/api/save", request);
    } catch (error) {
      if (error.status !== 409 || !confirm(`${error.message} Replace it?`)) throw error;
      answer = await api("/api/save", { ...request, overwrite: true });
    }
    state.name = answer.name;
    state.dirty = false;
    showName();
    $("save-dialog").close();
    say(`Saved to ${answer.path}.`);
  } catch (error) {
    dialogStatus("save-status", error.message, "error");
  }
}

// Quitting the program while cells are not saved offers to save first: the save dialog opens,
// and the answer is true once the notebook has been saved, false when the dialog is closed
// without saving.
window.saveBeforeLeaving = () =>
  new Promise((resolve) => {
    const dialog = $("save-dialog");
    dialog.addEventListener("close", () => resolve(!state.dirty), { once: true });
    if (!dialog.open) showSaveDialog();
  });

// ---- Start -----------------------------------------------------------------------------------

$("add-cell").addEventListener("click", () => addCell(null));
$("run-all").addEventListener("click", () => schedule(state.cells, { stopped: false }));
$("interrupt").addEventListener("click", interruptKernel);
$("restart").addEventListener("click", restartKernel);
$("open").addEventListener("click", showOpenDialog);
$("save").addEventListener("click", showSaveDialog);
$("save-form").addEventListener("submit", saveNotebook);
closeOnButton($("open-dialog"));
closeOnButton($("save-dialog"));

state.cells.push(makeCell());
renderAll();
showName();
state.cells[0].parts.source.focus();
if (TOKEN) watchKernel();
else say("This page runs nothing on its own: open the notebook from Sorvanel's Tools menu.", "error");
document.documentElement.dataset.ready = "true";
