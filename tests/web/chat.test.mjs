// The text chat in two real browsers against the real server: live messages
// both ways, history paging, replies, edits, deletions, reactions, uploads
// (inline pictures, a resumable upload cut off and resumed), channel
// management and catching up after the server restarts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash, generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { startServer, openProfile, signUp, screenshot, apiCall, contrastIssues, tokenOf } from "./support.mjs";

/** @type {Awaited<ReturnType<typeof startServer>>} */
let server;
/** @type {Awaited<ReturnType<typeof openProfile>>} */
let alice;
/** @type {Awaited<ReturnType<typeof openProfile>>} */
let bob;
/** @type {Awaited<ReturnType<typeof nodeUser>>} */
let carol;
let files = "";

const aria = (name, role) => `::-p-aria(${name}[role="${role}"])`;

before(async () => {
  files = mkdtempSync(join(tmpdir(), "zerv-chat-files-"));
  server = await startServer({ extraToml: "[registration]\nopen = true\n" });
  alice = await openProfile(server);
  await alice.open();
  await signUp(alice.page, { username: "alice", displayName: "Alice" });
  bob = await openProfile(server, { colorScheme: "dark" });
  await bob.open();
  await signUp(bob.page, { username: "bob", displayName: "Bob" });
  for (const p of [alice, bob]) await p.page.waitForSelector(aria("general", "link"));
  carol = await nodeUser("carol");
});

after(async () => {
  await alice?.close();
  await bob?.close();
  await server?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

/**
 * A member without a browser, with a key of its own, who posts through the
 * API.
 * @param {string} username
 */
async function nodeUser(username) {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const hex = publicKey.export({ format: "der", type: "spki" }).subarray(12).toString("hex");
  const challenge = await apiCall(server, "POST", "/api/auth/challenge", { body: { public_key: hex, username } });
  assert.equal(challenge.status, 200);
  const signature = sign(null, Buffer.from(challenge.body.nonce, "hex"), privateKey).toString("hex");
  const verify = await apiCall(server, "POST", "/api/auth/verify", { body: { public_key: hex, nonce: challenge.body.nonce, signature } });
  assert.equal(verify.status, 200);
  const token = verify.body.access_token;
  return {
    user: verify.body.user,
    /** @param {string} method @param {string} path @param {any} [body] */
    call: (method, path, body) => apiCall(server, method, path, { token, body }),
  };
}

/** @param {import("puppeteer-core").Page} page @param {string} channel */
async function composer(page, channel) {
  return page.waitForSelector(aria(`Message #${channel}`, "textbox"));
}

/** @param {import("puppeteer-core").Page} page @param {string} channel @param {string} text */
async function send(page, channel, text) {
  const box = await composer(page, channel);
  await box.click();
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    if (i > 0) {
      await page.keyboard.down("Shift");
      await page.keyboard.press("Enter");
      await page.keyboard.up("Shift");
    }
    await box.type(lines[i]);
  }
  await page.keyboard.press("Enter");
}

/**
 * Waits for a message whose text contains `text` and answers its article.
 * @param {import("puppeteer-core").Page} page
 * @param {string} text
 */
async function message(page, text) {
  const handle = await page.waitForFunction(
    (t) => [...document.querySelectorAll('[role="log"] article')].find((a) => a.querySelector(".msg-body")?.textContent.includes(t)),
    {},
    text,
  );
  return /** @type {import("puppeteer-core").ElementHandle<Element>} */ (handle);
}

/** @param {import("puppeteer-core").Page} page @param {string} text */
async function gone(page, text) {
  await page.waitForFunction(
    (t) => ![...document.querySelectorAll('[role="log"] article .msg-body')].some((b) => b.textContent.includes(t)),
    {},
    text,
  );
}

/**
 * Uses one of a message's action buttons (they show on hover or focus).
 * @param {import("puppeteer-core").Page} page
 * @param {string} text
 * @param {string} label
 */
async function act(page, text, label) {
  const article = await message(page, text);
  await article.hover();
  const button = await article.waitForSelector(`button[aria-label="${label}"]`, { visible: true });
  await button.click();
}

/** @param {import("puppeteer-core").Page} page @param {string} name */
async function openChannel(page, name) {
  await (await page.waitForSelector(aria(name, "link"))).click();
  await composer(page, name);
}

/** A small PNG of one colour. @param {number} w @param {number} h */
function png(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => [40, 120, 200]).flat())]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/** @param {string} name */
async function channelId(name) {
  const list = await carol.call("GET", "/api/channels");
  const ch = list.body.find((c) => c.name === name);
  assert.ok(ch, `channel ${name} exists`);
  return ch.id;
}

test("two members chat live both ways, with typing shown", async () => {
  await send(alice.page, "general", "Hello from Alice");
  await message(bob.page, "Hello from Alice");
  await send(bob.page, "general", "Hi Alice\nsecond line");
  const article = await message(alice.page, "Hi Alice");
  assert.equal(await article.evaluate((a) => a.querySelectorAll(".msg-body br").length), 1);
  assert.equal(await article.evaluate((a) => a.querySelector(".msg-name")?.textContent), "Bob");

  // Typing without sending shows on the other side.
  const box = await composer(bob.page, "general");
  await box.type("still writ");
  await alice.page.waitForFunction(() => document.querySelector(".typing")?.textContent === "Bob is typing…");
  await box.evaluate((el) => el.blur());

  // One author's consecutive messages form a group under one name.
  await send(bob.page, "general", "and a third");
  await alice.page.waitForFunction(() => {
    const last = [...document.querySelectorAll('[role="log"] article')].pop();
    return last?.classList.contains("msg-grouped") && last.textContent.includes("still writand a third");
  });
  await screenshot(alice.page, "chat-general-light");
  await screenshot(bob.page, "chat-general-dark");
  // Text is readable in both schemes, the message's buttons included.
  await (await message(alice.page, "Hello from Alice")).hover();
  await (await message(bob.page, "Hello from Alice")).hover();
  assert.deepEqual(await contrastIssues(alice.page), []);
  assert.deepEqual(await contrastIssues(bob.page), []);
});

test("markup and script in a message appear as text; links are safe", async () => {
  const text = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script> **bold** see https://example.com/x.';
  await send(alice.page, "general", text);
  const article = await message(bob.page, "<script>window.__pwned=2</script>");
  const seen = await article.evaluate((a) => {
    const body = a.querySelector(".msg-body");
    const link = body.querySelector("a");
    return {
      images: body.querySelectorAll("img").length,
      scripts: document.querySelectorAll('[role="log"] script').length,
      bold: body.querySelector("strong")?.textContent,
      href: link?.getAttribute("href"),
      rel: link?.getAttribute("rel"),
      target: link?.getAttribute("target"),
      // @ts-ignore set only if the text ran
      pwned: window.__pwned ?? null,
    };
  });
  assert.deepEqual(seen, {
    images: 0,
    scripts: 0,
    bold: "bold",
    href: "https://example.com/x",
    rel: "noopener noreferrer",
    target: "_blank",
    pwned: null,
  });
});

test("reply, edit, reaction and delete reach the other member", async () => {
  await send(alice.page, "general", "Original message");
  await act(bob.page, "Original message", "Reply");
  await bob.page.waitForFunction(() => document.querySelector(".reply-bar")?.textContent.includes("Replying to Alice"));
  await send(bob.page, "general", "A reply to it");
  const reply = await message(alice.page, "A reply to it");
  await alice.page.waitForFunction((a) => a.querySelector(".msg-reply")?.textContent.includes("Original message"), {}, reply);

  await act(alice.page, "Original message", "Edit");
  const edit = await alice.page.waitForSelector(aria("Edit message", "textbox"));
  await edit.click({ count: 3 });
  await alice.page.keyboard.down("Control");
  await alice.page.keyboard.press("a");
  await alice.page.keyboard.up("Control");
  await edit.type("Edited message");
  await alice.page.keyboard.press("Enter");
  const edited = await message(bob.page, "Edited message");
  await bob.page.waitForFunction((a) => a.querySelector(".msg-edited")?.textContent === "(edited)", {}, edited);

  await act(bob.page, "Edited message", "Add reaction");
  const search = await bob.page.waitForSelector(aria("Search emoji", "textbox"));
  await search.type("thumbs up");
  await screenshot(bob.page, "chat-emoji-picker");
  await (await bob.page.waitForSelector('dialog[open] button[aria-label="thumbs up"]')).click();
  const onAlice = await message(alice.page, "Edited message");
  const chip = await onAlice.waitForSelector('button[aria-label="thumbs up: 1"]');
  assert.equal(await chip.evaluate((b) => b.getAttribute("aria-pressed")), "false");
  await chip.click();
  const both = await (await message(bob.page, "Edited message")).waitForSelector('button[aria-label="thumbs up: 2"]');
  assert.equal(await both.evaluate((b) => b.getAttribute("aria-pressed")), "true");
  await screenshot(bob.page, "chat-reply-edit-reaction");
  assert.deepEqual(await contrastIssues(bob.page), []);

  // Escape closes the picker without reacting.
  await act(alice.page, "Edited message", "Add reaction");
  await alice.page.waitForSelector("dialog[open]");
  await alice.page.keyboard.press("Escape");
  await alice.page.waitForFunction(() => !document.querySelector("dialog[open]"));

  await act(alice.page, "Edited message", "Delete");
  await (await alice.page.waitForSelector('dialog[open] ::-p-aria(Delete message[role="button"])')).click();
  await gone(bob.page, "Edited message");
  await gone(alice.page, "Edited message");
  // The reply stays, without the quote of what was deleted.
  const orphan = await message(bob.page, "A reply to it");
  await bob.page.waitForFunction((a) => !a.querySelector(".msg-reply"), {}, orphan);
});

test("a webhook's post shows under the hook's name, not its creator's", async () => {
  const owner = await tokenOf(alice.page);
  const id = await channelId("general");
  const hook = await apiCall(server, "POST", "/api/webhooks", { token: owner, body: { channel_id: id, name: "Deploy bot" } });
  assert.equal(hook.status, 201);
  const sent = await apiCall(server, "POST", `/api/webhooks/${hook.body.id}/${hook.body.token}`, { body: { content: "build 42 is out" } });
  assert.ok(sent.status < 300, `webhook post answered ${sent.status}`);
  const article = await message(bob.page, "build 42 is out");
  assert.equal(await article.evaluate((a) => a.querySelector(".msg-name").textContent), "Deploy bot");
  assert.equal(await article.evaluate((a) => a.querySelector(".badge")?.textContent), "Webhook");
  // The creator keeps their own name everywhere else.
  await send(alice.page, "general", "after the hook");
  const next = await message(bob.page, "after the hook");
  assert.equal(await next.evaluate((a) => a.querySelector(".msg-name")?.textContent), "Alice");
  assert.ok(await bob.page.$eval('aside[aria-label="Members"]', (m) => m.textContent.includes("Alice") && !m.textContent.includes("[webhook]")));
});

test("a member can only edit and delete their own messages", async () => {
  await send(alice.page, "general", "Alice's own words");
  const article = await message(bob.page, "Alice's own words");
  await article.hover();
  const labels = await article.$$eval("button[aria-label]", (bs) => bs.map((b) => b.getAttribute("aria-label")));
  assert.deepEqual(labels, ["Reply", "Add reaction"]);
  // The owner holds every permission, so pinning and hiding are offered.
  const mine = await message(alice.page, "Alice's own words");
  await mine.hover();
  const ownerLabels = await mine.$$eval("button[aria-label]", (bs) => bs.map((b) => b.getAttribute("aria-label")));
  assert.deepEqual(ownerLabels, ["Reply", "Add reaction", "Edit", "Pin", "Hide", "Delete"]);
  await act(alice.page, "Alice's own words", "Pin");
  await bob.page.waitForFunction((a) => a.classList.contains("msg-pinned"), {}, article);
});

test("pinned messages are listed; a hidden message leaves the history", async () => {
  await (await bob.page.waitForSelector(aria("Pinned messages", "button"))).click();
  await bob.page.waitForSelector("dialog[open] ::-p-text(Alice's own words)");
  await bob.page.keyboard.press("Escape");
  await bob.page.waitForFunction(() => !document.querySelector("dialog[open]"));

  await send(bob.page, "general", "Something to hide");
  await act(alice.page, "Something to hide", "Hide");
  // Hidden by the owner, it is seen by nobody, its author included.
  await gone(bob.page, "Something to hide");
  await gone(alice.page, "Something to hide");
});

test("keyboard: arrow keys walk the messages, Tab reaches their buttons", async () => {
  const box = await composer(alice.page, "general");
  await box.click();
  // From the composer back into the list, then up through the messages.
  await alice.page.keyboard.down("Shift");
  for (let i = 0; i < 4; i++) {
    await alice.page.keyboard.press("Tab");
    if (await alice.page.evaluate(() => document.activeElement?.getAttribute("role") === "log")) break;
  }
  await alice.page.keyboard.up("Shift");
  assert.equal(await alice.page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Messages");
  await alice.page.keyboard.press("ArrowUp");
  await alice.page.keyboard.press("ArrowUp");
  const focused = await alice.page.evaluate(() => document.activeElement?.tagName);
  assert.equal(focused, "ARTICLE");
  await alice.page.keyboard.press("Tab");
  const label = await alice.page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
  assert.equal(label, "Reply");
  await alice.page.keyboard.press("Enter");
  await alice.page.waitForFunction(() => document.querySelector(".reply-bar"));
  // Escape in the composer drops the reply.
  await alice.page.waitForFunction(() => document.activeElement?.id === "composer-input");
  await alice.page.keyboard.press("Escape");
  await alice.page.waitForFunction(() => !document.querySelector(".reply-bar"));
});

test("files attach by paste and by drop", async () => {
  await composer(alice.page, "general");
  await alice.page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["pasted words\n"], "pasted.txt", { type: "text/plain" }));
    const box = document.getElementById("composer-input");
    box.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await alice.page.waitForSelector(".upload ::-p-text(pasted.txt)");
  await alice.page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["dropped words\n"], "dropped.txt", { type: "text/plain" }));
    const target = document.querySelector('[role="log"]');
    target.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
    target.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await alice.page.waitForSelector(".upload ::-p-text(dropped.txt)");
  await alice.page.waitForFunction(() => [...document.querySelectorAll(".upload-status")].every((s) => s.textContent === "Uploaded"));
  await send(alice.page, "general", "two files");
  const article = await message(bob.page, "two files");
  const names = await article.$$eval(".att-file .att-name", (els) => els.map((e) => e.textContent));
  assert.deepEqual(names, ["pasted.txt", "dropped.txt"]);
});

test("channels and categories are managed by those who may", async () => {
  assert.equal(await bob.page.$(aria("Create channel", "button")), null);
  await (await alice.page.waitForSelector(aria("Create channel", "button"))).click();
  await (await alice.page.waitForSelector(aria("Channel name", "textbox"))).type("history");
  await screenshot(alice.page, "chat-create-channel");
  await (await alice.page.waitForSelector('dialog[open] ::-p-aria(Create[role="button"])')).click();
  await composer(alice.page, "history");
  await bob.page.waitForSelector(aria("history", "link"));

  // An error is shown in the dialog, in the server's words.
  await (await alice.page.waitForSelector(aria("Create category", "button"))).click();
  await (await alice.page.waitForSelector(aria("Category name", "textbox"))).type("   ");
  await (await alice.page.waitForSelector('dialog[open] ::-p-aria(Create[role="button"])')).click();
  await alice.page.waitForFunction(() => document.querySelector("dialog[open] [role=alert]")?.textContent === "category name must be 1-64 characters");
  const name = await alice.page.waitForSelector(aria("Category name", "textbox"));
  await name.click({ count: 3 });
  await name.type("Games");
  await (await alice.page.waitForSelector('dialog[open] ::-p-aria(Create[role="button"])')).click();
  await bob.page.waitForSelector("::-p-text(Games)");

  // A channel moved into the category and renamed; another created and deleted.
  const tmp = await carol.call("POST", "/api/channels", { name: "scratch", topic: "", type: "text" });
  assert.equal(tmp.status, 403);
  await (await alice.page.waitForSelector(aria("Create channel", "button"))).click();
  await (await alice.page.waitForSelector(aria("Channel name", "textbox"))).type("lobby");
  await (await alice.page.waitForSelector('dialog[open] ::-p-aria(Voice[role="radio"])')).click();
  await (await alice.page.waitForSelector('dialog[open] ::-p-aria(Create[role="button"])')).click();
  await bob.page.waitForSelector(aria("lobby", "link"));
  await (await alice.page.waitForSelector(aria("Edit channel lobby", "button"))).click();
  await alice.page.select("dialog[open] select", (await alice.page.$eval("dialog[open] select", (s) => [...s.options].find((o) => o.textContent === "Games").value)));
  await (await alice.page.waitForSelector('dialog[open] ::-p-aria(Save[role="button"])')).click();
  await bob.page.waitForFunction(() => {
    const heading = [...document.querySelectorAll("nav h2")].find((h) => h.textContent.includes("Games"));
    return heading?.closest("section")?.textContent.includes("lobby");
  });
  await (await alice.page.waitForSelector(aria("Edit channel lobby", "button"))).click();
  await (await alice.page.waitForSelector('dialog[open] ::-p-aria(Delete channel[role="button"])')).click();
  await (await alice.page.waitForSelector('dialog[open] ::-p-aria(Delete channel and its messages[role="button"])')).click();
  await bob.page.waitForFunction(() => !document.querySelector('nav a[href*="/app/channels/"]')?.closest("nav").textContent.includes("lobby"));

  // Moving a channel up reorders it for everyone.
  await (await alice.page.waitForSelector(aria("Edit channel history", "button"))).click();
  await (await alice.page.waitForSelector('dialog[open] ::-p-aria(Move up[role="button"])')).click();
  await alice.page.keyboard.press("Escape");
  await bob.page.waitForFunction(() => {
    const names = [...document.querySelectorAll("nav a")].map((a) => a.textContent.replace(/^#/, ""));
    return names.indexOf("history") >= 0 && names.indexOf("history") < names.indexOf("general");
  });

  // A role given in the meantime shows its controls once the page looks again.
  const owner = await tokenOf(alice.page);
  const role = await apiCall(server, "POST", "/api/roles", { token: owner, body: { name: "builders", permissions: 8 } });
  assert.equal(role.status, 201);
  const bobId = (await apiCall(server, "GET", "/api/users", { token: owner })).body.find((u) => u.username === "bob").id;
  assert.equal((await apiCall(server, "PUT", `/api/users/${bobId}/roles/${role.body.id}`, { token: owner })).status, 200);
  await bob.page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await bob.page.waitForSelector(aria("Create channel", "button"));
  await bob.page.waitForFunction(() => document.querySelector('aside[aria-label="Members"]')?.textContent.includes("builders"));

  // Alt+Down and Alt+Up walk through the text channels.
  await openChannel(bob.page, "history");
  await bob.page.keyboard.down("Alt");
  await bob.page.keyboard.press("ArrowDown");
  await bob.page.keyboard.up("Alt");
  await composer(bob.page, "general");
  await bob.page.keyboard.down("Alt");
  await bob.page.keyboard.press("ArrowUp");
  await bob.page.keyboard.up("Alt");
  await composer(bob.page, "history");
});

test("history loads page by page on scroll up, with none skipped or repeated", async () => {
  const id = await channelId("history");
  const total = 130;
  for (let i = 0; i < total; i++) {
    const r = await carol.call("POST", `/api/channels/${id}/messages`, { content: `history ${String(i).padStart(3, "0")}` });
    assert.equal(r.status, 201);
  }
  await openChannel(bob.page, "history");
  await message(bob.page, "history 129");
  const seen = new Set();
  let most = 0;
  for (let round = 0; round < 40; round++) {
    const state = await bob.page.evaluate(() => {
      const log = document.querySelector('[role="log"]');
      const texts = [...log.querySelectorAll("article .msg-body")].map((b) => b.textContent);
      return { texts, start: !!log.querySelector(".log-start"), articles: log.querySelectorAll("article").length };
    });
    most = Math.max(most, state.articles);
    const numbers = state.texts.filter((t) => t.startsWith("history ")).map((t) => Number(t.slice(8)));
    for (let k = 1; k < numbers.length; k++) assert.equal(numbers[k], numbers[k - 1] + 1, "messages in order, none missing");
    for (const n of numbers) seen.add(n);
    if (state.start && seen.size === total) break;
    const first = state.texts[0];
    await bob.page.evaluate(() => (document.querySelector('[role="log"]').scrollTop = 0));
    await bob.page.waitForFunction(
      (f) => {
        const log = document.querySelector('[role="log"]');
        return log.querySelector("article .msg-body")?.textContent !== f || log.querySelector(".log-start");
      },
      {},
      first,
    );
  }
  assert.equal(seen.size, total);
  assert.ok(most <= 150, `at most 150 messages in the page, saw ${most}`);
  await bob.page.waitForSelector('[role="separator"]');
  await screenshot(bob.page, "chat-history-start");
});

test("many messages arriving keep the page to a bounded window", async () => {
  const id = await channelId("general");
  await openChannel(bob.page, "general");
  await bob.page.evaluate(() => {
    const log = document.querySelector('[role="log"]');
    // @ts-ignore kept for the test
    window.__most = 0;
    new MutationObserver(() => {
      // @ts-ignore
      window.__most = Math.max(window.__most, log.querySelectorAll("article").length);
    }).observe(log, { childList: true });
  });
  const n = 600;
  let next = 0;
  const worker = async () => {
    while (next < n) {
      const i = next++;
      const r = await carol.call("POST", `/api/channels/${id}/messages`, { content: `flood ${i}` });
      assert.equal(r.status, 201);
    }
  };
  await Promise.all(Array.from({ length: 6 }, worker));
  const newest = (await carol.call("GET", `/api/channels/${id}/messages?limit=1`)).body[0];
  const last = await bob.page.waitForFunction(
    (t) => {
      const all = document.querySelectorAll('[role="log"] article .msg-body');
      return all[all.length - 1]?.textContent === t;
    },
    {},
    newest.content,
  );
  assert.ok(last);
  // @ts-ignore
  const most = await bob.page.evaluate(() => window.__most);
  assert.ok(most > 0 && most <= 150, `at most 150 messages in the page, saw ${most}`);
});

test("a picture is shown inline in the other browser, full size on demand", async () => {
  const path = join(files, "blue.png");
  writeFileSync(path, png(40, 30));
  await openChannel(alice.page, "general");
  await openChannel(bob.page, "general");
  const input = await alice.page.waitForSelector('.composer input[type="file"]');
  await input.uploadFile(path);
  await alice.page.waitForFunction(() => document.querySelector(".upload-status")?.textContent === "Uploaded");
  await send(alice.page, "general", "a blue picture");
  const article = await message(bob.page, "a blue picture");
  const img = await article.waitForSelector('img[src^="/api/uploads/"]');
  await bob.page.waitForFunction((i) => i.complete && i.naturalWidth === 40, {}, img);
  await screenshot(bob.page, "chat-image-inline");
  await (await article.waitForSelector('button[aria-label="View full size: blue.png"]')).click();
  await bob.page.waitForSelector('dialog[open] img[alt="blue.png"]');
  await screenshot(bob.page, "chat-image-full-size");
  await bob.page.keyboard.press("Escape");
  await bob.page.waitForFunction(() => !document.querySelector("dialog[open]"));

  // A video (known by its WebM signature) plays inline, with a full-size view too.
  const clip = join(files, "clip.webm");
  writeFileSync(clip, Buffer.concat([Buffer.from([0x1a, 0x45, 0xdf, 0xa3]), randomBytes(2048)]));
  await (await alice.page.waitForSelector('.composer input[type="file"]')).uploadFile(clip);
  await alice.page.waitForFunction(() => document.querySelector(".upload-status")?.textContent === "Uploaded");
  await send(alice.page, "general", "a short clip");
  const withVideo = await message(bob.page, "a short clip");
  await withVideo.waitForSelector('video[src^="/api/uploads/"][aria-label="clip.webm"]');
  await withVideo.hover();
  await (await withVideo.waitForSelector("::-p-text(View full size)")).click();
  await bob.page.waitForSelector('dialog[open] video[aria-label="clip.webm"]');
  await bob.page.keyboard.press("Escape");
  await bob.page.waitForFunction(() => !document.querySelector("dialog[open]"));
});

test("a large upload is resumed after the connection drops", async () => {
  const path = join(files, "big.bin");
  const data = randomBytes(6 * 1024 * 1024);
  writeFileSync(path, data);
  const before = server.log().length;
  // Slow enough to catch it half-way.
  await alice.page.emulateNetworkConditions({ download: 50 * 1024 * 1024, upload: 2 * 1024 * 1024, latency: 2 });
  const input = await alice.page.waitForSelector('.composer input[type="file"]');
  await input.uploadFile(path);
  await alice.page.waitForFunction(() => Number(document.querySelector(".upload progress")?.getAttribute("value")) >= 25);
  await screenshot(alice.page, "chat-upload-progress");
  await alice.page.setOfflineMode(true);
  await alice.page.waitForFunction(() => document.querySelector(".upload-status")?.textContent === "Connection lost, retrying…");
  await alice.page.setOfflineMode(false);
  await alice.page.emulateNetworkConditions(null);
  await alice.page.waitForFunction(() => document.querySelector(".upload-status")?.textContent === "Uploaded", { timeout: 60000 });
  await send(alice.page, "general", "the big file");
  const article = await message(bob.page, "the big file");
  const card = await article.waitForSelector(".att-file a");
  assert.equal(await card.evaluate((a) => a.textContent), "big.bin");
  assert.equal(await article.evaluate((a) => a.querySelector(".att-size").textContent), "6 MB");
  const href = await card.evaluate((a) => a.getAttribute("href"));
  const got = Buffer.from(await (await fetch(server.url + href)).arrayBuffer());
  assert.equal(createHash("sha256").update(got).digest("hex"), createHash("sha256").update(data).digest("hex"));
  // It went on from where the server stood, not from the start.
  const log = server.log().slice(before);
  assert.match(log, /HEAD \/api\/upload\/[0-9a-f-]+ 204/);
  const chunks = (log.match(/PATCH \/api\/upload\/[0-9a-f-]+ 20[01]/g) ?? []).length;
  assert.ok(chunks >= 24 && chunks <= 26, `24 chunks and the one cut off, saw ${chunks}`);
});

test("messages posted while a member was cut off appear after the reconnect", async () => {
  const id = await channelId("general");
  await openChannel(bob.page, "general");
  await bob.page.setOfflineMode(true);
  await server.restart();
  for (const t of ["while away 1", "while away 2", "while away 3"]) {
    assert.equal((await carol.call("POST", `/api/channels/${id}/messages`, { content: t })).status, 201);
  }
  await bob.page.setOfflineMode(false);
  for (const t of ["while away 1", "while away 2", "while away 3"]) await message(bob.page, t);
  await message(alice.page, "while away 3");
  // Each exactly once.
  const counts = await bob.page.evaluate(() =>
    [...document.querySelectorAll('[role="log"] article .msg-body')].filter((b) => b.textContent.startsWith("while away")).length,
  );
  assert.equal(counts, 3);
  // And the live connection works again.
  await send(bob.page, "general", "back again");
  await message(alice.page, "back again");
});

test("own profile: display name and avatar", async () => {
  await (await bob.page.waitForSelector(aria("Profile", "button"))).click();
  const name = await bob.page.waitForSelector(aria("Display name", "textbox"));
  await name.click({ count: 3 });
  await name.type("Robert");
  await (await bob.page.waitForSelector('dialog[open] ::-p-aria(Save display name[role="button"])')).click();
  await bob.page.waitForSelector("dialog[open] ::-p-text(Display name saved.)");
  const path = join(files, "me.png");
  writeFileSync(path, png(64, 64));
  const input = await bob.page.waitForSelector('dialog[open] input[type="file"]');
  await input.uploadFile(path);
  await bob.page.waitForSelector("dialog[open] ::-p-text(Avatar saved.)");
  await screenshot(bob.page, "chat-profile");
  await bob.page.keyboard.press("Escape");
  // The avatar reaches the other member live.
  await alice.page.waitForFunction(() => [...document.querySelectorAll('aside[aria-label="Members"] img.avatar')].some((i) => i.getAttribute("src")?.includes("avatar_")));
  await send(bob.page, "general", "new name here");
  const article = await message(bob.page, "new name here");
  await bob.page.waitForFunction((a) => a.closest('[role="log"]') && [...document.querySelectorAll(".msg-name")].some((n) => n.textContent === "Robert"), {}, article);
});

test("members are listed online and offline", async () => {
  const members = await alice.page.waitForSelector('aside[aria-label="Members"]');
  await alice.page.waitForFunction(
    (m) => m.textContent.includes("Online — 2") && m.textContent.includes("Offline — 1") && m.textContent.includes("Owner"),
    {},
    members,
  );
});

test("no console error or CSP violation in either browser", () => {
  assert.deepEqual(alice.complaints(), []);
  assert.deepEqual(bob.complaints(), []);
});
