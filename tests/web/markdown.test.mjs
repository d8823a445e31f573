// The message Markdown subset: what each marker becomes, what stays text, and
// that the virtual nodes carry no markup taken from the message.
import { test } from "node:test";
import assert from "node:assert/strict";
import { parse, parseInline, renderMarkdown, plainText, safeHref, onlyEmoji } from "../../web/src/chat/markdown.js";

const emoji = new Set(["party", "blob_cat"]);
const ctx = { has: (n) => emoji.has(n), emojiUrl: (n) => (emoji.has(n) ? `/api/uploads/emoji_${n}.png` : undefined) };

const t = (v) => ({ t: "text", v });

test("inline markers", async (s) => {
  const cases = [
    ["plain words", [t("plain words")]],
    ["**bold**", [{ t: "b", c: [t("bold")] }]],
    ["*it* and _it_", [{ t: "i", c: [t("it")] }, t(" and "), { t: "i", c: [t("it")] }]],
    ["~~gone~~", [{ t: "s", c: [t("gone")] }]],
    ["`a *b* c`", [{ t: "code", v: "a *b* c" }]],
    ["``a ` b``", [{ t: "code", v: "a ` b" }]],
    ["**bold *and it***", [{ t: "b", c: [t("bold "), { t: "i", c: [t("and it")] }] }]],
    ["*it **bold** it*", [{ t: "i", c: [t("it "), { t: "b", c: [t("bold")] }, t(" it")] }]],
    ["~~**x**~~", [{ t: "s", c: [{ t: "b", c: [t("x")] }] }]],
    // Markers that open nothing stay as they are.
    ["2 * 3 * 4", [t("2 * 3 * 4")]],
    ["**unclosed", [t("**unclosed")]],
    ["snake_case_name", [t("snake_case_name")]],
    ["a ~ b ~~", [t("a ~ b ~~")]],
    ["``` not closed", [t("``` not closed")]],
    ["\\*not italic\\*", [t("*not italic*")]],
    ["`**` then **b**", [{ t: "code", v: "**" }, t(" then "), { t: "b", c: [t("b")] }]],
    ["line\nnext", [t("line"), { t: "br" }, t("next")]],
  ];
  for (const [src, want] of cases) {
    await s.test(JSON.stringify(src), () => assert.deepEqual(parseInline(src), want));
  }
});

test("links in running text", async (s) => {
  const link = (v, href = new URL(v).href) => ({ t: "link", href, v });
  const cases = [
    ["see https://example.com/a?b=1.", [t("see "), link("https://example.com/a?b=1"), t(".")]],
    ["(http://example.com/x)", [t("("), link("http://example.com/x"), t(")")]],
    ["https://en.wikipedia.org/wiki/Foo_(bar)", [link("https://en.wikipedia.org/wiki/Foo_(bar)")]],
    ["HTTPS://EXAMPLE.com", [link("HTTPS://EXAMPLE.com", "https://example.com/")]],
    // Only http and https become links, and only at the start of a word.
    ["javascript:alert(1)", [t("javascript:alert(1)")]],
    ["data:text/html,<b>x</b>", [t("data:text/html,<b>x</b>")]],
    ["xhttps://example.com", [t("xhttps://example.com")]],
    ["https://", [t("https://")]],
    ["`https://example.com`", [{ t: "code", v: "https://example.com" }]],
    ["**https://example.com**", [{ t: "b", c: [link("https://example.com")] }]],
  ];
  for (const [src, want] of cases) {
    await s.test(src, () => assert.deepEqual(parseInline(src), want));
  }
  assert.equal(safeHref("ftp://example.com"), null);
  assert.equal(safeHref("http://[::1"), null);
});

test("custom emoji by name", () => {
  assert.deepEqual(parseInline("hi :party: :nope: :blob_cat:", ctx), [
    t("hi "),
    { t: "emoji", name: "party" },
    t(" :nope: "),
    { t: "emoji", name: "blob_cat" },
  ]);
  assert.deepEqual(parseInline("time 10:30:45"), [t("time 10:30:45")]);
  assert.ok(onlyEmoji(parse(":party: :party:", ctx)));
  assert.ok(!onlyEmoji(parse(":party: hi", ctx)));
});

test("blocks: code fences and quotes", () => {
  assert.deepEqual(parse("before\n```js\nlet a = **1**;\n<b>\n```\nafter"), [
    { t: "p", c: [t("before")] },
    { t: "pre", lang: "js", v: "let a = **1**;\n<b>" },
    { t: "p", c: [t("after")] },
  ]);
  assert.deepEqual(parse("> quoted *it*\n> more\nreply"), [
    { t: "quote", c: [{ t: "p", c: [t("quoted "), { t: "i", c: [t("it")] }, { t: "br" }, t("more")] }] },
    { t: "p", c: [t("reply")] },
  ]);
  // A fence without its end is ordinary text.
  assert.deepEqual(parse("```\nopen"), [{ t: "p", c: [t("```"), { t: "br" }, t("open")] }]);
  assert.deepEqual(parse(">>> deep"), [{ t: "quote", c: [{ t: "quote", c: [{ t: "quote", c: [{ t: "p", c: [t("deep")] }] }] }] }]);
  assert.deepEqual(parse("a\r\nb"), [{ t: "p", c: [t("a"), { t: "br" }, t("b")] }]);
});

// Walks virtual nodes into a list of [tag, props] and text strings.
function flatten(node, out = []) {
  if (node == null || typeof node === "boolean") return out;
  if (typeof node === "string" || typeof node === "number") {
    out.push(String(node));
    return out;
  }
  if (Array.isArray(node)) {
    for (const n of node) flatten(n, out);
    return out;
  }
  out.push([node.type, node.props]);
  flatten(node.props.children, out);
  return out;
}

test("rendering keeps markup out and sets safe link attributes", () => {
  const src = '<img src=x onerror="alert(1)"> <script>alert(2)</script> https://example.com/p :party:';
  const nodes = flatten(renderMarkdown(src, ctx));
  const tags = nodes.filter(Array.isArray).map(([tag]) => tag);
  assert.deepEqual(tags, ["p", "a", "img"]);
  const text = nodes.filter((n) => typeof n === "string").join("");
  assert.ok(text.includes('<img src=x onerror="alert(1)">'));
  assert.ok(text.includes("<script>alert(2)</script>"));
  for (const n of nodes.filter(Array.isArray)) assert.equal(n[1].dangerouslySetInnerHTML, undefined);
  const [, a] = nodes.find((n) => Array.isArray(n) && n[0] === "a");
  assert.equal(a.href, "https://example.com/p");
  assert.equal(a.target, "_blank");
  assert.equal(a.rel, "noopener noreferrer");
  const [, img] = nodes.find((n) => Array.isArray(n) && n[0] === "img");
  assert.equal(img.src, "/api/uploads/emoji_party.png");
  assert.equal(img.alt, ":party:");
});

test("rendered tags for each construct", () => {
  const tags = (src) => flatten(renderMarkdown(src, ctx)).filter(Array.isArray).map(([tag]) => tag);
  assert.deepEqual(tags("**b** *i* ~~s~~ `c`"), ["p", "strong", "em", "del", "code"]);
  assert.deepEqual(tags("```\nx\n```"), ["pre", "code"]);
  assert.deepEqual(tags("> q"), ["blockquote", "p"]);
  assert.deepEqual(tags("a\nb"), ["p", "br"]);
});

test("plain text for previews", () => {
  assert.equal(plainText("**hey** _you_\n> `x`  https://a.example"), "hey you x https://a.example");
});

test("thousands of unmatched markers stay text", () => {
  for (const src of ["*a ".repeat(1300), "**a ".repeat(1000), "_a ".repeat(1300), "~~a ".repeat(1000), "a_".repeat(2000)]) {
    assert.deepEqual(parseInline(src), [t(src)]);
  }
});
