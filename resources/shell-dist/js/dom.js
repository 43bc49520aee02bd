// Small helpers for building and updating the page. Text always goes in as text, never as
// HTML, so that whatever the model or a file name holds can't change the page.

export const $ = (id) => document.getElementById(id);

// el("p", { class: "x", onclick: fn }, "text", otherNode)
export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith("on") && typeof value === "function") {
      node.addEventListener(name.slice(2), value);
    } else if (name === "class") {
      node.className = value;
    } else {
      node.setAttribute(name, value === true ? "" : String(value));
    }
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Shows a short message at the bottom of the window; "error" messages stay until dismissed.
let noticeTimer = 0;
export function notify(text, kind = "info") {
  const box = $("notice");
  $("notice-text").textContent = text;
  box.dataset.kind = kind;
  box.hidden = false;
  clearTimeout(noticeTimer);
  if (kind !== "error") noticeTimer = setTimeout(() => (box.hidden = true), 6000);
}

export function setStatus(id, text, kind = "info") {
  const node = $(id);
  node.textContent = text || "";
  node.dataset.kind = kind;
}

// "3 minutes ago", "yesterday", or a date, for Unix seconds.
export function whenText(seconds) {
  if (!seconds) return "some time ago";
  const then = new Date(seconds * 1000);
  const elapsed = (Date.now() - then.getTime()) / 1000;
  const format = new Intl.RelativeTimeFormat(undefined, { numeric: "auto" });
  if (elapsed < 45) return "just now";
  if (elapsed < 3600) return format.format(-Math.round(elapsed / 60), "minute");
  if (elapsed < 86400) return format.format(-Math.round(elapsed / 3600), "hour");
  if (elapsed < 7 * 86400) return format.format(-Math.round(elapsed / 86400), "day");
  return then.toLocaleDateString(undefined, { year: "numeric", month: "long", day: "numeric" });
}

export function openDialog(id) {
  const dialog = $(id);
  if (!dialog.open) dialog.showModal();
  dialog.dispatchEvent(new Event("sorvanel:open"));
}

// Buttons marked data-open open their dialog; data-close buttons close theirs; a click on
// the backdrop closes it too.
export function wireDialogs() {
  for (const button of document.querySelectorAll("[data-open]")) {
    button.addEventListener("click", () => openDialog(button.dataset.open));
  }
  for (const dialog of document.querySelectorAll("dialog")) {
    dialog.addEventListener("click", (event) => {
      if (event.target === dialog) dialog.close();
    });
    for (const button of dialog.querySelectorAll("[data-close]")) {
      button.addEventListener("click", () => dialog.close());
    }
  }
  $("notice-close").addEventListener("click", () => ($("notice").hidden = true));
}

// Enter sends the form, Shift+Enter makes a new line.
export function submitOnEnter(textarea) {
  textarea.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      textarea.form.requestSubmit();
    }
  });
}

export function scrollToEnd(list) {
  list.scrollTop = list.scrollHeight;
}
