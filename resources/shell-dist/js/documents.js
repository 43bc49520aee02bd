// "Your documents": the library folder that new pages are grounded in, and the sources
// ("packs") that can be switched on or off.

import { getJson, postJson } from "./api.js";
import { $, el, setStatus } from "./dom.js";

// A read begun before the latest change (a folder set, a source switched) ended would show what
// that change replaced: its answer is dropped.
let changesEnded = 0;

function documentsText(count) {
  return count === 1 ? "1 document" : `${count} documents`;
}

function showLibrary(result) {
  if (!result.ok) {
    setStatus("library-status", result.unavailable ? "Choosing a library folder isn't available in this version yet." : result.message, "error");
    return;
  }
  const { path, count } = result.data;
  $("library-path").value = path || "";
  $("library-clear").hidden = !path;
  setStatus("library-status", path ? `Using this folder: ${documentsText(count)} found (notes, Markdown, text and PDF files).` : "No library folder is set.");
}

function packItem(pack) {
  const config = pack.config || {};
  const id = `pack-${pack.id}`;
  const details = [el("span", { class: "item-title" }, pack.name || pack.id), el("span", { class: "item-meta" }, pack.summary || "")];
  if (pack.dataPath) details.push(el("span", { class: "item-meta" }, pack.dataPath.replace("this Mac", "this computer")));
  if (!pack.available) {
    if (config.note) details.push(el("span", { class: "item-meta" }, config.note));
    return el("li", { class: "item" }, el("div", { class: "item-text" }, ...details), el("span", { class: "badge" }, "Not available"));
  }
  if (pack.id === "local-library") {
    details.push(el("span", { class: "item-meta" }, config.folder ? `${documentsText(config.count || 0)} in ${config.folder}` : "Choose a library folder above first."));
  }
  const toggle = el("input", { type: "checkbox", id, checked: pack.enabled ? true : null, onchange: (event) => switchPack(pack.id, event.target.checked) });
  return el("li", { class: "item" }, el("div", { class: "item-text" }, ...details), el("label", { class: "toggle", for: id }, toggle, "Use for new pages"));
}

function showPacks(result) {
  if (!result.ok) {
    $("packs-list").replaceChildren();
    setStatus("packs-status", result.unavailable ? "Sources aren't available in this version yet." : result.message, "error");
    return;
  }
  setStatus("packs-status", "");
  const packs = Array.isArray(result.data.packs) ? result.data.packs : [];
  $("packs-list").replaceChildren(...packs.map(packItem));
}

async function switchPack(id, enabled) {
  const result = await postJson("/api/packs", { id, enabled });
  changesEnded += 1;
  showPacks(result);
}

async function showCurrentPacks() {
  const begun = changesEnded;
  const packs = await getJson("/api/packs");
  if (begun === changesEnded) showPacks(packs);
}

async function setLibrary(path) {
  setStatus("library-status", "Looking at the folder…");
  const result = await postJson("/api/library", { path });
  changesEnded += 1;
  showLibrary(result);
  if (result.ok) await showCurrentPacks();
}

async function refresh() {
  const begun = changesEnded;
  const [library, packs] = await Promise.all([getJson("/api/library"), getJson("/api/packs")]);
  if (begun !== changesEnded) return;
  showLibrary(library);
  showPacks(packs);
}

export function initDocuments() {
  $("documents-dialog").addEventListener("sorvanel:open", refresh);
  $("library-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const path = $("library-path").value.trim();
    if (!path) {
      setStatus("library-status", "Type the path of a folder first, for example /home/you/Documents.", "error");
      $("library-path").focus();
      return;
    }
    setLibrary(path);
  });
  $("library-clear").addEventListener("click", () => setLibrary(""));
}
