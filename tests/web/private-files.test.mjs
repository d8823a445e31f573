// Encrypted attachments, edits and conversation deletion in direct messages,
// in two real browsers: the uploaded file is ciphertext on the server's disk,
// served as application/octet-stream, and opens in the recipient's browser
// under its real name and type.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startServer, openProfile, signUp, screenshot } from "./support.mjs";
import { waitForMessage, openConversation } from "./private-support.mjs";

/** @type {Awaited<ReturnType<typeof startServer>>} */
let server;
/** @type {Awaited<ReturnType<typeof openProfile>>} */
let alice;
/** @type {Awaited<ReturnType<typeof openProfile>>} */
let bob;
let files = "";

const aria = (name, role) => `::-p-aria(${name}[role="${role}"])`;
// A 2x2 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==",
  "base64",
);

before(async () => {
  files = mkdtempSync(join(tmpdir(), "zerv-private-files-"));
  server = await startServer({ extraToml: "[registration]\nopen = true\n" });
  alice = await openProfile(server);
  await alice.open();
  await signUp(alice.page, { username: "alice", displayName: "Alice" });
  bob = await openProfile(server);
  await bob.open();
  await signUp(bob.page, { username: "bob", displayName: "Bob" });
});

after(async () => {
  await alice?.close();
  await bob?.close();
  await server?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

test("a picture sent in a direct message is encrypted before upload and opens for the recipient", async () => {
  // From the member list's "Send message", once Bob's row has moved to the online list.
  await alice.page.waitForFunction(() =>
    [...document.querySelectorAll(".members .member-on")].some((r) => /bob/i.test(r.textContent) && r.querySelector('button[aria-label="Send message"]')),
  );
  await alice.page.evaluate(() => {
    const row = [...document.querySelectorAll(".members .member-on")].find((r) => /bob/i.test(r.textContent));
    /** @type {HTMLButtonElement} */ (row.querySelector('button[aria-label="Send message"]')).click();
  });
  const box = await alice.page.waitForSelector(aria("Message @bob", "textbox"));

  const path = join(files, "sunset.png");
  writeFileSync(path, PNG);
  const before = new Set(readdirSync(join(server.dir, "data", "uploads")));
  const input = await alice.page.$(".private-composer input[type=file]");
  await /** @type {import("puppeteer-core").ElementHandle<HTMLInputElement>} */ (input).uploadFile(path);
  await box.type("the view from here");
  await alice.page.keyboard.press("Enter");
  await waitForMessage(alice.page, "the view from here");

  // On the server: an opaque file under a neutral name.
  const added = readdirSync(join(server.dir, "data", "uploads")).filter((n) => !before.has(n) && n !== "tmp");
  assert.equal(added.length, 1);
  assert.match(added[0], /\.bin$/);
  const stored = readFileSync(join(server.dir, "data", "uploads", added[0]));
  assert.equal(stored.subarray(0, 6).toString("latin1"), "ZRVE\u0000\u0001");
  assert.ok(!stored.includes(PNG.subarray(1, 8)), "no PNG signature in the stored file");
  assert.equal(stored.length, 6 + PNG.length + 16);
  const served = await fetch(`${server.url}/api/uploads/${added[0]}`, { method: "HEAD" });
  assert.equal(served.headers.get("content-type"), "application/octet-stream");

  await openConversation(bob.page, "Alice");
  await waitForMessage(bob.page, "the view from here");
  const img = await bob.page.waitForSelector('.private-attachment img[alt="sunset.png"]');
  await bob.page.waitForFunction((e) => e.complete && e.naturalWidth === 2, {}, img);
  assert.match(await img.evaluate((e) => e.src), /^blob:/);
  await bob.page.waitForSelector(aria("Download sunset.png", "button"));
  await screenshot(bob.page, "private-attachment");
  assert.deepEqual(alice.complaints(), []);
  assert.deepEqual(bob.complaints(), []);
});

test("an edit reaches the other side, and deleting the conversation removes it for both", async () => {
  await alice.page.evaluate(() => {
    const row = [...document.querySelectorAll(".private-msg")].find((r) => r.querySelector(".private-msg-text")?.textContent === "the view from here");
    /** @type {HTMLButtonElement} */ ([...row.querySelectorAll("button")].find((b) => b.textContent === "Edit")).click();
  });
  const edit = await alice.page.waitForSelector(aria("Edit message", "textbox"));
  await edit.click({ count: 3 });
  await alice.page.keyboard.down("Control");
  await alice.page.keyboard.press("a");
  await alice.page.keyboard.up("Control");
  await edit.type("the view from the hill");
  await (await alice.page.waitForSelector(aria("Save", "button"))).click();
  await waitForMessage(bob.page, "the view from the hill");
  await bob.page.waitForFunction(() => document.querySelector(".private-edited")?.textContent === "(edited)");

  await (await bob.page.waitForSelector(aria("Delete conversation", "button"))).click();
  const dialog = await bob.page.waitForSelector(aria("Delete conversation", "alertdialog"));
  await (await dialog.waitForSelector(aria("Delete", "button"))).click();
  for (const p of [alice, bob]) {
    await p.page.waitForFunction(() => !document.querySelector(".private-nav .private-list")?.textContent.includes("Bob") && !document.querySelector(".private-nav .private-list")?.textContent.includes("Alice"));
    assert.equal(await p.page.$(".conversation"), null, "the conversation view closed");
  }
  assert.deepEqual(alice.complaints(), []);
  assert.deepEqual(bob.complaints(), []);
});
