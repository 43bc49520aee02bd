// The agent's replies are written in Markdown. They are shown as formatted text built from a
// short list of harmless elements (paragraphs, headings, lists, quotes, code, emphasis), made
// as DOM nodes with the model's words as text nodes: nothing the model writes is ever read as
// HTML, and links are shown as their words and address, never as something to click.

import { el } from "./dom.js";

const FENCE = /^\s{0,3}(```|~~~)/;
const HEADING = /^\s{0,3}(#{1,6})\s+(.*?)(?:\s+#+)?\s*$/;
const RULE = /^\s{0,3}([-*_])(?:\s*\1){2,}\s*$/;
const ITEM = /^(\s*)([-*+]|\d{1,9}[.)])\s+(.*)$/;
const QUOTE = /^\s{0,3}>\s?(.*)$/;

// `code`, **strong**, __strong__, *emphasis*, _emphasis_ (not inside a word) and [words](address).
const INLINE =
  /`([^`\n]+)`|\*\*(?=\S)([\s\S]*?\S)\*\*|__(?=\S)([\s\S]*?\S)__|\*(?=[^\s*])([\s\S]*?[^\s*])\*|(?<![\p{L}\p{N}_])_(?=[^\s_])([\s\S]*?[^\s_])_(?![\p{L}\p{N}_])|\[([^\]\n]+)\]\(([^)\s]+)\)/gu;

function inline(text) {
  const nodes = [];
  let at = 0;
  for (const match of text.matchAll(INLINE)) {
    if (match.index > at) nodes.push(text.slice(at, match.index));
    const [, code, strong1, strong2, em1, em2, words, address] = match;
    if (code !== undefined) nodes.push(el("code", {}, code));
    else if (strong1 !== undefined || strong2 !== undefined) nodes.push(el("strong", {}, inline(strong1 ?? strong2)));
    else if (em1 !== undefined || em2 !== undefined) nodes.push(el("em", {}, inline(em1 ?? em2)));
    else nodes.push(...inline(words), words === address ? "" : ` (${address})`);
    at = match.index + match[0].length;
  }
  if (at < text.length) nodes.push(text.slice(at));
  return nodes;
}

// Lines of one paragraph or list item, kept apart as the agent wrote them.
function lines(texts) {
  return texts.flatMap((text, index) => (index ? [el("br"), ...inline(text)] : inline(text)));
}

function startsBlock(line) {
  return FENCE.test(line) || HEADING.test(line) || RULE.test(line) || ITEM.test(line) || QUOTE.test(line);
}

function codeBlock(source, at) {
  const fence = source[at].match(FENCE)[1];
  const body = [];
  let next = at + 1;
  while (next < source.length && !source[next].trim().startsWith(fence)) body.push(source[next++]);
  return { node: el("pre", {}, el("code", {}, body.join("\n"))), next: next + 1 };
}

function list(source, at) {
  const ordered = /\d/.test(source[at].match(ITEM)[2]);
  const items = [];
  let next = at;
  while (next < source.length) {
    const item = source[next].match(ITEM);
    if (item && /\d/.test(item[2]) === ordered) {
      items.push([item[3]]);
      next += 1;
    } else if (source[next].trim() && !startsBlock(source[next]) && /^\s/.test(source[next])) {
      items.at(-1).push(source[next].trim());
      next += 1;
    } else if (!source[next].trim() && next + 1 < source.length && ITEM.test(source[next + 1])) {
      next += 1;
    } else {
      break;
    }
  }
  const first = Number.parseInt(source[at].match(ITEM)[2], 10);
  const attributes = ordered && first !== 1 ? { start: first } : {};
  return { node: el(ordered ? "ol" : "ul", attributes, items.map((item) => el("li", {}, lines(item)))), next };
}

function quote(source, at) {
  const quoted = [];
  let next = at;
  while (next < source.length && QUOTE.test(source[next])) quoted.push(source[next++].match(QUOTE)[1]);
  return { node: el("blockquote", {}, blocks(quoted)), next };
}

function paragraph(source, at) {
  const texts = [source[at].trim()];
  let next = at + 1;
  while (next < source.length && source[next].trim() && !startsBlock(source[next])) texts.push(source[next++].trim());
  return { node: el("p", {}, lines(texts)), next };
}

function blocks(source) {
  const nodes = [];
  let at = 0;
  while (at < source.length) {
    const line = source[at];
    if (!line.trim()) {
      at += 1;
      continue;
    }
    let block;
    if (FENCE.test(line)) block = codeBlock(source, at);
    else if (HEADING.test(line)) block = { node: el("h4", {}, inline(line.match(HEADING)[2])), next: at + 1 };
    else if (RULE.test(line)) block = { node: el("hr"), next: at + 1 };
    else if (ITEM.test(line)) block = list(source, at);
    else if (QUOTE.test(line)) block = quote(source, at);
    else block = paragraph(source, at);
    nodes.push(block.node);
    at = block.next;
  }
  return nodes;
}

// The formatted nodes of a Markdown text.
export function markdownNodes(text) {
  return blocks(String(text).replace(/\r\n?/g, "\n").split("\n"));
}
