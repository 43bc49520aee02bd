// The right-hand side: the preview of the current project and the buttons that act on it.

import { $ } from "./dom.js";
import { onProjectChange } from "./project.js";

const SANDBOX = "allow-scripts allow-forms allow-modals allow-popups allow-popups-to-escape-sandbox allow-downloads";
const ACTIONS = ["history-button", "snapshot-button", "export-button", "publish-button"];

// The address shown in the frame. The preview route ignores the query, so a fresh one makes
// the frame load the page the builder has just written instead of a cached copy.
function freshAddress(preview) {
  if (!preview.startsWith("/preview/")) return preview;
  return `${preview.split("?")[0]}?v=${Date.now()}`;
}

export function showPreview(preview) {
  const frame = $("preview-frame");
  const link = $("preview-link");
  if (!preview) {
    frame.hidden = true;
    frame.removeAttribute("src");
    link.hidden = true;
    $("stage-empty").hidden = false;
    return;
  }
  $("stage-empty").hidden = true;
  frame.hidden = false;
  // A page served by Sorvanel shares the interface's origin, so it runs sandboxed, without
  // that origin. A project's own development server is another origin already, and its
  // module scripts need theirs.
  if (preview.startsWith("/")) frame.setAttribute("sandbox", SANDBOX);
  else frame.removeAttribute("sandbox");
  frame.src = freshAddress(preview);
  link.href = preview;
  link.hidden = false;
}

export function initStage() {
  onProjectChange((project) => {
    $("project-name").textContent = project ? project.name : "new page";
    $("stage-title").textContent = project ? `Preview of ${project.name}` : "Preview";
    for (const id of ACTIONS) $(id).disabled = !project;
    showPreview(project ? project.preview : "");
  });
}
