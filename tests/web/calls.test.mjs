// Calls between two real browsers with fake camera, microphone and screen,
// against the real server: a voice channel's audio both ways, mute and the
// speaking indicator, a screen share and a camera arriving as video, a
// moderator's move followed, a direct call rung, answered, declined and hung
// up, and a 5 MiB file sent browser to browser arriving with its SHA-256.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startServer, screenshot, tokenOf, apiCall, contrastIssues } from "./support.mjs";
import { aria, caller, grows, inbound, openConnections } from "./calls-support.mjs";

/** @type {Awaited<ReturnType<typeof startServer>>} */
let server;
/** @type {Awaited<ReturnType<typeof caller>>} */
let alice;
/** @type {Awaited<ReturnType<typeof caller>>} */
let bob;
let aliceToken = "";
/** @type {Record<string, string>} */
const ids = {};
/** @type {Record<string, string>} */
const channels = {};
let files = "";

before(async () => {
  files = mkdtempSync(join(tmpdir(), "zerv-calls-files-"));
  server = await startServer({ extraToml: "[registration]\nopen = true\n" });
  alice = await caller(server, { username: "alice", displayName: "Alice" });
  bob = await caller(server, { username: "bob", displayName: "Bob", colorScheme: "dark" });
  aliceToken = await tokenOf(alice.page);
  for (const [name, p] of [["alice", alice], ["bob", bob]]) {
    ids[name] = JSON.parse(Buffer.from((await tokenOf(p.page)).split(".")[1], "base64url").toString()).uid;
  }
  for (const name of ["lounge", "stage"]) {
    const made = await apiCall(server, "POST", "/api/channels", { token: aliceToken, body: { name, type: "voice" } });
    assert.equal(made.status, 201, JSON.stringify(made.body));
    channels[name] = made.body.id;
  }
  for (const p of [alice, bob]) await p.page.waitForSelector(aria("stage", "link"));
});

after(async () => {
  await alice?.close();
  await bob?.close();
  await server?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

/** The "Join voice" / "Leave voice" button of a voice channel in the navigation. */
async function navButton(page, channel, label) {
  const item = await page.waitForFunction(
    (name) => [...document.querySelectorAll('nav[aria-label="Channels"] li')].find((li) => li.querySelector("a")?.textContent.includes(name)),
    {},
    channel,
  );
  return item.asElement().waitForSelector(aria(label, "button"));
}

/** Waits until the voice panel lists exactly these names. @param {string[]} names */
async function panelLists(page, names) {
  await page.waitForFunction(
    (want) => {
      const got = [...document.querySelectorAll('[aria-label="In voice"] .voice-person-name')].map((e) => e.textContent.replace(" (you)", "")).sort();
      return JSON.stringify(got) === JSON.stringify([...want].sort());
    },
    { timeout: 30000 },
    names,
  );
}

/** A video element by its label that has shown frames. */
async function videoPlays(page, label) {
  await page.waitForFunction(
    (l) => {
      const v = /** @type {HTMLVideoElement | null} */ (document.querySelector(`video[aria-label="${l}"]`));
      return v && v.videoWidth > 0 && v.getVideoPlaybackQuality().totalVideoFrames > 2;
    },
    { timeout: 30000 },
    label,
  );
}

/** The row of an online member in the member list, with their call buttons (by name in any case: the list may show the username). */
async function memberRow(page, name) {
  const row = await page.waitForFunction(
    (n) => [...document.querySelectorAll('aside[aria-label="Members"] li')].find((li) => li.querySelector(".member-call-actions") && li.querySelector(".member-name")?.textContent.toLowerCase().includes(n.toLowerCase()),
      ),
    {},
    name,
  );
  return row.asElement();
}

test("two members in a voice channel hear each other; mute, speaking and leaving show on both sides", async () => {
  await (await navButton(alice.page, "lounge", "Join voice")).click();
  await alice.page.waitForSelector(aria("Leave voice", "button"));
  await (await navButton(bob.page, "lounge", "Join voice")).click();
  for (const p of [alice, bob]) await panelLists(p.page, ["Alice", "Bob"]);
  for (const p of [alice, bob]) await p.page.waitForFunction(() => window.__pcs.some((pc) => pc.connectionState === "connected"), { timeout: 30000 });

  // Audio flows both ways and keeps flowing.
  for (const p of [alice, bob]) {
    const { start, now } = await grows(p.page, "audio", "bytesReceived", 4000);
    assert.ok(now > start);
  }
  // The fake microphone beeps: the other side sees its sender speak.
  await bob.page.waitForSelector(`[aria-label="In voice"] li.speaking[data-user="${ids.alice}"]`, { timeout: 15000 });
  await screenshot(bob.page, "calls-voice-speaking");

  const state = await apiCall(server, "GET", "/api/voice/state", { token: aliceToken });
  assert.deepEqual([...state.body.channels[channels.lounge]].sort(), [ids.alice, ids.bob].sort());

  // Mute: the other side shows it; the button says it is pressed.
  const mute = await alice.page.waitForSelector(aria("Mute", "button"));
  await mute.click();
  assert.equal(await mute.evaluate((b) => b.getAttribute("aria-pressed")), "true");
  await bob.page.waitForFunction(
    (id) => document.querySelector(`[aria-label="In voice"] li[data-user="${id}"]`)?.textContent.includes("muted"),
    {},
    ids.alice,
  );
  await mute.click();
  await bob.page.waitForFunction(
    (id) => !document.querySelector(`[aria-label="In voice"] li[data-user="${id}"]`)?.textContent.includes("muted"),
    {},
    ids.alice,
  );

  // Deafen silences what this side plays and counts as muted for the others.
  const deafen = await bob.page.waitForSelector(aria("Deafen", "button"));
  await deafen.click();
  await bob.page.waitForFunction(() => {
    const sound = [...document.querySelectorAll(".call-sound audio")];
    return sound.length > 0 && sound.every((a) => /** @type {HTMLAudioElement} */ (a).muted);
  });
  await alice.page.waitForFunction(
    (id) => document.querySelector(`[aria-label="In voice"] li[data-user="${id}"]`)?.textContent.includes("deafened"),
    {},
    ids.bob,
  );
  await deafen.click();
  await bob.page.waitForFunction(() => ![...document.querySelectorAll(".call-sound audio")].some((a) => /** @type {HTMLAudioElement} */ (a).muted));
});

test("a screen share and a camera arrive at the other side as playing video", async () => {
  await (await alice.page.waitForSelector(aria("Share screen", "button"))).click();
  await alice.page.waitForSelector(aria("Stop sharing", "button"));
  await videoPlays(bob.page, "Alice's screen");
  await grows(bob.page, "video", "framesDecoded", 10);
  const state = await apiCall(server, "GET", "/api/voice/state", { token: aliceToken });
  assert.equal(state.body.screen_sharers[ids.alice], channels.lounge);

  await (await bob.page.waitForSelector(aria("Start camera", "button"))).click();
  await videoPlays(alice.page, "Bob's camera");
  await videoPlays(bob.page, "Your camera");
  await screenshot(bob.page, "calls-voice-screen-share");
  await screenshot(alice.page, "calls-voice-camera");
  // The panels keep text readable in both schemes (Alice light, Bob dark).
  for (const p of [alice, bob]) assert.deepEqual(await contrastIssues(p.page), []);

  // Stopping removes the tiles on the other side and the sharer on the server.
  await (await alice.page.waitForSelector(aria("Stop sharing", "button"))).click();
  await bob.page.waitForFunction(() => !document.querySelector(`video[aria-label="Alice's screen"]`));
  await (await bob.page.waitForSelector(aria("Stop camera", "button"))).click();
  await alice.page.waitForFunction(() => !document.querySelector(`video[aria-label="Bob's camera"]`));
  for (let i = 0; ; i++) {
    const s = await apiCall(server, "GET", "/api/voice/state", { token: aliceToken });
    if (!s.body.screen_sharers[ids.alice]) break;
    assert.ok(i < 50, "the screen share stayed on the server");
    await bob.page.waitForNetworkIdle({ idleTime: 100 });
  }
});

test("a moderator's move is followed: the moved member's client switches channel and connects there", async () => {
  const moved = await apiCall(server, "POST", "/api/voice/move", { token: aliceToken, body: { user_id: ids.bob, channel_id: channels.stage } });
  assert.equal(moved.status, 200);
  await bob.page.waitForFunction(() => document.querySelector("#voice-panel-title")?.textContent.includes("stage"));
  await bob.page.waitForFunction(() => document.querySelector(".voice-panel .call-notice")?.textContent.includes("Alice moved you to stage"));
  // Alice stays in the lounge, alone: the connection between them ends.
  await panelLists(alice.page, ["Alice"]);
  await alice.page.waitForFunction(() => window.__pcs.every((pc) => pc.connectionState !== "connected"));

  // Alice follows into the stage: the two connect again.
  await (await navButton(alice.page, "stage", "Join voice")).click();
  for (const p of [alice, bob]) await panelLists(p.page, ["Alice", "Bob"]);
  // Only the channel she joined is announced; Bob's channel list still takes
  // her out of the lounge, since one is in one voice channel at a time.
  await bob.page.waitForFunction(
    () => {
      const listed = (name) => [...document.querySelectorAll(`nav[aria-label="Channels"] [aria-label="In ${name}"] li`)].map((li) => li.textContent.toLowerCase());
      return listed("stage").some((t) => t.includes("alice")) && !listed("lounge").some((t) => t.includes("alice"));
    },
    { timeout: 30000 },
  );
  for (const p of [alice, bob]) await grows(p.page, "audio", "bytesReceived", 4000);
  await screenshot(bob.page, "calls-voice-moved");

  for (const p of [alice, bob]) await (await p.page.waitForSelector(".voice-panel " + aria("Leave voice", "button"))).click();
  for (const p of [alice, bob]) await p.page.waitForFunction(() => !document.querySelector(".voice-panel"));
  for (const p of [alice, bob]) assert.equal(await openConnections(p.page), 0);
  const state = await apiCall(server, "GET", "/api/voice/state", { token: aliceToken });
  assert.deepEqual(state.body.channels, {});
});

test("after the server restarts, members in a voice channel join it again and reconnect", async () => {
  for (const p of [alice, bob]) await (await navButton(p.page, "lounge", "Join voice")).click();
  for (const p of [alice, bob]) await panelLists(p.page, ["Alice", "Bob"]);
  for (const p of [alice, bob]) await grows(p.page, "audio", "bytesReceived", 4000);
  const before = await alice.page.evaluate(() => window.__pcs.length);

  // The restarted server knows nobody in voice until the clients say so.
  await server.restart();
  for (let i = 0; ; i++) {
    const s = await apiCall(server, "GET", "/api/voice/state", { token: aliceToken });
    const list = s.status === 200 ? s.body.channels[channels.lounge] ?? [] : [];
    if (list.length === 2) break;
    assert.ok(i < 300, "the members did not join again: " + JSON.stringify(s.body));
    await alice.page.waitForNetworkIdle({ idleTime: 100 });
  }
  // Fresh connections, carrying sound again.
  await alice.page.waitForFunction((n) => window.__pcs.length > n && window.__pcs.at(-1).connectionState === "connected", { timeout: 30000 }, before);
  for (const p of [alice, bob]) await grows(p.page, "audio", "bytesReceived", 4000);
  aliceToken = await tokenOf(alice.page);
  for (const p of [alice, bob]) await (await p.page.waitForSelector(".voice-panel " + aria("Leave voice", "button"))).click();
  for (const p of [alice, bob]) await p.page.waitForFunction(() => !document.querySelector(".voice-panel"));
});

test("a direct call rings, is declined, rings again, is answered with sound both ways and hung up", async () => {
  // Declined: the caller is told.
  await (await (await memberRow(alice.page, "Bob")).waitForSelector(aria("Call", "button"))).click();
  const ring = await bob.page.waitForSelector(aria("Incoming call", "alertdialog"));
  assert.match(await ring.evaluate((d) => d.textContent), /Alice is calling you/);
  await alice.page.waitForFunction(() => document.querySelector(".call-phase")?.textContent.includes("Calling Bob"));
  await screenshot(bob.page, "calls-direct-ringing");
  await (await ring.waitForSelector(aria("Decline", "button"))).click();
  await alice.page.waitForFunction(() => document.querySelector(".call-ended")?.textContent.includes("Bob declined the call."));
  await bob.page.waitForFunction(() => !document.querySelector('[role="alertdialog"]'));
  await (await alice.page.waitForSelector(aria("Dismiss", "button"))).click();

  // Answered: both connect and hear each other.
  const before = await alice.page.evaluate(() => window.__pcs.length);
  await (await (await memberRow(alice.page, "Bob")).waitForSelector(aria("Call", "button"))).click();
  await (await bob.page.waitForSelector(aria("Answer", "button"))).click();
  for (const p of [alice, bob]) await p.page.waitForFunction(() => document.querySelector(".call-phase")?.textContent.startsWith("Connected"), { timeout: 30000 });
  assert.equal(await alice.page.evaluate(() => window.__pcs.length), before + 1);
  for (const p of [alice, bob]) await grows(p.page, "audio", "bytesReceived", 4000);
  await screenshot(alice.page, "calls-direct-connected");

  // The callee hangs up: the caller's call ends too.
  await (await bob.page.waitForSelector(aria("Hang up", "button"))).click();
  await alice.page.waitForFunction(() => document.querySelector(".call-ended")?.textContent.includes("Bob hung up."));
  for (const p of [alice, bob]) {
    await p.page.waitForFunction(() => !document.querySelector(".call-phase"));
    assert.equal(await openConnections(p.page), 0);
  }
  for (const p of [alice, bob]) {
    const dismiss = await p.page.$(aria("Dismiss", "button"));
    await dismiss?.click();
  }
});

test("a 5 MiB file sent browser to browser arrives whole, checked by SHA-256, and is saved under its name", async () => {
  const data = randomBytes(5 * 1024 * 1024);
  const want = createHash("sha256").update(data).digest("hex");
  const path = join(files, "holiday photos.bin");
  writeFileSync(path, data);

  // Long tasks on either main thread during the transfer are recorded.
  for (const p of [alice, bob]) {
    await p.page.evaluate(() => {
      // @ts-ignore
      window.__long = [];
      // @ts-ignore
      new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
    });
  }

  const row = await memberRow(alice.page, "Bob");
  const [chooser] = await Promise.all([alice.page.waitForFileChooser(), (await row.waitForSelector(aria("Send file", "button"))).click()]);
  await chooser.accept([path]);
  await alice.page.waitForFunction(() => document.querySelector('[aria-label="File transfers"]')?.textContent.includes("Waiting for Bob to accept"));

  const offer = await bob.page.waitForSelector(aria("holiday photos.bin from Alice", "group"));
  assert.match(await offer.evaluate((e) => e.textContent), /Alice wants to send you this file \(5\.0 MiB\)/);
  await (await offer.waitForSelector(aria("Accept", "button"))).click();
  const save = await bob.page.waitForSelector(aria("Save holiday photos.bin", "link"), { timeout: 30000 });
  await alice.page.waitForFunction(() => document.querySelector('[aria-label="File transfers"]')?.textContent.includes("Delivered and checked."), { timeout: 15000 });
  await screenshot(bob.page, "calls-file-received");
  await screenshot(alice.page, "calls-file-sent");

  await save.click();
  const got = await bob.nextDownload(20000);
  assert.equal(got.filename, "holiday photos.bin");
  const bytes = readFileSync(got.path);
  assert.equal(bytes.length, data.length);
  assert.equal(createHash("sha256").update(bytes).digest("hex"), want);

  // @ts-ignore
  const long = [...(await alice.page.evaluate(() => window.__long)), ...(await bob.page.evaluate(() => window.__long))];
  console.log(`long tasks during the transfer: ${long.length ? long.map((d) => d.toFixed(0) + " ms").join(", ") : "none"}`);
  for (const p of [alice, bob]) assert.deepEqual(p.complaints(), []);
});

test("a declined file offer tells the sender; a cancelled one stops on both sides", async () => {
  const path = join(files, "notes.txt");
  writeFileSync(path, "some notes\n");
  for (const p of [alice, bob]) {
    for (const b of await p.page.$$(`[aria-label="File transfers"] ${aria("Dismiss", "button")}`)) await b.click();
  }
  const row = await memberRow(alice.page, "Bob");
  let [chooser] = await Promise.all([alice.page.waitForFileChooser(), (await row.waitForSelector(aria("Send file", "button"))).click()]);
  await chooser.accept([path]);
  let offer = await bob.page.waitForSelector(aria("notes.txt from Alice", "group"));
  await (await offer.waitForSelector(aria("Decline", "button"))).click();
  await alice.page.waitForFunction(() => document.querySelector('[aria-label="notes.txt to Bob"]')?.textContent.includes("Bob declined the file."));
  await (await alice.page.waitForSelector(aria("Dismiss notes.txt", "button"))).click();
  await (await bob.page.waitForSelector(aria("Dismiss notes.txt", "button"))).click();

  [chooser] = await Promise.all([alice.page.waitForFileChooser(), (await row.waitForSelector(aria("Send file", "button"))).click()]);
  await chooser.accept([path]);
  offer = await bob.page.waitForSelector(aria("notes.txt from Alice", "group"));
  await (await (await alice.page.waitForSelector(aria("notes.txt to Bob", "group"))).waitForSelector(aria("Cancel", "button"))).click();
  await bob.page.waitForFunction(() => document.querySelector('[aria-label="notes.txt from Alice"]')?.textContent.includes("Alice stopped the transfer."));
  assert.equal(await bob.page.$(`[aria-label="notes.txt from Alice"] ${aria("Accept", "button")}`), null);
  for (const p of [alice, bob]) assert.deepEqual(p.complaints(), []);
});

test("a direct conversation offers Call for the other member while they are online", async () => {
  const row = await memberRow(alice.page, "Bob");
  await (await row.waitForSelector(aria("Send message", "button"))).click();
  const head = await alice.page.waitForSelector(".conversation-head");
  await (await head.waitForSelector(aria("Call", "button"))).click();
  await (await bob.page.waitForSelector(aria("Answer", "button"))).click();
  for (const p of [alice, bob]) {
    await p.page.waitForFunction(() => document.querySelector(".call-phase")?.textContent.startsWith("Connected"), { timeout: 30000 });
  }
  await screenshot(alice.page, "calls-direct-from-conversation");
  await (await alice.page.waitForSelector(aria("Hang up", "button"))).click();
  await bob.page.waitForFunction(() => document.querySelector(".call-ended")?.textContent.includes("Alice hung up."));
  assert.ok(await head.$(aria("Send file", "button")));
  for (const p of [alice, bob]) assert.deepEqual(p.complaints(), []);
});
