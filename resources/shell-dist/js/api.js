// Calls to the program's local control server. Every call answers a plain result instead of
// throwing, so that the interface can always show a sentence instead of a broken page.
//
// A result is { ok: true, data } or { ok: false, message, unavailable }. `unavailable` is set
// when this version of the program has no such route: the server then answers a GET with the
// interface's own page and a POST with 404 {"error":"not found"}.

export const UNAVAILABLE = "This part of Sorvanel isn't available in this version yet.";
export const OFFLINE = "Sorvanel's local service isn't answering. Please try again in a moment.";

function isJson(response) {
  return (response.headers.get("Content-Type") || "").startsWith("application/json");
}

async function readJson(response) {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

// Turns a finished response into a result. Shared with the streaming calls, which use it for
// answers that are not a stream.
export async function toResult(response) {
  if (!isJson(response)) {
    return { ok: false, unavailable: true, message: UNAVAILABLE };
  }
  const data = await readJson(response);
  if (data === null || typeof data !== "object") {
    return { ok: false, message: "Sorvanel sent an answer it couldn't read. Please try again." };
  }
  if (!response.ok || typeof data.error === "string") {
    if (response.status === 404 && data.error === "not found") {
      return { ok: false, unavailable: true, message: UNAVAILABLE };
    }
    return { ok: false, status: response.status, message: explain(data.error, response.status) };
  }
  return { ok: true, data };
}

// The server's own error texts are written for people already; a few terse ones get a
// friendlier sentence.
function explain(error, status) {
  const friendly = {
    "loopback only": "Sorvanel only answers requests from this computer.",
    "app not ready": "Sorvanel is still starting up. Please try again in a moment.",
    "no project": "Open or build a project first.",
    "invalid or missing project": "Open or build a project first.",
    "project not found": "That project can't be found any more.",
  };
  if (typeof error === "string" && error) return friendly[error] || sentence(error);
  return `Something went wrong (code ${status}). Please try again.`;
}

export function capitalise(text) {
  return text ? text.charAt(0).toUpperCase() + text.slice(1) : text;
}

// A message from the program as a sentence: capital first letter, closing full stop.
export function sentence(text) {
  const trimmed = capitalise(String(text || "").trim());
  return /[.!?…]$/.test(trimmed) ? trimmed : `${trimmed}.`;
}

// Every call to the program's routes shows the secret that the application window gave this
// page (and no other page); without it the program answers 403.
export function apiFetch(path, init = {}) {
  const headers = new Headers(init.headers);
  if (window.sorvanelToken) headers.set("X-Sorvanel-Token", window.sorvanelToken);
  return fetch(path, { ...init, headers });
}

export async function getJson(path) {
  let response;
  try {
    response = await apiFetch(path, { headers: { Accept: "application/json" } });
  } catch {
    return { ok: false, offline: true, message: OFFLINE };
  }
  return toResult(response);
}

export async function postJson(path, body) {
  let response;
  try {
    response = await apiFetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify(body ?? {}),
    });
  } catch {
    return { ok: false, offline: true, message: OFFLINE };
  }
  return toResult(response);
}
