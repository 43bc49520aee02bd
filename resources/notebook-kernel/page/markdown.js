// Markdown of text cells, as notebooks of other tools write it, turned into HTML: headings,
// paragraphs, emphasis, code, lists, quotes, rules, tables, links and images. HTML the writer
// typed stays HTML. The result is never put into the page as it is: the page rebuilds it from
// its short list of harmless elements and attributes (safeHtml in notebook.js).
"use strict";

const escapeHtml = (text) =>
  text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

// Text outside code: a tag the writer typed stays a tag, any other "<" or "&" is text.
const escapeLoose = (text) =>
  text.replace(/&(?![a-zA-Z][a-zA-Z0-9]*;|#[0-9]+;|#x[0-9a-fA-F]+;)/g, "&amp;").replace(/<(?![a-zA-Z/!])/g, "&lt;");

// Marks code spans while the rest of a line is changed (a private-use character, which
// markdown text does not hold).
const HOLD = "\uE000";

function inlineHtml(text) {
  const held = [];
  const hold = (html) => `${HOLD}${held.push(html) - 1}${HOLD}`;
  let html = text.replace(/(`+)([^`]|[^`][\s\S]*?[^`])\1(?!`)/g, (_, ticks, code) => hold(`<code>${escapeHtml(code.trim())}</code>`));
  html = escapeLoose(html)
    .replace(/!\[([^\]]*)\]\(\s*<?([^\s)>]*)>?(?:\s+"[^"]*")?\s*\)/g, (_, alt, src) => hold(`<img src="${escapeHtml(src)}" alt="${escapeHtml(alt)}">`))
    .replace(/\[([^\]]+)\]\(\s*<?([^\s)>]*)>?(?:\s+"[^"]*")?\s*\)/g, (_, label, href) => `<a href="${escapeHtml(href)}">${label}</a>`)
    .replace(/<(https?:\/\/[^\s>]+)>/g, (_, address) => `<a href="${address}">${address}</a>`)
    .replace(/(\*\*|__)(?=\S)([\s\S]*?\S)\1/g, "<strong>$2</strong>")
    .replace(/\*(?=[^\s*])([\s\S]*?[^\s*])\*/g, "<em>$1</em>")
    .replace(/(^|[^\w])_(?=\S)([\s\S]*?\S)_(?!\w)/g, "$1<em>$2</em>")
    .replace(/~~(?=\S)([\s\S]*?\S)~~/g, "<del>$1</del>")
    .replace(/( {2,}|\\)\n/g, "<br>");
  return html.replace(new RegExp(`${HOLD}(\\d+)${HOLD}`, "g"), (_, index) => held[Number(index)]);
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const HEADING = /^ {0,3}(#{1,6})(?:\s+(.*?))?\s*#*\s*$/;
const RULE = /^ {0,3}([-*_])(?: *\1){2,} *$/;
const QUOTE = /^ {0,3}> ?/;
const LIST_ITEM = /^( {0,3})([-*+]|\d{1,9}[.)])( +|$)/;
const TABLE_LINE = /^ *\|?(?: *:?-+:? *\|)+ *(?::?-+:?)? *\|? *$/;

const startsBlock = (line) => FENCE.test(line) || HEADING.test(line) || RULE.test(line) || QUOTE.test(line) || LIST_ITEM.test(line);

function tableCells(line) {
  return line.trim().replace(/^\|/, "").replace(/\|$/, "").split("|").map((cell) => cell.trim());
}

function tableHtml(rows) {
  const head = tableCells(rows[0]).map((cell) => `<th>${inlineHtml(cell)}</th>`).join("");
  const body = rows
    .slice(2)
    .map((row) => `<tr>${tableCells(row).map((cell) => `<td>${inlineHtml(cell)}</td>`).join("")}</tr>`)
    .join("");
  return `<table><thead><tr>${head}</tr></thead><tbody>${body}</tbody></table>`;
}

// A list from its first item on: the items with their indented lines, and where it ends.
function listHtml(lines, start) {
  const ordered = /\d/.test(lines[start].match(LIST_ITEM)[2]);
  const items = [];
  let at = start;
  while (at < lines.length) {
    const match = lines[at].match(LIST_ITEM);
    if (!match || /\d/.test(match[2]) !== ordered) break;
    const width = match[0].length || 2;
    const body = [lines[at].slice(match[0].length)];
    at++;
    while (at < lines.length) {
      const line = lines[at];
      const indented = line.match(/^ */)[0].length >= Math.min(width, 4);
      if (line.trim() && !indented && (LIST_ITEM.test(line) || startsBlock(line))) break;
      if (!line.trim() && !(lines[at + 1] || "").match(/^ {2,}\S/)) break;
      body.push(indented ? line.slice(Math.min(width, line.match(/^ */)[0].length)) : line);
      at++;
    }
    const loose = body.some((line) => !line.trim());
    items.push(`<li>${loose || body.some(startsBlock) ? markdownHtml(body.join("\n")) : inlineHtml(body.join("\n"))}</li>`);
    while (at < lines.length && !lines[at].trim() && LIST_ITEM.test(lines[at + 1] || "")) at++;
  }
  const tag = ordered ? "ol" : "ul";
  return { html: `<${tag}>${items.join("")}</${tag}>`, end: at };
}

function markdownHtml(source) {
  const lines = String(source).replace(/\r\n?/g, "\n").split("\n");
  const blocks = [];
  let at = 0;
  while (at < lines.length) {
    const line = lines[at];
    let match;
    if (!line.trim()) {
      at++;
    } else if ((match = line.match(FENCE))) {
      const code = [];
      for (at++; at < lines.length && !lines[at].trimStart().startsWith(match[1]); at++) code.push(lines[at]);
      at++;
      blocks.push(`<pre><code>${escapeHtml(code.join("\n"))}</code></pre>`);
    } else if ((match = line.match(HEADING))) {
      const level = match[1].length;
      blocks.push(`<h${level}>${inlineHtml(match[2] || "")}</h${level}>`);
      at++;
    } else if (RULE.test(line)) {
      blocks.push("<hr>");
      at++;
    } else if (QUOTE.test(line)) {
      const quoted = [];
      for (; at < lines.length && lines[at].trim(); at++) quoted.push(lines[at].replace(QUOTE, ""));
      blocks.push(`<blockquote>${markdownHtml(quoted.join("\n"))}</blockquote>`);
    } else if (LIST_ITEM.test(line)) {
      const list = listHtml(lines, at);
      blocks.push(list.html);
      at = list.end;
    } else if (/^( {4}|\t)/.test(line)) {
      const code = [];
      for (; at < lines.length && (/^( {4}|\t)/.test(lines[at]) || !lines[at].trim()); at++) code.push(lines[at].replace(/^( {4}|\t)/, ""));
      blocks.push(`<pre><code>${escapeHtml(code.join("\n").replace(/\n+$/, ""))}</code></pre>`);
    } else if (line.includes("|") && TABLE_LINE.test(lines[at + 1] || "")) {
      const rows = [];
      for (; at < lines.length && lines[at].includes("|"); at++) rows.push(lines[at]);
      blocks.push(tableHtml(rows));
    } else {
      const paragraph = [];
      for (; at < lines.length && lines[at].trim() && (paragraph.length === 0 || !startsBlock(lines[at])); at++) {
        paragraph.push(lines[at]);
      }
      blocks.push(`<p>${inlineHtml(paragraph.join("\n"))}</p>`);
    }
  }
  return blocks.join("\n");
}
