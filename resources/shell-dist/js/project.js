// The project the user is working on: its name (the folder name the program gave it), its
// folder and the address of its preview. Builds and chats revise it; "Start a new page" clears it.

const listeners = new Set();
let current = null; // { name, dir, preview } or null
let projectsFolder = ""; // the folder that holds all projects, learnt from any project's path

export function currentProject() {
  return current;
}

export function onProjectChange(listener) {
  listeners.add(listener);
}

// `dir` may be unknown (the chat names only the project); it is then derived from the folder
// that holds the other projects.
export function setProject(name, { dir = "", preview = "" } = {}) {
  if (dir) rememberFolder(dir);
  current = name
    ? {
        name,
        dir: dir || (projectsFolder ? `${projectsFolder}/${name}` : ""),
        preview: preview || `/preview/${encodeURIComponent(name)}/`,
      }
    : null;
  for (const listener of listeners) listener(current);
}

export function rememberFolder(dir) {
  const cut = dir.replace(/\/+$/, "").lastIndexOf("/");
  if (cut > 0) projectsFolder = dir.slice(0, cut);
}

// The project's folder from the project list, when the list has it.
export function fillDir(projects) {
  for (const project of projects) if (project.dir) rememberFolder(project.dir);
  if (!current) return;
  const listed = projects.find((project) => project.project === current.name);
  if (listed && listed.dir !== current.dir) current = { ...current, dir: listed.dir };
  if (!current.dir && projectsFolder) current = { ...current, dir: `${projectsFolder}/${current.name}` };
}
