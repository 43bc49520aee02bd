// The builder's sentence to the user ends where the page begins. The program sends the
// model's words before it can know that they begin a page, so when a marker arrives split
// over two pieces, the sentence it sent ends in the marker's first bytes ("<!DOC", "<<<<<<<").
// Once the page has started those bytes are known to be the page's, and they are not shown.

// The markers that start a page or its first edit block; the first two in any letter case.
const MARKERS = [
  { text: "<!doctype", anyCase: true },
  { text: "<html", anyCase: true },
  { text: "<<<<<<< SEARCH", anyCase: false },
];
// A code fence the model opened for the page ("```html"), left on the sentence's last line.
const OPENED_FENCE = /(^|\n)[ \t]*(```|~~~)[\w-]*[ \t]*$/;

const asciiLower = (text) => text.replace(/[A-Z]/g, (letter) => letter.toLowerCase());

// How many characters at the end of the text are the start of the marker.
function markerStartLength(text, { text: marker, anyCase }) {
  for (let length = Math.min(marker.length, text.length); length > 0; length -= 1) {
    const tail = text.slice(text.length - length);
    if ((anyCase ? asciiLower(tail) : tail) === marker.slice(0, length)) return length;
  }
  return 0;
}

// The sentence without a trailing start of a page marker (and the fence opened for the page).
export function sentenceBeforePage(said) {
  const cut = Math.max(...MARKERS.map((marker) => markerStartLength(said, marker)));
  return said.slice(0, said.length - cut).trimEnd().replace(OPENED_FENCE, "").trimEnd();
}
