// Reads the server-sent event streams of the builder and the agent chat. Both are answers to
// a POST, which EventSource cannot send, so the body is read with fetch and a stream reader.
// A frame is "data: " + one JSON object + a blank line.

import { apiFetch, OFFLINE, toResult } from "./api.js";

// Splits the text received so far into complete frames; gives the frames and the rest.
export function splitFrames(buffer) {
  const frames = [];
  let rest = buffer.replace(/\r\n/g, "\n");
  let end;
  while ((end = rest.indexOf("\n\n")) !== -1) {
    frames.push(rest.slice(0, end));
    rest = rest.slice(end + 2);
  }
  return { frames, rest };
}

// The JSON object of one frame, or null for a frame that carries none.
export function parseFrame(frame) {
  const data = frame
    .split("\n")
    .filter((line) => line.startsWith("data:"))
    .map((line) => line.slice(5).replace(/^ /, ""))
    .join("\n");
  if (!data) return null;
  try {
    const value = JSON.parse(data);
    return value && typeof value === "object" ? value : null;
  } catch {
    return null;
  }
}

// Posts `body` to `path` and hands every event to `onEvent` as it arrives. Resolves when the
// stream ends with { ok: true } or, when no stream could be opened, with the failed result of
// api.js ({ ok: false, message, unavailable }). Aborting `signal` closes the stream, which
// tells the program to stop; it resolves with { ok: false, stopped: true }.
const STOPPED = { ok: false, stopped: true, message: "Stopped." };

export async function postStream(path, body, onEvent, signal = undefined) {
  let response;
  try {
    response = await apiFetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "text/event-stream" },
      body: JSON.stringify(body),
      signal,
    });
  } catch {
    return signal?.aborted ? STOPPED : { ok: false, offline: true, message: OFFLINE };
  }
  const type = response.headers.get("Content-Type") || "";
  if (!response.ok || !type.startsWith("text/event-stream") || !response.body) {
    const result = await toResult(response);
    return result.ok ? { ok: false, message: "Sorvanel answered in a way this page doesn't understand." } : result;
  }

  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch {
      if (signal?.aborted) return STOPPED;
      return { ok: false, interrupted: true, message: "The connection to Sorvanel was lost." };
    }
    if (signal?.aborted) {
      reader.cancel().catch(() => {});
      return STOPPED;
    }
    buffer += decoder.decode(chunk.value || new Uint8Array(), { stream: !chunk.done });
    const { frames, rest } = splitFrames(chunk.done ? buffer + "\n\n" : buffer);
    buffer = rest;
    for (const frame of frames) {
      const event = parseFrame(frame);
      if (event) onEvent(event);
    }
    if (chunk.done) return { ok: true };
  }
}
