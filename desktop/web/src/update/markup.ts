/*
 * Release texts carry a little inline markup. For display they are reduced to
 * their text by reading the markup as characters: no element is ever made from
 * it, so no script in it can run and no image or link in it can load.
 */

const k_named_entities: Readonly<Record<string, string>> = {
  amp: "&",
  lt: "<",
  gt: ">",
  nbsp: "\u00a0",
  quot: '"',
  apos: "'",
};

// Elements whose content is not text a reader sees.
const k_hidden_content = new Set(["script", "style", "template", "noscript", "iframe", "object", "textarea"]);

function decodeEntities(text: string): string {
  return text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, name: string) => {
    if (name[0] === "#") {
      const code = name[1] === "x" || name[1] === "X" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    }
    return k_named_entities[name.toLowerCase()] ?? whole;
  });
}

/** Where the tag that starts at `start` ("<") ends: past its ">", quoted attribute values included. */
function tagEnd(markup: string, start: number): number {
  let quote: string | null = null;
  for (let i = start + 1; i < markup.length; i++) {
    const c = markup[i];
    if (quote !== null) {
      if (c === quote) quote = null;
    } else if (c === '"' || c === "'") {
      quote = c;
    } else if (c === ">") {
      return i + 1;
    }
  }
  return markup.length;
}

/** The plain text of an inline markup fragment: tags dropped, entities decoded. */
export function plainText(markup: string): string {
  let text = "";
  let hiddenUntil: string | null = null;
  let i = 0;
  while (i < markup.length) {
    const open = markup.indexOf("<", i);
    const chunk = open < 0 ? markup.slice(i) : markup.slice(i, open);
    if (hiddenUntil === null) text += chunk;
    if (open < 0) break;
    if (markup.startsWith("<!--", open)) {
      const close = markup.indexOf("-->", open + 4);
      i = close < 0 ? markup.length : close + 3;
      continue;
    }
    const name = /^<\/?([a-z][a-z0-9-]*)/i.exec(markup.slice(open, open + 40));
    if (name === null) {
      // A "<" that opens no tag is text, as in "a < b".
      if (hiddenUntil === null) text += "<";
      i = open + 1;
      continue;
    }
    const end = tagEnd(markup, open);
    const tag = name[1].toLowerCase();
    const closing = markup[open + 1] === "/";
    if (hiddenUntil === null && !closing && k_hidden_content.has(tag) && !markup.slice(open, end).endsWith("/>")) {
      hiddenUntil = tag;
    } else if (hiddenUntil === tag && closing) {
      hiddenUntil = null;
    }
    i = end;
  }
  return decodeEntities(text);
}
