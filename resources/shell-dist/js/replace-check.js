// A new page goes into the project whose name its first four words make. When that project
// exists the user chooses first: keep both (the new page gets a free name beside it), replace
// that project's page, or open the project to change it instead.

import { $, openDialog } from "./dom.js";
import { findProject, openProject } from "./projects.js";
import { newPageSlug } from "./slug.js";

// Asks which way to go; answers "keep", "replace", "open" or "" (the dialog was closed).
function ask(name) {
  const dialog = $("replace-dialog");
  for (const node of dialog.querySelectorAll("[data-project-name]")) node.textContent = name;
  dialog.returnValue = "";
  openDialog("replace-dialog");
  $("replace-keep").focus();
  return new Promise((resolve) => dialog.addEventListener("close", () => resolve(dialog.returnValue), { once: true }));
}

// Answers "send" when the new page can go ahead as it is, "keep" when it goes beside the
// project of its name; otherwise nothing is sent, and after the choice "open" the project is
// the current one, so the request can change it instead.
export async function confirmNewPage(text) {
  const existing = await findProject(newPageSlug(text));
  if (!existing) return "send";
  const choice = await ask(existing.project);
  if (choice === "replace") return "send";
  if (choice === "keep") return "keep";
  if (choice === "open") await openProject(existing);
  return choice;
}
