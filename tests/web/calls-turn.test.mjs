// A call that only a TURN relay can carry: coturn on loopback checks the
// time-limited credentials the server hands out at /api/voice/ice-servers,
// both browsers are forced to relay, and the call connects through it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, screenshot, tokenOf, apiCall } from "./support.mjs";
import { aria, caller, chosenPairs, grows, haveCoturn, startCoturn } from "./calls-support.mjs";

const skip = haveCoturn() ? false : "coturn (turnserver) is not installed";

/** @type {Awaited<ReturnType<typeof startCoturn>>} */
let relay;
/** @type {Awaited<ReturnType<typeof startServer>>} */
let server;
/** @type {Awaited<ReturnType<typeof caller>>[]} */
const people = [];

before(async () => {
  if (skip) return;
  relay = await startCoturn();
  server = await startServer({
    extraToml: [
      "[registration]",
      "open = true",
      "[server]",
      `turn_urls = ["turn:127.0.0.1:${relay.port}?transport=udp"]`,
      `turn_secret = "${relay.secret}"`,
    ].join("\n"),
  });
  people.push(await caller(server, { username: "alice", displayName: "Alice", relay: true }));
  people.push(await caller(server, { username: "bob", displayName: "Bob", relay: true }));
});

after(async () => {
  for (const p of people) await p.close();
  await server?.stop();
  await relay?.stop();
});

test("browsers forced to relay get relayed candidates from coturn and the direct call connects with sound", { skip }, async () => {
  const [alice, bob] = people;
  const servers = await apiCall(server, "GET", "/api/voice/ice-servers", { token: await tokenOf(alice.page) });
  assert.equal(servers.status, 200);
  const turn = servers.body.ice_servers.find((s) => s.username);
  assert.deepEqual(turn.urls, [`turn:127.0.0.1:${relay.port}?transport=udp`]);

  const row = await alice.page.waitForFunction(() =>
    [...document.querySelectorAll('aside[aria-label="Members"] li')].find((li) => li.querySelector(".member-call-actions") && li.querySelector(".member-name")?.textContent.toLowerCase().includes("bob")),
  );
  await (await row.asElement().waitForSelector(aria("Call", "button"))).click();
  await (await bob.page.waitForSelector(aria("Answer", "button"))).click();
  for (const p of people) {
    await p.page.waitForFunction(() => document.querySelector(".call-phase")?.textContent.startsWith("Connected"), { timeout: 30000 });
  }
  for (const p of people) {
    const pairs = await chosenPairs(p.page);
    assert.ok(pairs.length >= 1, "no connected pair");
    for (const pair of pairs) {
      assert.equal(pair.local, "relay", JSON.stringify(pair));
      assert.equal(pair.localAddress, "127.0.0.1");
    }
    await grows(p.page, "audio", "bytesReceived", 4000);
  }
  // Both sides' gathering produced relay candidates only.
  const candidates = await alice.page.evaluate(async () => {
    const types = new Set();
    // @ts-ignore
    for (const pc of window.__pcs) (await pc.getStats()).forEach((s) => s.type === "local-candidate" && types.add(s.candidateType));
    return [...types];
  });
  assert.deepEqual(candidates, ["relay"]);
  await screenshot(alice.page, "calls-turn-relayed");
  await (await alice.page.waitForSelector(aria("Hang up", "button"))).click();
  await bob.page.waitForFunction(() => document.querySelector(".call-ended")?.textContent.includes("Alice hung up."));
  for (const p of people) assert.deepEqual(p.complaints(), []);
});
