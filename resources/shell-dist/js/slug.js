// The folder name the program gives a new page: the slug of the request's first four words.
// It follows the program's own rule exactly, so the interface knows before sending which
// project a new page goes into.

// Words are split at runs of Unicode white space (the White_Space property, which is what the
// program splits at; JavaScript's \s differs in U+0085 and U+FEFF).
const WHITE_SPACE = /\p{White_Space}+/u;

export function firstWords(text, count) {
  return String(text).split(WHITE_SPACE).filter(Boolean).slice(0, count).join(" ");
}

// Lower case (full Unicode mapping), every run of characters other than a-z and 0-9 becomes
// one "-", dashes at both ends go, and an empty result is "site".
export function slugify(name) {
  const slug = String(name).toLowerCase().replace(/[^a-z0-9]+/gu, "-").replace(/^-+|-+$/g, "");
  return slug || "site";
}

export function newPageSlug(text) {
  return slugify(firstWords(text, 4));
}
