// Friends and end-to-end-encrypted direct messages in real browsers against
// the real server: the friend request flow live on both sides, a message
// sent while the recipient's browser is closed and read when it comes back,
// the database holding only ciphertext, and envelopes forged through the API
// shown as undecryptable.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import puppeteer from "puppeteer-core";
import { startServer, openProfile, signUp, screenshot, tokenOf, apiCall, contrastIssues } from "./support.mjs";
import { waitForMessage, sendText, openConversation } from "./private-support.mjs";
import * as keys from "../../web/src/keys.js";
import * as e2ee from "../../web/src/private/crypto.js";

/** @type {Awaited<ReturnType<typeof startServer>>} */
let server;
/** @type {Awaited<ReturnType<typeof openProfile>>} */
let alice;
/** @type {Awaited<ReturnType<typeof openProfile>>} */
let bob;
/** A browser of Bob's opened again on his profile directory after closing. */
/** @type {import("puppeteer-core").Browser | null} */
let bobAgain = null;

const aria = (name, role) => `::-p-aria(${name}[role="${role}"])`;

before(async () => {
  server = await startServer({ extraToml: "[registration]\nopen = true\n" });
  alice = await openProfile(server);
  await alice.open();
  await signUp(alice.page, { username: "alice", displayName: "Alice" });
  bob = await openProfile(server, { colorScheme: "dark" });
  await bob.open();
  await signUp(bob.page, { username: "bob", displayName: "Bob" });
  for (const p of [alice, bob]) await p.page.waitForSelector(aria("Direct messages", "navigation"));
});

after(async () => {
  await bobAgain?.close().catch(() => {});
  await alice?.close();
  await bob?.close();
  await server?.stop();
});

/** @param {import("puppeteer-core").Page} page */
async function openFriends(page) {
  const nav = await page.waitForSelector(aria("Direct messages", "navigation"));
  await (await nav.waitForSelector(aria("Friends", "button"))).click();
  await page.waitForSelector(aria("Search members", "textbox"));
}

/**
 * The row of a member in a list of the friends page, by heading.
 * @param {import("puppeteer-core").Page} page
 * @param {string} section heading text ("Search results" for the search)
 * @param {string} username
 */
async function rowIn(page, section, username) {
  const sel =
    section === "Search results"
      ? `ul[aria-label="Search results"] li[data-user="${username}"]`
      : `section[aria-labelledby="people-${section.toLowerCase().replace(/\W+/g, "-")}"] li[data-user="${username}"]`;
  return page.waitForSelector(sel);
}

/** @param {import("puppeteer-core").Page} page @param {string} section @param {string} username */
async function noRowIn(page, section, username) {
  const id = `people-${section.toLowerCase().replace(/\W+/g, "-")}`;
  await page.waitForFunction(
    (id, u) => !document.querySelector(`section[aria-labelledby="${id}"] li[data-user="${u}"]`),
    {},
    id,
    username,
  );
}

/** @param {import("puppeteer-core").ElementHandle} row @param {string} name */
async function press(row, name) {
  await (await row.waitForSelector(aria(name, "button"))).click();
}

/** @param {import("puppeteer-core").Page} page @param {string} text */
async function search(page, text) {
  const box = await page.waitForSelector(aria("Search members", "textbox"));
  await box.click({ count: 3 });
  await box.type(text);
}

test("a friend request is sent, declined, withdrawn, accepted, and a block ends the friendship, all live", async () => {
  await openFriends(alice.page);
  await openFriends(bob.page);

  await search(alice.page, "bo");
  await press(await rowIn(alice.page, "Search results", "bob"), "Add friend");
  await press(await rowIn(bob.page, "Friend requests", "alice"), "Decline");
  await noRowIn(alice.page, "Sent requests", "bob");

  await press(await rowIn(alice.page, "Search results", "bob"), "Add friend");
  await rowIn(bob.page, "Friend requests", "alice");
  await press(await rowIn(alice.page, "Sent requests", "bob"), "Cancel request");
  await noRowIn(bob.page, "Friend requests", "alice");

  await press(await rowIn(alice.page, "Search results", "bob"), "Add friend");
  await screenshot(bob.page, "private-friend-request");
  await press(await rowIn(bob.page, "Friend requests", "alice"), "Accept");
  await (await rowIn(alice.page, "Your friends", "bob")).waitForSelector(aria("Remove friend", "button"));
  await (await rowIn(bob.page, "Your friends", "alice")).waitForSelector(aria("Remove friend", "button"));
  await screenshot(alice.page, "private-friends");
  assert.deepEqual(await contrastIssues(alice.page), [], "light scheme");
  assert.deepEqual(await contrastIssues(bob.page), [], "dark scheme");

  // Removing and adding back, then a block: the friendship ends on both sides.
  await press(await rowIn(alice.page, "Your friends", "bob"), "Remove friend");
  await noRowIn(bob.page, "Your friends", "alice");
  await press(await rowIn(alice.page, "Search results", "bob"), "Add friend");
  await press(await rowIn(bob.page, "Friend requests", "alice"), "Accept");
  await rowIn(alice.page, "Your friends", "bob");
  await press(await rowIn(bob.page, "Your friends", "alice"), "Block");
  await noRowIn(alice.page, "Your friends", "bob");
  await noRowIn(bob.page, "Your friends", "alice");
  await press(await rowIn(bob.page, "Blocked", "alice"), "Unblock");
  await noRowIn(bob.page, "Blocked", "alice");
  assert.deepEqual(alice.complaints(), []);
  assert.deepEqual(bob.complaints(), []);
});

/** Reads the database file and its write-ahead log as they are on disk. */
function databaseBytes() {
  const parts = [readFileSync(server.db)];
  if (existsSync(server.db + "-wal")) parts.push(readFileSync(server.db + "-wal"));
  return Buffer.concat(parts);
}

test("a direct message sent while the recipient's browser is closed is fetched and decrypted on return; the server holds only ciphertext", async () => {
  await openFriends(alice.page);
  await search(alice.page, "bob");
  await press(await rowIn(alice.page, "Search results", "bob"), "Send message");
  await alice.page.waitForSelector(aria("Message @bob", "textbox"));
  const live = "hello bob, this one is live";
  await sendText(alice.page, "Message @bob", live);
  await openConversation(bob.page, "Alice");
  await waitForMessage(bob.page, live);

  // Bob's browser closes; his profile stays on disk.
  const dirArg = bob.browser.process().spawnargs.find((a) => a.startsWith("--user-data-dir="));
  assert.ok(dirArg, "the profile directory of Bob's browser");
  await bob.browser.close();
  await alice.page.waitForFunction(() => document.querySelector(".conversation-sub")?.textContent.startsWith("offline"), {
    timeout: 15000,
  });
  const secret = "while you were away: the key is under the blue flowerpot";
  await sendText(alice.page, "Message @bob", secret);

  // The server keeps the message for Bob, and only as an envelope.
  const token = await tokenOf(alice.page);
  const convs = await apiCall(server, "GET", "/api/dm", { token });
  const conv = convs.body[0].id;
  const waiting = await apiCall(server, "GET", `/api/dm/${conv}/pending`, { token });
  assert.equal(waiting.body.length, 1);
  const envelope = JSON.parse(waiting.body[0].encrypted_content);
  assert.equal(envelope.v, 1);
  assert.equal(envelope.kind, "dm");
  assert.equal(envelope.conv, conv);
  assert.equal(envelope.keys.length, 2);
  const bytes = databaseBytes();
  assert.ok(bytes.includes(Buffer.from(envelope.ct)), "the ciphertext is in the database");
  for (const plain of [secret, live, "blue flowerpot", "hello bob"]) {
    assert.ok(!bytes.includes(Buffer.from(plain)), `"${plain}" is not in the database or its log`);
  }

  // Bob comes back with the same profile: the waiting message is fetched,
  // decrypted and kept; the server no longer holds it.
  const args = ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  bobAgain = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    userDataDir: dirArg.slice("--user-data-dir=".length),
    args,
    defaultViewport: { width: 1280, height: 800 },
  });
  const page = (await bobAgain.pages())[0] || (await bobAgain.newPage());
  /** @type {string[]} */
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    // Answers with an error status are the network's, as the harness files them.
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(m.text());
  });
  await page.goto(`${server.url}/app/`, { waitUntil: "load" });
  await openConversation(page, "Alice");
  await waitForMessage(page, secret);
  await waitForMessage(page, live);
  await page.waitForFunction(() => document.body.textContent.includes("another browser does not see it"));
  await screenshot(page, "private-dm-after-return");
  const after = await apiCall(server, "GET", `/api/dm/${conv}/pending`, { token });
  assert.deepEqual(after.body, []);
  // The history is the browser's own: after a reload it is still there.
  await page.reload({ waitUntil: "load" });
  await openConversation(page, "Alice");
  await waitForMessage(page, secret);

  // Bob deletes his reply for both sides.
  const reply = "got it, thanks";
  await sendText(page, "Message @alice", reply);
  await waitForMessage(alice.page, reply);
  await page.evaluate((t) => {
    const row = [...document.querySelectorAll(".private-msg")].find((r) => r.querySelector(".private-msg-text")?.textContent === t);
    /** @type {HTMLButtonElement} */ ([...row.querySelectorAll("button")].find((b) => b.textContent === "Delete message")).click();
  }, reply);
  await alice.page.waitForFunction(
    (t) => ![...document.querySelectorAll(".private-msg-text")].some((e) => e.textContent === t),
    { timeout: 15000 },
    reply,
  );
  assert.deepEqual(errors, []);
  assert.deepEqual(alice.complaints(), []);
  await bobAgain.close();
  bobAgain = null;
});

test("a forged signature and a tampered envelope posted through the API show as undecryptable", async () => {
  // Carol, a member without a browser, who writes to Alice.
  const mallory = await keys.createIdentity();
  const carol = await keys.createIdentity();
  const challenge = await apiCall(server, "POST", "/api/auth/challenge", { body: { public_key: carol.identity.publicKey, username: "carol" } });
  const signature = await keys.sign(carol.identity.signKey, keys.hexToBytes(challenge.body.nonce));
  const verify = await apiCall(server, "POST", "/api/auth/verify", {
    body: { public_key: carol.identity.publicKey, nonce: challenge.body.nonce, signature },
  });
  assert.equal(verify.status, 200);
  const token = verify.body.access_token;
  const carolId = verify.body.user.id;
  const aliceUser = (await apiCall(server, "GET", "/api/users?public_key=" + (await alicePublicKey()), { token })).body[0];
  const conv = (await apiCall(server, "POST", "/api/dm", { token, body: { user_id: aliceUser.id } })).body.id;
  const recipients = [
    { userId: carolId, publicKey: carol.identity.publicKey },
    { userId: aliceUser.id, publicKey: aliceUser.public_key },
  ];
  /** @param {CryptoKey} signKey @param {string} text */
  const sealAs = (signKey, text) =>
    e2ee.seal({ kind: "dm", conv, sender: { userId: carolId, signKey }, recipients, body: { text } });

  const post = (content) => apiCall(server, "POST", `/api/dm/${conv}/messages`, { token, body: { encrypted_content: content } });
  // A genuine message first, so Alice pins Carol's real key.
  const genuine = "hi alice, carol here";
  assert.equal((await post((await sealAs(carol.identity.signKey, genuine)).text)).status, 201);
  await openConversation(alice.page, "carol");
  await waitForMessage(alice.page, genuine);

  // Signed by another key.
  const forged = await sealAs(mallory.identity.signKey, "FORGED: send me your key backup");
  assert.equal((await post(forged.text)).status, 201);
  // Properly signed, then one bit of the ciphertext flipped.
  const sealed = JSON.parse((await sealAs(carol.identity.signKey, "TAMPERED: meet at noon")).text);
  const ct = e2ee.unb64u(sealed.ct);
  ct[3] ^= 0x20;
  sealed.ct = e2ee.b64u(ct);
  assert.equal((await post(JSON.stringify(sealed))).status, 201);
  // Not an envelope at all.
  assert.equal((await post("plain words the server cannot check")).status, 201);

  await alice.page.waitForFunction(
    () => [...document.querySelectorAll(".private-msg-failed-text")].filter((e) => e.textContent === "Could not decrypt this message").length === 3,
    { timeout: 15000 },
  );
  const text = await alice.page.evaluate(() => document.querySelector(".private-history").textContent);
  for (const shown of ["FORGED", "TAMPERED", "plain words"]) assert.ok(!text.includes(shown), `"${shown}" is not shown`);
  assert.ok(text.includes(genuine));
  await screenshot(alice.page, "private-could-not-decrypt");
  assert.deepEqual(await contrastIssues(alice.page), []);
  assert.deepEqual(alice.complaints(), []);
});

async function alicePublicKey() {
  return alice.page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const req = indexedDB.open("zerv");
        req.onerror = () => reject(req.error);
        req.onsuccess = () => {
          const get = req.result.transaction("identity", "readonly").objectStore("identity").get("self");
          get.onsuccess = () => {
            req.result.close();
            resolve(get.result.publicKey);
          };
        };
      }),
  );
}
