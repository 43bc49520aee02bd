// The Sorvanel account (sign in by a code confirmed in the browser, sign out) and the GitLab
// link. Both are shown in the "Account & GitLab" dialog; the account also in the top bar.

import { getJson, postJson, sentence } from "./api.js";
import { $, el, notify, openDialog } from "./dom.js";

const POLL_MS = 2500;
let pollTimer = 0;
let wasPending = false;
let signingIn = false; // while the sign-in request runs, a state read in between is stale
let changesEnded = 0; // a read begun before the latest sign-in or sign-out ended is stale too

function button(label, onclick, kind = "secondary") {
  return el("button", { type: "button", class: `button ${kind}`, onclick }, label);
}

// Sign-in stays on offer after any failure: a state that couldn't be read shows the button as
// well, since the next attempt may work.
function renderSummary(state) {
  const box = $("account-summary");
  if (!state) return box.replaceChildren(button("Sign in", signIn));
  if (state.signedIn) {
    box.replaceChildren(
      el("button", { type: "button", class: "link-button", onclick: () => openDialog("settings-dialog") }, `Signed in${state.email ? ` as ${state.email}` : ""}`),
    );
  } else if (state.pending) {
    box.replaceChildren(el("button", { type: "button", class: "link-button", onclick: () => openDialog("settings-dialog") }, "Finishing sign-in…"));
  } else {
    box.replaceChildren(button("Sign in", signIn));
  }
}

function renderDetail(state, message) {
  const box = $("account-detail");
  if (!state) {
    box.replaceChildren(el("p", { class: "result error", role: "alert" }, message), button("Sign in", signIn, "primary"));
    return;
  }
  const parts = [];
  if (state.signedIn) {
    parts.push(el("p", {}, state.email ? `You're signed in as ${state.email}.` : "You're signed in."));
    parts.push(el("p", { class: "hint" }, "Pages are built with your Sorvanel account."));
    parts.push(button("Sign out", signOut));
  } else if (state.pending) {
    parts.push(el("p", {}, "To finish signing in, confirm this code on the sign-in page:"));
    parts.push(el("p", { class: "user-code", "aria-label": `Your code is ${state.userCode || ""}` }, state.userCode || ""));
    if (state.verificationUri) {
      parts.push(el("p", {}, el("a", { href: state.verificationUri, target: "_blank", rel: "noopener" }, "Open the sign-in page")));
    }
    parts.push(el("p", { class: "working" }, "Waiting for you to confirm…"));
  } else {
    if (state.expired) parts.push(el("p", {}, "Your sign-in has expired. Please sign in again."));
    else if (state.mode === "devkey") parts.push(el("p", {}, "You're not signed in. Pages are built with the developer key set on this computer."));
    else parts.push(el("p", {}, "Sign in to build pages with your Sorvanel account."));
    parts.push(button("Sign in", signIn, "primary"));
  }
  if (state.error) parts.push(el("p", { class: "result error", role: "alert" }, sentence(state.error)));
  box.replaceChildren(...parts);
}

function show(result) {
  if (!result.ok) {
    // A sign-in under way is still followed: the next look may get through.
    clearTimeout(pollTimer);
    if (wasPending) pollTimer = setTimeout(refreshAccount, POLL_MS);
    if (result.unavailable) {
      $("account-summary").replaceChildren();
      $("account-detail").replaceChildren(el("p", {}, "Signing in isn't available in this version yet."));
    } else {
      renderSummary(null);
      renderDetail(null, result.message);
    }
    return;
  }
  const state = result.data;
  renderSummary(state);
  renderDetail(state);
  if (wasPending && !state.pending && state.signedIn) notify("You're signed in.");
  wasPending = Boolean(state.pending);
  clearTimeout(pollTimer);
  if (state.pending) pollTimer = setTimeout(refreshAccount, POLL_MS);
}

export async function refreshAccount() {
  const begun = changesEnded;
  const result = await getJson("/api/auth/state");
  if (!signingIn && begun === changesEnded) show(result);
}

async function signIn() {
  signingIn = true;
  openDialog("settings-dialog");
  $("account-detail").replaceChildren(el("p", { class: "working" }, "Starting sign-in…"));
  const result = await postJson("/api/auth/signin", {});
  signingIn = false;
  changesEnded += 1;
  show(result);
  if (result.ok && result.data.pending) notify("A sign-in page has opened in your browser.");
}

async function signOut() {
  const result = await postJson("/api/auth/signout", {});
  changesEnded += 1;
  show(result);
  if (result.ok) notify("You're signed out.");
}

async function refreshGitlab() {
  const box = $("gitlab-detail");
  const result = await getJson("/api/gitlab");
  if (!result.ok) {
    box.replaceChildren(el("p", {}, result.unavailable ? "Linking GitLab isn't available in this version yet." : result.message));
    return;
  }
  const { configured, connected, user, start } = result.data;
  const link = (label) => el("a", { class: "button secondary", href: start }, label);
  if (connected) {
    box.replaceChildren(
      el("p", {}, user ? `Linked to GitLab as ${user}.` : "Linked to GitLab."),
      el("p", { class: "hint" }, "Each snapshot is also kept in a private GitLab project."),
      ...(configured ? [link("Link another account")] : []),
    );
  } else if (configured) {
    box.replaceChildren(
      el("p", {}, "Link your GitLab account to keep a copy of every snapshot in a private GitLab project."),
      link("Link GitLab"),
    );
  } else {
    // The advice of the program's not-configured page, in full sentences.
    box.replaceChildren(
      el("p", {}, "GitLab isn't set up on this computer yet."),
      el(
        "p",
        { class: "hint" },
        "To link an account, register Sorvanel as an application on your GitLab server with the redirect address http://127.0.0.1:4272/oauth/callback, put its application ID in SORVANEL_GITLAB_CLIENT_ID (and the server's name in SORVANEL_GITLAB_HOST), then restart Sorvanel.",
      ),
    );
  }
}

export function initAccount() {
  $("settings-dialog").addEventListener("sorvanel:open", () => {
    refreshAccount();
    refreshGitlab();
  });
  // Linking GitLab and confirming a sign-in happen in the browser; look again on return.
  window.addEventListener("focus", () => {
    refreshAccount();
    if ($("settings-dialog").open) refreshGitlab();
  });
  refreshAccount();
}
