// A new page goes into the project whose name its first four words make; when that project
// exists, its page is replaced. Before such a request is sent the user is told, and chooses
// between replacing that page and opening the project to change it instead.

import { $, openDialog } from "./dom.js";
import { findProject, openProject } from "./projects.js";
import { newPageSlug } from "./slug.js";

// Asks which way to go; answers "replace", "open" or "" (the dialog was closed).
function ask(name) {
  const dialog = $("replace-dialog");
  for (const node of dialog.querySelectorAll("[data-project-name]")) node.textContent = name;
  dialog.returnValue = "";
  openDialog("replace-dialog");
  $("replace-open").focus();
  return new Promise((resolve) => dialog.addEventListener("close", () => resolve(dialog.returnValue), { once: true }));
}

// Answers "send" when the new page can go ahead; otherwise nothing is sent, and after the
// choice "open" the project is the current one, so the request can change it instead.
export async function confirmNewPage(text) {
  const existing = await findProject(newPageSlug(text));
  if (!existing) return "send";
  const choice = await ask(existing.project);
  if (choice === "replace") return "send";
  if (choice === "open") await openProject(existing);
  return choice;
}
