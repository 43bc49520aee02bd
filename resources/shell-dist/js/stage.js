// The right-hand side: the preview of the current project and the buttons that act on it.

import { $ } from "./dom.js";
import { onProjectChange } from "./project.js";

const SANDBOX = "allow-same-origin allow-scripts allow-forms allow-modals allow-popups allow-popups-to-escape-sandbox allow-downloads";
const ACTIONS = ["history-button", "snapshot-button", "export-button", "publish-button"];

// Pages that Sorvanel serves are untrusted: they load from another host name than this
// interface (localhost instead of 127.0.0.1), so they never share its origin, and the server
// refuses that host every route of its own. A project's development server has an address of
// its own already.
function contentAddress(preview) {
  if (!preview.startsWith("/")) return preview;
  const port = window.location.port ? `:${window.location.port}` : "";
  return `${window.location.protocol}//localhost${port}${preview}`;
}

// The address shown in the frame. The preview route ignores the query, so a fresh one makes
// the frame load the page the builder has just written instead of a cached copy.
function freshAddress(preview) {
  if (!preview.startsWith("/preview/")) return contentAddress(preview);
  return contentAddress(`${preview.split("?")[0]}?v=${Date.now()}`);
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
  // A page served by Sorvanel runs sandboxed on its own host; it keeps that host's origin
  // (for its storage), which is not the interface's. A development server's module scripts
  // need their origin unsandboxed.
  if (preview.startsWith("/")) frame.setAttribute("sandbox", SANDBOX);
  else frame.removeAttribute("sandbox");
  frame.src = freshAddress(preview);
  link.href = contentAddress(preview);
  link.hidden = false;
}

export function initStage() {
  onProjectChange((project) => {
    $("project-name").textContent = project ? project.name : "new page";
    $("stage-title").textContent = project ? `Preview of ${project.name}` : "Preview";
    $("stage-title").title = $("stage-title").textContent; // the whole name when it is cut short
    for (const id of ACTIONS) $(id).disabled = !project;
    showPreview(project ? project.preview : "");
  });
}
