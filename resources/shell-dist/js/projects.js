// The project list, a project's history with restore, and the actions on the current
// project: snapshot, export and publish.

import { getJson, postJson } from "./api.js";
import { $, el, notify, openDialog, setStatus, whenText } from "./dom.js";
import { currentProject, fillDir, setProject } from "./project.js";

let known = []; // the last project list: { project, ts, dir }

// Names the program makes are plain; any other name is encoded so it can't break the address.
function queryValue(name) {
  return /^[A-Za-z0-9._-]+$/.test(name) ? name : encodeURIComponent(name);
}

export async function refreshProjects() {
  const result = await getJson("/api/projects");
  if (result.ok && Array.isArray(result.data.projects)) {
    known = result.data.projects;
    fillDir(known);
  }
  return result;
}

// The listed project of that name; one the list leaves out (it holds the twelve most recent)
// is found by its history. Nothing when there is none or it can't be told.
export async function findProject(name) {
  const listed = await refreshProjects();
  const found = known.find((project) => project.project === name);
  if (found || !listed.ok) return found || null;
  const history = await getJson(`/api/history?project=${queryValue(name)}`);
  return history.ok && Array.isArray(history.data.history) && history.data.history.length ? { project: name, dir: "" } : null;
}

export async function openProject(project) {
  $("projects-dialog").close();
  setProject(project.project, { dir: project.dir });
  // A web project with a development server has a live preview of its own.
  const result = await postJson("/api/preview", { project: project.project });
  const current = currentProject();
  if (result.ok && typeof result.data.url === "string" && current && current.name === project.project && result.data.url !== current.preview) {
    setProject(current.name, { dir: current.dir, preview: result.data.url });
  }
}

async function showProjects() {
  setStatus("projects-status", "Loading your projects…");
  $("projects-list").replaceChildren();
  const result = await refreshProjects();
  if (!result.ok) {
    setStatus("projects-status", result.message, "error");
    return;
  }
  if (!known.length) {
    setStatus("projects-status", "You have no projects yet. Describe a page to make your first one.");
    return;
  }
  setStatus("projects-status", known.length === 12 ? "Your twelve most recent projects:" : "");
  $("projects-list").replaceChildren(
    ...known.map((project) =>
      el(
        "li",
        { class: "item" },
        el("div", { class: "item-text" }, el("span", { class: "item-title" }, project.project), el("span", { class: "item-meta" }, `Changed ${whenText(project.ts)}`)),
        el("button", { type: "button", class: "button secondary", onclick: () => openProject(project) }, "Open"),
      ),
    ),
  );
}

async function restore(project, entry) {
  setStatus("history-status", "Restoring…");
  const result = await postJson("/api/restore", { project: project.name, hash: entry.hash });
  if (!result.ok) {
    setStatus("history-status", result.message, "error");
    return;
  }
  $("history-dialog").close();
  setProject(project.name, { dir: project.dir, preview: result.data.preview });
  notify(`Restored the version from ${whenText(entry.ts)}.`);
}

async function showHistory() {
  const project = currentProject();
  $("history-list").replaceChildren();
  if (!project) {
    setStatus("history-status", "Open or build a project first.");
    return;
  }
  $("history-title").textContent = `History of ${project.name}`;
  setStatus("history-status", "Loading the history…");
  const result = await getJson(`/api/history?project=${queryValue(project.name)}`);
  if (!result.ok) {
    setStatus("history-status", result.message, "error");
    return;
  }
  const history = Array.isArray(result.data.history) ? result.data.history : [];
  setStatus("history-status", history.length ? "" : "There is no history for this project yet.");
  $("history-list").replaceChildren(
    ...history.map((entry, index) =>
      el(
        "li",
        { class: "item" },
        el("div", { class: "item-text" }, el("span", { class: "item-title" }, entry.subject || "Untitled change"), el("span", { class: "item-meta" }, index === 0 ? `Current version, ${whenText(entry.ts)}` : whenText(entry.ts))),
        index === 0 ? null : el("button", { type: "button", class: "button secondary", onclick: () => restore(project, entry) }, "Restore"),
      ),
    ),
  );
}

// Runs one action with its button disabled, so a second click can't start it twice.
async function withButton(id, busyText, action) {
  const button = $(id);
  const label = button.textContent;
  button.disabled = true;
  button.textContent = busyText;
  try {
    await action();
  } finally {
    button.textContent = label;
    button.disabled = !currentProject();
  }
}

async function projectWithDir() {
  if (!currentProject()?.dir) await refreshProjects();
  return currentProject();
}

async function snapshot() {
  const project = await projectWithDir();
  if (!project?.dir) return notify("Open or build a project first.");
  const result = await postJson("/api/snapshot", { dir: project.dir });
  if (!result.ok) return notify(result.message, "error");
  notify(result.data.status === "clean" ? "Nothing has changed since the last snapshot." : "Snapshot saved.");
}

async function exportZip() {
  const project = currentProject();
  if (!project) return notify("Open or build a project first.");
  const result = await postJson("/api/export", { project: project.name });
  if (!result.ok) return notify(result.message, "error");
  const file = String(result.data.path || "").split("/").pop();
  const size = Number(result.data.bytes || 0);
  const sizeText = size >= 1048576 ? `${(size / 1048576).toFixed(1)} MB` : `${Math.max(1, Math.round(size / 1024))} KB`;
  notify(`Exported to your Downloads folder as ${file} (${sizeText}).`);
}

// Who can open a published address: with no network the program hands out a loopback
// address, which only this computer reaches.
export function reachText(url) {
  let host = "";
  try {
    host = new URL(url).hostname;
  } catch {}
  const local = host === "localhost" || host.endsWith(".localhost") || /^127\./.test(host) || host === "[::1]";
  return local
    ? "Only this computer can open your page: Sorvanel found no network to share it on. To share it, connect to a network and publish again. Its address on this computer:"
    : "Your page is live on your local network. Anyone on the same network can open it:";
}

async function publish() {
  const project = await projectWithDir();
  if (!project?.dir) return notify("Open or build a project first.");
  $("publish-result").hidden = true;
  setStatus("publish-status", "Publishing… this can take a minute for larger projects.");
  openDialog("publish-dialog");
  const result = await postJson("/api/publish", { dir: project.dir });
  if (!result.ok) {
    setStatus("publish-status", result.message, "error");
    return;
  }
  setStatus("publish-status", "");
  $("publish-reach").textContent = reachText(result.data.url);
  $("publish-url").value = result.data.url;
  $("publish-open").href = result.data.url;
  $("publish-result").hidden = false;
  $("publish-copy").focus();
}

async function copyLink() {
  const input = $("publish-url");
  try {
    await navigator.clipboard.writeText(input.value);
    notify("Link copied.");
  } catch {
    input.select();
    notify("Select the address and copy it with your keyboard.");
  }
}

export function initProjects() {
  $("projects-dialog").addEventListener("sorvanel:open", showProjects);
  $("history-button").addEventListener("click", () => {
    openDialog("history-dialog");
    showHistory();
  });
  $("snapshot-button").addEventListener("click", () => withButton("snapshot-button", "Saving…", snapshot));
  $("export-button").addEventListener("click", () => withButton("export-button", "Exporting…", exportZip));
  $("publish-button").addEventListener("click", () => withButton("publish-button", "Publishing…", publish));
  $("publish-copy").addEventListener("click", copyLink);
  $("new-page-button").addEventListener("click", () => {
    setProject(null);
    $("composer-text").focus();
  });
  document.addEventListener("sorvanel:projects-changed", refreshProjects);
  refreshProjects();
}
