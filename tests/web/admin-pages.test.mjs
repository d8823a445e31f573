// The console's overview, invites, webhooks, emoji and audit pages in a real
// Chromium profile: settings saved and refused in the server's words, an
// invite link made in the page that lets a fresh profile register, a webhook
// whose address is shown once and accepts a post, an emoji upload.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { apiCall, contrastIssues, openProfile, screenshot, signUp, startServer, tokenOf } from "./support.mjs";
import { byRole, click, fill, openPage, textOf, until } from "./admin-support.mjs";

// A 1x1 PNG.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");

describe("overview, invites, webhooks, emoji and the audit log", () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof openProfile>>[]} */
  const profiles = [];
  let alice;
  let token = "";
  let channel;
  const tmp = mkdtempSync(join(tmpdir(), "zerv-admin-"));

  before(async () => {
    server = await startServer();
    alice = await openProfile(server);
    profiles.push(alice);
    await alice.open();
    await signUp(alice.page, { username: "alice" });
    token = await tokenOf(alice.page);
    channel = (await apiCall(server, "GET", "/api/channels", { token })).body[0];
  });

  after(async () => {
    for (const p of profiles) await p.close();
    await server?.stop();
    rmSync(tmp, { recursive: true, force: true });
  });

  test("the overview saves the server's settings and shows the server's refusal", async () => {
    await openPage(alice.page, "Overview");
    await fill(alice.page, "Server name", "Zerv Friends");
    await fill(alice.page, "Description", "Games on Fridays");
    await click(alice.page, "button", "Save");
    await alice.page.waitForSelector("form[aria-label=Server] [role=status]");
    const info = (await apiCall(server, "GET", "/api/server")).body;
    assert.equal(info.name, "Zerv Friends");
    assert.equal(info.description, "Games on Fridays");

    await fill(alice.page, "Server name", "x".repeat(65));
    await click(alice.page, "button", "Save");
    assert.equal(await textOf(alice.page, "form[aria-label=Server] [role=alert]"), "server_name must be 1-64 characters");
    await fill(alice.page, "Server name", "Zerv Friends");
    await fill(alice.page, "Largest upload (MiB)", "25", "spinbutton");
    await click(alice.page, "button", "Save");
    await alice.page.waitForSelector("form[aria-label=Server] [role=status]");
    assert.equal((await apiCall(server, "GET", "/api/server/settings", { token })).body.max_upload_size_mb, 25);

    // The storage chart has one bar per kind and the limits save.
    assert.equal(await alice.page.$$eval(".bar-chart rect.bar", (r) => r.length), 5);
    await fill(alice.page, "Messages kept per channel", "500", "spinbutton");
    await click(alice.page, "button", "Save limits");
    await alice.page.waitForSelector("form[aria-label='Storage limits'] [role=status]");
    assert.equal((await apiCall(server, "GET", "/api/server/storage", { token })).body.channel_history_limit, 500);
    await screenshot(alice.page, "admin-overview");
  });

  test("an invite link made in the page lets a fresh profile register", async () => {
    await openPage(alice.page, "Invites");
    await fill(alice.page, "Maximum uses", "1", "spinbutton");
    await alice.page.select("#invite-expiry", "3600");
    await click(alice.page, "button", "Create invite");
    const link = await textOf(alice.page, ".new-invite .invite-link");
    assert.match(link, new RegExp(`^${server.url}/[0-9a-f]{8}$`));
    await byRole(alice.page, "button", "Copy link");
    await screenshot(alice.page, "admin-invites");

    const dave = await openProfile(server);
    profiles.push(dave);
    await dave.page.goto(link, { waitUntil: "load" });
    await signUp(dave.page, { username: "dave" });
    await dave.page.waitForSelector(".app-signed-in");
    const users = (await apiCall(server, "GET", "/api/users", { token })).body;
    assert.ok(users.some((u) => u.username === "dave"));

    // The list says the single use is gone.
    await openPage(alice.page, "Webhooks");
    await openPage(alice.page, "Invites");
    await alice.page.waitForFunction(() => document.querySelector(".admin-table tbody tr")?.textContent.includes("used up"));
  });

  test("a webhook's address is shown once, masked afterwards, and accepts a post", async () => {
    await openPage(alice.page, "Webhooks");
    await fill(alice.page, "Webhook name", "CI");
    await click(alice.page, "button", "Create webhook");
    const url = await textOf(alice.page, ".webhook-url");
    const m = url.match(/\/api\/webhooks\/([0-9a-f-]+)\/([0-9a-f]{64})$/);
    assert.ok(m, `a webhook address: ${url}`);
    await screenshot(alice.page, "admin-webhooks");

    const res = await fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ content: "build passed" }) });
    assert.equal(res.status, 201);
    const messages = (await apiCall(server, "GET", `/api/channels/${channel.id}/messages`, { token })).body;
    assert.ok(messages.some((msg) => msg.content === "build passed"));

    await click(alice.page, "button", "I have copied it");
    await alice.page.waitForFunction(() => !document.querySelector(".webhook-url"));
    await openPage(alice.page, "Invites");
    await openPage(alice.page, "Webhooks");
    await alice.page.waitForSelector(".webhook-list .masked");
    const body = await alice.page.evaluate(() => document.body.innerText);
    assert.equal(body.includes(m[2]), false, "the token is not shown again");

    // Renamed in place.
    await click(alice.page, "button", "Edit webhook CI");
    const field = await alice.page.waitForSelector(".webhook form input[type=text]");
    await field.click({ count: 3 });
    await field.type("Builds");
    await (await alice.page.waitForSelector(".webhook form button[type=submit]")).click();
    await until(async () => (await apiCall(server, "GET", "/api/webhooks", { token })).body[0]?.name === "Builds", "the rename");
  });

  test("an emoji is uploaded with a preview, and a taken name is refused in the server's words", async () => {
    const file = join(tmp, "party.png");
    writeFileSync(file, PNG);
    await openPage(alice.page, "Emoji");
    await fill(alice.page, "Emoji name", "party");
    const input = /** @type {import("puppeteer-core").ElementHandle<HTMLInputElement>} */ (await alice.page.waitForSelector("#emoji-file"));
    await input.uploadFile(file);
    await alice.page.waitForSelector(".emoji-preview");
    await click(alice.page, "button", "Upload emoji");
    await alice.page.waitForFunction(() => [...document.querySelectorAll(".emoji-name")].some((e) => e.textContent === ":party:"));
    const emojis = (await apiCall(server, "GET", "/api/emojis", { token })).body;
    assert.deepEqual(
      emojis.map((e) => e.name),
      ["party"],
    );

    await fill(alice.page, "Emoji name", "party");
    await (/** @type {any} */ (await alice.page.waitForSelector("#emoji-file"))).uploadFile(file);
    await click(alice.page, "button", "Upload emoji");
    assert.equal(await textOf(alice.page, "form[aria-label='New emoji'] [role=alert]"), "emoji name already exists");
    await screenshot(alice.page, "admin-emoji");

    // The chat's emoji picker offers it.
    await click(alice.page, "button", "Close settings");
    await click(alice.page, "button", "Emoji");
    await byRole(alice.page, "button", ":party:");
    await alice.page.keyboard.press("Escape");
    await alice.page.waitForFunction(() => !document.querySelector(".emoji-modal"));
  });

  test("the audit log lists a member's actions by readable name", async () => {
    await openPage(alice.page, "Audit log");
    const me = (await apiCall(server, "GET", "/api/users", { token })).body.find((u) => u.username === "alice");
    await alice.page.waitForFunction((id) => [...document.querySelectorAll("#audit-member option")].some((o) => o.value === id), {}, me.id);
    await alice.page.select("#audit-member", me.id);
    await alice.page.waitForFunction(() => document.querySelectorAll(".audit-page tbody tr").length >= 4);
    const actions = await alice.page.$$eval(".audit-page tbody tr td:nth-child(2)", (els) => els.map((e) => e.textContent));
    for (const a of ["Changed the server settings", "Created an invite", "Added an emoji", "Joined the server"]) {
      assert.ok(actions.includes(a), `${a} in ${actions.join(", ")}`);
    }
    await alice.page.select("#audit-kind", "invite");
    await alice.page.waitForFunction(() => [...document.querySelectorAll(".audit-page tbody tr td:nth-child(2)")].every((e) => e.textContent === "Created an invite"));
    await screenshot(alice.page, "admin-audit");
  });

  test("pages pass contrast checks and no page logged an error", async () => {
    assert.deepEqual(await contrastIssues(alice.page), []);
    for (const p of profiles) assert.deepEqual(p.complaints(), []);
  });
});
