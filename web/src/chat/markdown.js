// The message Markdown subset: bold, italic, strikethrough, inline code, code
// blocks, block quotes, links found in plain text and custom emoji. Text is
// parsed into a small tree and turned into virtual nodes, so nothing a member
// writes ever reaches the page as HTML.
import { h } from "preact";

/**
 * @typedef {{t: "text", v: string}
 *   | {t: "br"}
 *   | {t: "code", v: string}
 *   | {t: "b" | "i" | "s", c: Inline[]}
 *   | {t: "link", href: string, v: string}
 *   | {t: "emoji", name: string}} Inline
 * @typedef {{t: "p", c: Inline[]}
 *   | {t: "pre", lang: string, v: string}
 *   | {t: "quote", c: Block[]}} Block
 * @typedef {{has(name: string): boolean}} EmojiNames
 */

const ESCAPABLE = "\\`*_~>:[]()#";
const EMOJI_NAME = /^[A-Za-z0-9_]{2,32}$/;
const FENCE_OPEN = /^ {0,3}```([A-Za-z0-9_+.#-]*)\s*$/;
const FENCE_CLOSE = /^ {0,3}```\s*$/;
/** @type {EmojiNames} */
const NO_EMOJI = { has: () => false };

/**
 * Parses message text into blocks.
 * @param {string} text
 * @param {EmojiNames} [emoji] names of the server's custom emoji
 * @returns {Block[]}
 */
export function parse(text, emoji = NO_EMOJI) {
  const lines = String(text ?? "").replace(/\r\n?/g, "\n").split("\n");
  return parseBlocks(lines, emoji, 0);
}

/**
 * @param {string[]} lines
 * @param {EmojiNames} emoji
 * @param {number} depth
 * @returns {Block[]}
 */
function parseBlocks(lines, emoji, depth) {
  /** @type {Block[]} */
  const out = [];
  /** @type {string[]} */
  let para = [];
  const flush = () => {
    if (para.length) out.push({ t: "p", c: parseInline(para.join("\n"), emoji) });
    para = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const fence = FENCE_OPEN.exec(line);
    if (fence) {
      let end = i + 1;
      while (end < lines.length && !FENCE_CLOSE.test(lines[end])) end++;
      if (end < lines.length) {
        flush();
        out.push({ t: "pre", lang: fence[1], v: lines.slice(i + 1, end).join("\n") });
        i = end;
        continue;
      }
    }
    if (depth < 3 && /^ {0,3}>/.test(line)) {
      flush();
      const inner = [];
      while (i < lines.length && /^ {0,3}>/.test(lines[i])) {
        inner.push(lines[i].replace(/^ {0,3}> ?/, ""));
        i++;
      }
      i--;
      out.push({ t: "quote", c: parseBlocks(inner, emoji, depth + 1) });
      continue;
    }
    para.push(line);
  }
  flush();
  // A paragraph made only of blank lines says nothing.
  return out.filter((b) => b.t !== "p" || b.c.length > 0);
}

/**
 * @typedef {{d: string, n: number, open: boolean, close: boolean}} Delim
 *   a run of "*", "_" or "~" that may open or close emphasis
 * @typedef {Inline | Delim} Item
 */

/**
 * Parses one run of text into inline nodes: atoms first (escapes, code
 * spans, links, emoji, line breaks), then emphasis by matching delimiter runs
 * from the inside out, so overlapping markers resolve the way people expect.
 * @param {string} s
 * @param {EmojiNames} [emoji]
 * @returns {Inline[]}
 */
export function parseInline(s, emoji = NO_EMOJI) {
  return resolveEmphasis(tokenize(s, emoji));
}

/**
 * @param {string} s
 * @param {EmojiNames} emoji
 * @returns {Item[]}
 */
function tokenize(s, emoji) {
  /** @type {Item[]} */
  const out = [];
  let text = "";
  const push = (/** @type {Item} */ item) => {
    if (text) out.push({ t: "text", v: text });
    text = "";
    out.push(item);
  };
  const to = s.length;
  let i = 0;
  while (i < to) {
    const c = s[i];
    if (c === "\\" && i + 1 < to && ESCAPABLE.includes(s[i + 1])) {
      text += s[i + 1];
      i += 2;
      continue;
    }
    if (c === "\n") {
      push({ t: "br" });
      i++;
      continue;
    }
    if (c === "`") {
      let j = i;
      while (j < to && s[j] === "`") j++;
      const span = codeSpan(s, i, j - i);
      if (span) {
        push({ t: "code", v: span.v });
        i = span.end;
      } else {
        // An unmatched run of backticks stays literal as a whole.
        text += s.slice(i, j);
        i = j;
      }
      continue;
    }
    if (c === "*" || c === "_" || c === "~") {
      let j = i;
      while (j < to && s[j] === c) j++;
      const n = j - i;
      const before = s[i - 1];
      const after = s[j];
      const left = after !== undefined && !/\s/.test(after);
      const right = before !== undefined && !/\s/.test(before);
      let open = left;
      let close = right;
      if (c === "_") {
        // "_" inside a word (snake_case) is not a marker.
        open = left && !isWordChar(before);
        close = right && !isWordChar(after);
      }
      if (c === "~" && n !== 2) open = close = false;
      if (open || close) push({ d: c, n, open, close });
      else text += s.slice(i, j);
      i = j;
      continue;
    }
    if ((c === "h" || c === "H") && !isWordChar(s[i - 1])) {
      const l = link(s, i);
      if (l) {
        push(l.node);
        i = l.end;
        continue;
      }
    }
    if (c === ":") {
      const close = s.indexOf(":", i + 1);
      if (close > i && close - i <= 33) {
        const name = s.slice(i + 1, close);
        if (EMOJI_NAME.test(name) && emoji.has(name)) {
          push({ t: "emoji", name });
          i = close + 1;
          continue;
        }
      }
    }
    text += c;
    i++;
  }
  if (text) out.push({ t: "text", v: text });
  return out;
}

/**
 * A code span opened by a run of n backticks at i and closed by the next run
 * of exactly n.
 * @param {string} s
 * @param {number} i
 * @param {number} n
 */
function codeSpan(s, i, n) {
  const fence = "`".repeat(n);
  let j = i + n;
  for (;;) {
    const k = s.indexOf(fence, j);
    if (k < 0) return null;
    let e = k;
    while (s[e] === "`") e++;
    if (e - k === n) {
      let v = s.slice(i + n, k);
      // One space on each side lets a span start or end with a backtick.
      if (v.length > 2 && v[0] === " " && v[v.length - 1] === " " && v.trim()) v = v.slice(1, -1);
      if (!v) return null;
      return { v, end: k + n };
    }
    j = e;
  }
}

/**
 * Matches closers with the nearest opener of the same character, innermost
 * first; what is left of a run afterwards is plain text.
 * @param {Item[]} items
 * @returns {Inline[]}
 */
function resolveEmphasis(items) {
  /** @type {Record<string, number>} lowest index worth searching per character */
  const bottom = { "*": -1, _: -1, "~": -1 };
  let i = 0;
  while (i < items.length) {
    const closer = items[i];
    if (!("d" in closer) || !closer.close || closer.n === 0) {
      i++;
      continue;
    }
    let j = i - 1;
    for (; j > bottom[closer.d]; j--) {
      const o = items[j];
      if ("d" in o && o.d === closer.d && o.open && o.n > 0) break;
    }
    if (j <= bottom[closer.d]) {
      if (!closer.open) bottom[closer.d] = i - 1;
      i++;
      continue;
    }
    const opener = /** @type {Delim} */ (items[j]);
    const use = closer.d === "~" ? 2 : opener.n >= 2 && closer.n >= 2 ? 2 : 1;
    /** @type {Inline} */
    const node = { t: closer.d === "~" ? "s" : use === 2 ? "b" : "i", c: flatten(items.slice(j + 1, i)) };
    opener.n -= use;
    closer.n -= use;
    items.splice(j + 1, i - j - 1, node);
    i = j + 2;
    if (opener.n === 0) {
      items.splice(j, 1);
      i--;
    }
    if (closer.n === 0) items.splice(i, 1);
  }
  return flatten(items);
}

/**
 * Leftover delimiters become text; neighbouring texts merge.
 * @param {Item[]} items
 * @returns {Inline[]}
 */
function flatten(items) {
  /** @type {Inline[]} */
  const out = [];
  for (const it of items) {
    /** @type {Inline} */
    const node = "d" in it ? { t: "text", v: it.d.repeat(it.n) } : it;
    const last = out[out.length - 1];
    if (node.t === "text" && !node.v) continue;
    if (node.t === "text" && last && last.t === "text") out[out.length - 1] = { t: "text", v: last.v + node.v };
    else out.push(node);
  }
  return out;
}

// Characters that end an address written in running text.
const URL_STOP = /[\s<>"'`]/;
const TRAILING = /[.,;:!?*_~]$/;

/**
 * An http or https address in running text. Trailing punctuation and an
 * unbalanced closing parenthesis belong to the sentence, not the address.
 * @param {string} s
 * @param {number} i
 */
function link(s, i) {
  const lower = s.slice(i, i + 8).toLowerCase();
  if (!lower.startsWith("http://") && !lower.startsWith("https://")) return null;
  let j = i;
  while (j < s.length && !URL_STOP.test(s[j])) j++;
  let v = s.slice(i, j);
  for (;;) {
    if (TRAILING.test(v)) v = v.slice(0, -1);
    else if (v.endsWith(")") && count(v, "(") < count(v, ")")) v = v.slice(0, -1);
    else break;
  }
  const href = safeHref(v);
  if (!href) return null;
  return { node: /** @type {Inline} */ ({ t: "link", href, v }), end: i + v.length };
}

/** @param {string} v @param {string} c */
function count(v, c) {
  let n = 0;
  for (const x of v) if (x === c) n++;
  return n;
}

/** @param {string | undefined} c */
function isWordChar(c) {
  return c !== undefined && /[\p{L}\p{N}_]/u.test(c);
}

/**
 * The address as a link target, or null unless it is a well-formed http or
 * https URL with a host.
 * @param {string} v
 */
export function safeHref(v) {
  let u;
  try {
    u = new URL(v);
  } catch {
    return null;
  }
  if ((u.protocol !== "http:" && u.protocol !== "https:") || !u.hostname) return null;
  return u.href;
}

/**
 * Whether the blocks are nothing but custom emoji (and white space), shown
 * larger then.
 * @param {Block[]} blocks
 */
export function onlyEmoji(blocks) {
  if (blocks.length !== 1 || blocks[0].t !== "p") return false;
  let any = false;
  for (const n of blocks[0].c) {
    if (n.t === "emoji") any = true;
    else if (!(n.t === "text" && !n.v.trim())) return false;
  }
  return any;
}

/**
 * @typedef {{emojiUrl(name: string): string | undefined, linkTabIndex?: string}} RenderContext
 */

/**
 * Message text as virtual nodes.
 * @param {string} text
 * @param {EmojiNames & RenderContext} [ctx]
 */
export function renderMarkdown(text, ctx) {
  /** @type {EmojiNames & RenderContext} */
  const emoji = ctx ?? { has: () => false, emojiUrl: () => undefined };
  const blocks = parse(text, emoji);
  const big = onlyEmoji(blocks);
  return blocks.map((b, i) => blockNode(b, i, emoji, big));
}

/**
 * @param {Block} b
 * @param {number} key
 * @param {RenderContext} ctx
 * @param {boolean} big
 * @returns {import("preact").VNode}
 */
function blockNode(b, key, ctx, big) {
  switch (b.t) {
    case "pre":
      return h("pre", { key, class: "md-pre" }, h("code", { "data-lang": b.lang || undefined }, b.v));
    case "quote":
      return h("blockquote", { key, class: "md-quote" }, b.c.map((x, k) => blockNode(x, k, ctx, false)));
    default:
      return h("p", { key, class: big ? "md-p md-big" : "md-p" }, inlineNodes(b.c, ctx));
  }
}

/**
 * @param {Inline[]} nodes
 * @param {RenderContext} ctx
 * @returns {Array<import("preact").VNode | string>}
 */
function inlineNodes(nodes, ctx) {
  return nodes.map((n, key) => {
    switch (n.t) {
      case "text":
        return n.v;
      case "br":
        return h("br", { key });
      case "code":
        return h("code", { key, class: "md-code" }, n.v);
      case "b":
        return h("strong", { key }, inlineNodes(n.c, ctx));
      case "i":
        return h("em", { key }, inlineNodes(n.c, ctx));
      case "s":
        return h("del", { key }, inlineNodes(n.c, ctx));
      case "link":
        return h("a", { key, href: n.href, target: "_blank", rel: "noopener noreferrer", tabindex: ctx.linkTabIndex }, n.v);
      case "emoji": {
        const src = ctx.emojiUrl(n.name);
        if (!src) return ":" + n.name + ":";
        const label = ":" + n.name + ":";
        return h("img", { key, class: "md-emoji", src, alt: label, title: label, draggable: false });
      }
    }
    return "";
  });
}

/**
 * Plain text of a message for previews (reply quotes, notifications): the
 * markers go, the words stay.
 * @param {string} text
 */
export function plainText(text) {
  /** @param {Inline[]} nodes @returns {string} */
  const inl = (nodes) =>
    nodes
      .map((n) =>
        n.t === "text" || n.t === "code" || n.t === "link"
          ? n.v
          : n.t === "br"
            ? " "
            : n.t === "emoji"
              ? ":" + n.name + ":"
              : inl(n.c),
      )
      .join("");
  /** @param {Block[]} blocks @returns {string} */
  const blk = (blocks) => blocks.map((b) => (b.t === "p" ? inl(b.c) : b.t === "pre" ? b.v : blk(b.c))).join(" ");
  return blk(parse(text)).replace(/\s+/g, " ").trim();
}
