// A build or an agent's turn can wait minutes on the model without a word. The line that says
// what is going on also says how long it has been going on, and, after a long silence, that
// the model is still being waited for, so a slow answer never looks like a hang.

import { el } from "./dom.js";

const SILENCE_S = 20; // a pause this long is said out loud

export function durationText(seconds) {
  if (seconds < 60) return `${seconds} s`;
  return `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
}

// Keeps `line` (a paragraph) showing the label, the time since the start and any silence.
// `heard()` marks news from the model; `setLabel()` says what is going on now.
export function startClock(line, label) {
  const started = Date.now();
  let lastNews = started;
  const seconds = (since) => Math.floor((Date.now() - since) / 1000);
  const render = () => {
    const running = seconds(started);
    const silent = seconds(lastNews);
    // replaceChildren writes null as the text "null": only the parts that apply go in.
    const parts = [label];
    // A timer region, so that screen readers don't read out every second.
    if (running >= 1) parts.push(el("span", { class: "elapsed", role: "timer" }, ` ${durationText(running)} so far`));
    if (silent >= SILENCE_S) {
      parts.push(el("span", { class: "silence", role: "timer" }, ` Still waiting for an answer (no news for ${durationText(silent)}). This can take a few minutes.`));
    }
    // The line grows when the silence is told; a log that showed its end goes on showing it.
    const log = line.closest(".log");
    const atEnd = log && log.scrollHeight - log.scrollTop - log.clientHeight < 4;
    line.replaceChildren(...parts);
    if (atEnd) log.scrollTop = log.scrollHeight;
  };
  const timer = setInterval(render, 1000);
  render();
  return {
    heard() {
      lastNews = Date.now();
      render();
    },
    setLabel(text) {
      label = text;
      render();
    },
    stop() {
      clearInterval(timer);
    },
  };
}
