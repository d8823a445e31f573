// Groups and trust in real browsers: a group made in one browser, joined by
// two others through its invite link, with messages read by all three; and
// the warning when a contact's key is no longer the one pinned.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, openProfile, signUp, screenshot, contrastIssues } from "./support.mjs";
import { waitForMessage, sendText, openConversation } from "./private-support.mjs";

/** @type {Awaited<ReturnType<typeof startServer>>} */
let server;
/** @type {Awaited<ReturnType<typeof openProfile>>[]} */
let people = [];

const aria = (name, role) => `::-p-aria(${name}[role="${role}"])`;

before(async () => {
  server = await startServer({ extraToml: "[registration]\nopen = true\n" });
  for (const [username, displayName] of [
    ["alice", "Alice"],
    ["bob", "Bob"],
    ["carol", "Carol"],
  ]) {
    const p = await openProfile(server);
    await p.open();
    await signUp(p.page, { username, displayName });
    await p.page.waitForSelector(aria("Direct messages", "navigation"));
    people.push(p);
  }
});

after(async () => {
  for (const p of people) await p.close();
  await server?.stop();
});

test("a group is made, joined by its invite link in two other browsers, and its messages reach all three members", async () => {
  const [alice, bob, carol] = people;
  const nav = await alice.page.waitForSelector(aria("Direct messages", "navigation"));
  await (await nav.waitForSelector(aria("New group", "button"))).click();
  const name = await alice.page.waitForSelector(aria("Group name", "textbox"));
  await name.type("Night owls");
  await (await alice.page.waitForSelector(aria("Create group", "button"))).click();
  await alice.page.waitForSelector(aria("Message Night owls", "textbox"));

  await (await alice.page.waitForSelector(aria("Copy invite link", "button"))).click();
  const linkBox = await alice.page.waitForSelector(aria("Invite link", "textbox"));
  const link = await linkBox.evaluate((e) => /** @type {HTMLInputElement} */ (e).value);
  assert.match(link, new RegExp(`^http://127\\.0\\.0\\.1:${server.port}/g/[0-9a-f]{8}$`));

  // The link goes through the server's redirect into the client, which offers to join.
  for (const p of [bob, carol]) {
    await p.page.goto(link, { waitUntil: "load" });
    assert.match(p.page.url(), /\/app\/\?group_invite=[0-9a-f]{8}$/);
    await p.page.waitForSelector(aria("Join Night owls?", "heading"));
    if (p === bob) await screenshot(p.page, "private-group-invite");
    await (await p.page.waitForSelector(aria("Join group", "button"))).click();
    await p.page.waitForSelector(aria("Message Night owls", "textbox"));
    assert.ok(!p.page.url().includes("group_invite"), "the code leaves the address once used");
  }
  await alice.page.waitForFunction(() => document.querySelector(".conversation-sub")?.textContent.startsWith("3 members"));

  const first = "owls, the moon is up 🌕";
  await sendText(alice.page, "Message Night owls", first);
  await waitForMessage(bob.page, first);
  await waitForMessage(carol.page, first);
  const answer = "on my way";
  await sendText(carol.page, "Message Night owls", answer);
  await waitForMessage(alice.page, answer);
  await waitForMessage(bob.page, answer);
  await screenshot(bob.page, "private-group");
  assert.deepEqual(await contrastIssues(bob.page), []);

  // Carol leaves: the others see two members, and her later messages are impossible.
  await (await carol.page.waitForSelector(aria("Leave group", "button"))).click();
  await carol.page.waitForFunction(() => !document.querySelector(".private-nav .private-list")?.textContent.includes("Night owls"));
  await alice.page.waitForFunction(() => document.querySelector(".conversation-sub")?.textContent.startsWith("2 members"));
  const after = "just the two of us";
  await sendText(bob.page, "Message Night owls", after);
  await waitForMessage(alice.page, after);
  for (const p of people) assert.deepEqual(p.complaints(), []);
});

test("a contact whose key changed is shown with a loud warning until the new key is accepted", async () => {
  const [alice, bob] = people;
  // Opening a direct conversation from the friends page.
  const nav = await alice.page.waitForSelector(aria("Direct messages", "navigation"));
  await (await nav.waitForSelector(aria("Friends", "button"))).click();
  await (await alice.page.waitForSelector(aria("Search members", "textbox"))).type("bob");
  const row = await alice.page.waitForSelector('ul[aria-label="Search results"] li[data-user="bob"]');
  await (await row.waitForSelector(aria("Send message", "button"))).click();
  await alice.page.waitForSelector(aria("Message @bob", "textbox"));
  await sendText(alice.page, "Message @bob", "before the change");
  await openConversation(bob.page, "Alice");
  await waitForMessage(bob.page, "before the change");

  const numberOf = (page) =>
    page.$eval('[role="region"][aria-label="Safety number"] .safety-number', (e) => e.textContent);
  await alice.page.waitForFunction(() => /^(\d{5} ){7}\d{5}$/.test(document.querySelector(".safety-number")?.textContent ?? ""));
  await bob.page.waitForFunction(() => /^(\d{5} ){7}\d{5}$/.test(document.querySelector(".safety-number")?.textContent ?? ""));
  const agreed = await numberOf(alice.page);
  assert.equal(await numberOf(bob.page), agreed, "both sides show the same safety number");

  // The server cannot change a member's key (a re-registered name is a new
  // member with a new id, pinned anew), so the key Alice pinned for Bob is
  // replaced in her browser's store: to her client the server now offers a
  // key other than the pinned one, as a server swapping keys would.
  const bobId = await bob.page.evaluate(
    () =>
      new Promise((resolve) => {
        const req = indexedDB.open("zerv");
        req.onsuccess = () => {
          const get = req.result.transaction("identity").objectStore("identity").get("self");
          get.onsuccess = () => resolve(get.result.userId);
        };
      }),
  );
  await alice.page.evaluate(async (id) => {
    const dbs = await indexedDB.databases();
    const name = dbs.map((d) => d.name).find((n) => n?.startsWith("zerv-private-"));
    await new Promise((resolve, reject) => {
      const req = indexedDB.open(name);
      req.onsuccess = () => {
        const tx = req.result.transaction("contacts", "readwrite");
        const store = tx.objectStore("contacts");
        const get = store.get(id);
        get.onsuccess = () => {
          // Any valid Ed25519 point other than Bob's: the base point.
          store.put({ userId: id, publicKey: "5866666666666666666666666666666666666666666666666666666666666666" }, id);
        };
        tx.oncomplete = () => {
          req.result.close();
          resolve(null);
        };
        tx.onerror = () => reject(tx.error);
      };
    });
  }, bobId);
  await alice.page.reload({ waitUntil: "load" });
  await openConversation(alice.page, "Bob");
  const warning = await alice.page.waitForSelector(".key-warning[role=alert]");
  assert.match(await warning.evaluate((e) => e.textContent), /Warning: the key of @bob has changed/);
  assert.notEqual(await numberOf(alice.page), agreed, "the safety number is the pinned key's");
  await screenshot(alice.page, "private-key-changed");
  assert.deepEqual(await contrastIssues(alice.page), []);

  // Sending is held, and Bob's messages do not verify against the pinned key.
  const box = await alice.page.waitForSelector(aria("Message @bob", "textbox"));
  await box.type("are you still you?");
  await alice.page.keyboard.press("Enter");
  await alice.page.waitForFunction(() =>
    [...document.querySelectorAll(".private-composer .form-error")].some((e) => e.textContent.includes("has changed")),
  );
  await sendText(bob.page, "Message @alice", "it is me");
  await alice.page.waitForFunction(() =>
    [...document.querySelectorAll(".private-msg-failed-text")].some((e) => e.textContent === "Could not decrypt this message"),
  );

  // Accepting the key (after comparing the numbers) opens the held message.
  await (await alice.page.waitForSelector(aria("Accept new key", "button"))).click();
  await waitForMessage(alice.page, "it is me");
  await alice.page.waitForFunction(() => !document.querySelector(".key-warning"));
  assert.equal(await numberOf(alice.page), agreed);
  await (await alice.page.waitForSelector(aria("Send", "button"))).click();
  await waitForMessage(bob.page, "are you still you?");
  for (const p of people) assert.deepEqual(p.complaints(), []);
});

test("on a narrow screen a conversation opened from the navigation takes its place, and goes back", async () => {
  const bob = people[1];
  await bob.page.setViewport({ width: 390, height: 800 });
  // Bob is in his conversation with Alice: back to the channel first.
  await (await bob.page.waitForSelector(aria("Back to channels", "button"), { visible: true })).click();
  await (await bob.page.waitForSelector(aria("Channels", "button"), { visible: true })).click();
  await openConversation(bob.page, "Night owls");
  const box = await bob.page.waitForSelector(aria("Message Night owls", "textbox"), { visible: true });
  assert.ok(await box.isVisible());
  assert.equal(await bob.page.$eval(".shell-sidebar", (e) => getComputedStyle(e).display), "none");
  await screenshot(bob.page, "private-narrow");
  await (await bob.page.waitForSelector(aria("Back to channels", "button"))).click();
  await bob.page.waitForSelector(aria("Direct messages", "navigation"), { visible: true });
  assert.equal(await bob.page.$(".private-main"), null);
  assert.deepEqual(bob.complaints(), []);
});
