// The console's roles and members pages, driven in real Chromium profiles:
// the owner makes a role, gives it to a member whose view gains the
// moderation pages live, that member times someone out, and a ban sends the
// banned browser back to sign-in with the server's reason.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { apiCall, contrastIssues, openProfile, screenshot, signUp, startServer, tokenOf } from "./support.mjs";
import { byRole, click, fill, hasRole, keyedUser, openPage, textOf, until } from "./admin-support.mjs";

describe("roles and members in the console", () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof openProfile>>[]} */
  const profiles = [];
  let alice, bob;
  let ownerToken = "";
  let bobId = "";
  /** @type {Awaited<ReturnType<typeof keyedUser>>} */
  let carol;

  before(async () => {
    server = await startServer();
    alice = await openProfile(server);
    bob = await openProfile(server, { colorScheme: "dark" });
    profiles.push(alice, bob);
    await alice.open();
    await signUp(alice.page, { username: "alice" });
    ownerToken = await tokenOf(alice.page);
    const invite = await apiCall(server, "POST", "/api/invites", { token: ownerToken, body: { max_uses: 0, expires_in: 0 } });
    await bob.open(`?invite=${invite.body.code}`);
    await signUp(bob.page, { username: "bob" });
    bobId = (await apiCall(server, "GET", "/api/users", { token: ownerToken })).body.find((u) => u.username === "bob").id;
    carol = await keyedUser(server, { username: "carol", invite: invite.body.code });
    const general = (await carol.call("GET", "/api/channels")).body[0];
    for (const text of ["one", "two", "three"]) await carol.call("POST", `/api/channels/${general.id}/messages`, { content: text });
  });

  after(async () => {
    for (const p of profiles) await p.close();
    await server?.stop();
  });

  test("a plain member has no moderation pages", async () => {
    await byRole(alice.page, "button", "Server settings");
    // Members with only the default role may at most browse the file pages.
    await bob.page.waitForSelector(".app-signed-in");
    if (await hasRole(bob.page, "button", "Server settings")) {
      await click(bob.page, "button", "Server settings");
      await bob.page.waitForSelector('nav[aria-label="Server settings"] a');
      assert.equal(await hasRole(bob.page, "link", "Members"), false);
      assert.equal(await hasRole(bob.page, "link", "Roles"), false);
      await click(bob.page, "button", "Close settings");
    }
  });

  test("the owner creates a role with two permissions", async () => {
    await openPage(alice.page, "Roles");
    await fill(alice.page, "Role name", "Moderators");
    await (await byRole(alice.page, "checkbox", "Kick members")).click();
    await (await byRole(alice.page, "checkbox", "Ban members")).click();
    await click(alice.page, "button", "Create role");
    await byRole(alice.page, "button", "Delete role");
    await alice.page.waitForSelector("::-p-aria(Moderators[role=\"button\"])");
    const roles = (await apiCall(server, "GET", "/api/roles", { token: ownerToken })).body;
    const mods = roles.find((r) => r.name === "Moderators");
    assert.ok(mods, "the role exists");
    assert.equal(mods.permissions, 0x40 | 0x80);
    // The editor shows the new role with exactly those switches on.
    const on = await alice.page.$$eval(".perm-list input:checked", (els) => els.map((e) => e.labels[0].textContent));
    assert.deepEqual(on, ["Kick members", "Ban members"]);
    // A second role lands directly above the default one; moving it up
    // swaps it with the first.
    await click(alice.page, "button", "New role");
    await fill(alice.page, "Role name", "Helpers");
    await click(alice.page, "button", "Create role");
    await byRole(alice.page, "button", "Move Helpers up");
    const order = async () => (await apiCall(server, "GET", "/api/roles", { token: ownerToken })).body.map((r) => r.name);
    assert.deepEqual(await order(), ["Moderators", "Helpers", "everyone"]);
    await click(alice.page, "button", "Move Helpers up");
    await until(async () => (await order()).join() === "Helpers,Moderators,everyone", "the swap");
    await alice.page.waitForFunction(() => [...document.querySelectorAll(".roles-list .role-name")].map((b) => b.textContent.trim()).join() === "Helpers,Moderators,everyone");
    await click(alice.page, "button", "Move Helpers down");
    await until(async () => (await order()).join() === "Moderators,Helpers,everyone", "the swap back");

    // The default role cannot be deleted; the button says why.
    await click(alice.page, "button", "Moderators");
    await alice.page.waitForFunction(() => document.querySelector(".roles-editor h3")?.textContent === "Moderators");
    await (await byRole(alice.page, "button", "everyone")).click();
    const del = await byRole(alice.page, "button", "Delete role");
    assert.equal(await del.evaluate((b) => b.disabled), true);
    assert.match(await textOf(alice.page, ".roles-editor .admin-why"), /default role cannot be deleted/);
    await screenshot(alice.page, "admin-roles");
  });

  test("a role given from the member's card reaches the member's view live", async () => {
    await openPage(alice.page, "Members");
    await click(alice.page, "button", "bob (bob)");
    const box = await byRole(alice.page, "checkbox", "Moderators");
    await box.click();
    await until(async () => {
      const held = (await apiCall(server, "GET", `/api/users/${bobId}/roles`, { token: ownerToken })).body;
      return held.some((r) => r.name === "Moderators");
    }, "the role to be assigned");
    await alice.page.waitForFunction(() => document.querySelector(".card-roles input:checked + label")?.textContent === "Moderators");
    await screenshot(alice.page, "admin-member-card");
    await click(alice.page, "button", "Close");

    // Bob's page re-reads his roles by itself: the moderation pages appear.
    await byRole(bob.page, "button", "Server settings", { timeout: 30000 });
    await openPage(bob.page, "Members");
    await byRole(bob.page, "link", "Members");
  });

  test("hiding all of a member's messages says how many first", async () => {
    await click(alice.page, "button", "carol (carol)");
    await alice.page.waitForFunction(() => document.querySelectorAll(".member-card .activity-list").length === 2);
    await click(alice.page, "button", "Hide all messages");
    const dialog = await alice.page.waitForSelector("dialog[aria-label='Hide all messages']");
    assert.equal(await dialog.$eval("p", (p) => p.textContent), "Hide 3 messages by carol in every channel?");
    await click(alice.page, "button", "Hide 3 messages");
    await alice.page.waitForFunction(() => !document.querySelector("dialog[aria-label='Hide all messages']"));
    const hers = (await apiCall(server, "GET", `/api/users/${carol.user.id}/messages`, { token: ownerToken })).body;
    assert.equal(hers.length, 3);
    assert.ok(hers.every((m) => m.is_hidden));
    await click(alice.page, "button", "Close");
  });

  test("a timeout from the members page takes effect", async () => {
    // Bob outranks carol but not the owner: his card for alice says why.
    await click(bob.page, "button", "alice (alice)");
    const timeoutOwner = await byRole(bob.page, "button", "Timeout");
    assert.equal(await timeoutOwner.evaluate((b) => b.disabled), true);
    assert.match(await textOf(bob.page, ".member-card .admin-why"), /owner cannot be moderated/);
    await click(bob.page, "button", "Close");

    await click(bob.page, "button", "carol (carol)");
    await bob.page.select("#timeout-duration", "3600");
    await fill(bob.page, "Timeout reason", "cool down");
    await click(bob.page, "button", "Timeout");
    await bob.page.waitForSelector(".member-card [role=status]");
    assert.match(await textOf(bob.page, ".member-card [role=status]"), /Timed out until/);
    await screenshot(bob.page, "admin-member-timeout");
    assert.deepEqual(await contrastIssues(bob.page), [], "the dark scheme");
    await click(bob.page, "button", "Close");

    const again = await carol.login();
    assert.equal(again.status, 403);
    assert.match(again.body.error, /^you are timed out \(/);
    const refresh = await apiCall(server, "POST", "/api/auth/refresh", { body: { refresh_token: carol.refreshToken } });
    assert.equal(refresh.status, 401);
  });

  test("a refusal shows the server's words where the action was", async () => {
    // Something the page offers but the server refuses: banning carol twice.
    await click(bob.page, "button", "carol (carol)");
    await click(bob.page, "button", "Ban");
    await bob.page.waitForSelector(".member-card form[aria-label=Ban] [role=status]");
    await click(bob.page, "button", "Ban");
    const err = await textOf(bob.page, ".member-card form[aria-label=Ban] [role=alert]");
    assert.equal(err, "failed to create ban");
    await click(bob.page, "button", "Close");
  });

  test("a ban sends the banned browser back to sign-in with the reason, and unban lifts it", async () => {
    await openPage(alice.page, "Members");
    await click(alice.page, "button", "bob (bob)");
    await fill(alice.page, "Ban reason", "spamming links");
    await click(alice.page, "button", "Ban");
    await alice.page.waitForSelector(".member-card form[aria-label=Ban] [role=status]");
    await click(alice.page, "button", "Close");

    await bob.page.waitForSelector("#signin-title", { timeout: 20000 });
    assert.match(await textOf(bob.page, ".callout-danger"), /you are banned/);
    await screenshot(bob.page, "admin-banned-member");

    // Both bans are listed; lifting bob's leaves carol's.
    await alice.page.waitForFunction(() => document.querySelectorAll(".admin-section .admin-row").length >= 2);
    const rows = await alice.page.$$eval(".admin-section .admin-row", (els) => els.map((e) => e.textContent));
    assert.ok(rows.some((t) => t.includes("spamming links")));
    await screenshot(alice.page, "admin-members");
    const bobRow = await alice.page.waitForSelector("xpath///li[contains(@class,'admin-row')][contains(., 'spamming links')]");
    await (await bobRow.waitForSelector("::-p-aria(Unban[role=\"button\"])")).click();
    await until(async () => {
      const bans = (await apiCall(server, "GET", "/api/bans", { token: ownerToken })).body;
      return bans.length === 1 && bans[0].username === "carol";
    }, "bob's ban to be lifted");
    await (await byRole(bob.page, "button", "Sign in")).click();
    await bob.page.waitForSelector(".app-signed-in");
  });

  test("pages pass contrast checks and no page logged an error", async () => {
    assert.deepEqual(await contrastIssues(alice.page), []);
    for (const p of profiles) assert.deepEqual(p.complaints(), []);
  });
});
