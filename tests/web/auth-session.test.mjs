// The session over time: tokens renewed before they expire by one tab for
// all, the connection banner while the server is away, the notice for a
// page that is not a secure context, and sign-up with the keyboard alone.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { apiCall, contrastIssues, openProfile, screenshot, signUp, startServer, tokenOf } from "./support.mjs";

/** @param {string} log @param {RegExp} line */
function count(log, line) {
  return log.split("\n").filter((l) => line.test(l)).length;
}

/**
 * Waits until `check` holds, polling; fails with `what` after `timeout`.
 * @param {() => boolean | Promise<boolean>} check
 * @param {string} what
 */
async function until(check, what, timeout = 30000) {
  const deadline = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe("two tabs share one session and renew it once", () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof openProfile>>} */
  let profile;

  before(async () => {
    // Short-lived access tokens, so that several renewals happen in the test.
    server = await startServer({ extraToml: '[auth]\naccess_token_ttl = "6s"\n[registration]\nopen = true\n' });
    profile = await openProfile(server);
  });

  after(async () => {
    await profile?.close();
    await server?.stop();
  });

  test("renewals come from one tab at a time and no refresh token is refused", async () => {
    await profile.open();
    await signUp(profile.page, { username: "tabby" });
    await profile.page.waitForSelector(".app-signed-in");
    const second = await profile.newTab();
    await second.goto(`${server.url}/app/`, { waitUntil: "load" });
    await second.waitForSelector(".app-signed-in");

    const refreshed = /POST \/api\/auth\/refresh 200/;
    await until(() => count(server.log(), refreshed) >= 1, "the first renewal", 20000);
    const first = Date.now();
    await until(() => count(server.log(), refreshed) >= 4, "four renewals", 45000);
    // One renewal per token lifetime (6 s, renewed 1.5 s early), not one per
    // tab: two tabs renewing each would reach the fourth within a lifetime.
    assert.ok(Date.now() - first >= 9000, `four renewals within ${Date.now() - first} ms`);
    const log = server.log();
    // Each renewal came from one tab: both tabs renewing would send a spent
    // token (401) or sign in again with the key (another verify).
    assert.equal(count(log, /POST \/api\/auth\/refresh 401/), 0, log);
    assert.equal(count(log, /POST \/api\/auth\/verify 200/), 1, log);
    for (const page of [profile.page, second]) {
      assert.ok(await page.$(".app-signed-in"), "still signed in");
      assert.equal(await page.$("#signin-title"), null);
    }
    // The token both tabs now use is accepted.
    const me = await apiCall(server, "GET", "/api/users", { token: await tokenOf(second) });
    assert.equal(me.status, 200);

    // Signing out in one tab signs out the other, which then stays out.
    await (await second.waitForSelector('::-p-aria(Sign out[role="button"])')).click();
    await profile.page.waitForSelector("#signin-title");
    await profile.page.reload({ waitUntil: "load" });
    await profile.page.waitForSelector("#signin-title");
    assert.deepEqual(profile.complaints(), []);
  });
});

describe("connection and context", () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof openProfile>>[]} */
  const profiles = [];

  before(async () => {
    server = await startServer({ extraToml: "[registration]\nopen = true\n" });
  });

  after(async () => {
    for (const p of profiles) await p.close();
    await server?.stop();
  });

  /** @type {Awaited<ReturnType<typeof openProfile>>} */
  let owner;
  /** @type {Awaited<ReturnType<typeof openProfile>>} */
  let member;

  test("the banner says Reconnecting… while the server is away and goes when it is back", async () => {
    const p = await openProfile(server);
    profiles.push(p);
    owner = p;
    await p.open();
    await signUp(p.page, { username: "reconnector" });
    await p.page.waitForSelector(".app-signed-in");
    assert.equal(await p.page.$(".connection-banner.is-down"), null);

    await server.halt();
    const banner = await p.page.waitForSelector(".connection-banner.is-down");
    assert.equal(await banner.evaluate((el) => el.textContent.trim()), "Reconnecting…");
    assert.equal(await banner.evaluate((el) => el.getAttribute("role")), "status");
    await screenshot(p.page, "auth-reconnecting");
    assert.deepEqual(await contrastIssues(p.page), []);
    await server.start();
    await p.page.waitForSelector(".connection-banner:not(.is-down)", { timeout: 30000 });
    // Still the same session, without signing in again.
    assert.equal(await p.page.$("#signin-title"), null);
    assert.deepEqual(p.complaints(), []);
  });

  test("a page that is not a secure context explains how to fix it", async () => {
    // A name other than localhost over plain HTTP is not a secure context;
    // the name is mapped to the loopback server.
    const p = await openProfile(server, { args: ["--host-resolver-rules=MAP zerv.test 127.0.0.1"] });
    profiles.push(p);
    await p.page.goto(`http://zerv.test:${server.port}/app/`, { waitUntil: "load" });
    const heading = await p.page.waitForSelector("#insecure-title");
    assert.equal(await heading.evaluate((el) => el.textContent), "This page needs a secure connection");
    const text = await p.page.$eval("main", (el) => el.textContent);
    assert.match(text, /https:\/\/zerv\.test/);
    assert.match(text, new RegExp(`http://localhost:${server.port}/app/`));
    await screenshot(p.page, "auth-insecure");
    assert.deepEqual(await contrastIssues(p.page, { controls: true }), []);
    assert.deepEqual(p.complaints(), []);
  });

  test("sign-up works with the keyboard alone", async () => {
    const p = await openProfile(server);
    profiles.push(p);
    member = p;
    await p.open();
    // The first field has the focus; Tab walks the form in order.
    await p.page.waitForFunction(() => document.activeElement?.id === "signup-username");
    await p.page.keyboard.type("keys_only");
    await p.page.keyboard.press("Tab");
    assert.equal(await p.page.evaluate(() => document.activeElement?.id), "signup-display");
    await p.page.keyboard.type("Keyboard Person");
    await p.page.keyboard.press("Tab");
    assert.equal(await p.page.evaluate(() => document.activeElement?.textContent?.trim()), "Create account");
    await p.page.keyboard.press("Enter");

    // The offer's heading takes the focus, so the passphrase is next.
    await p.page.waitForFunction(() => document.activeElement?.id === "backup-title");
    await p.page.keyboard.press("Tab");
    assert.equal(await p.page.evaluate(() => document.activeElement?.id), "backup-passphrase");
    await p.page.keyboard.type("a long passphrase");
    await p.page.keyboard.press("Tab");
    await p.page.keyboard.type("a long passphrase");
    await p.page.keyboard.press("Enter"); // submits: the download
    const file = await p.nextDownload();
    assert.equal(JSON.parse(file.text).username, "keys_only");
    await p.page.keyboard.press("Tab");
    await p.page.keyboard.press("Tab");
    assert.equal(await p.page.evaluate(() => document.activeElement?.textContent?.trim()), "Continue");
    await p.page.keyboard.press("Enter");
    await p.page.waitForSelector(".app-signed-in");

    const users = await apiCall(server, "GET", "/api/users", { token: await tokenOf(p.page) });
    const me = users.body.find((u) => u.username === "keys_only");
    assert.equal(me.display_name, "Keyboard Person");
    assert.deepEqual(p.complaints(), []);
  });

  test("a timed-out member is returned to sign-in with the time remaining", async () => {
    const users = await apiCall(server, "GET", "/api/users", { token: await tokenOf(owner.page) });
    const target = users.body.find((u) => u.username === "keys_only");
    const timeout = await apiCall(server, "POST", `/api/users/${target.id}/timeout`, {
      token: await tokenOf(owner.page),
      body: { duration: 3600, reason: "cool off" },
    });
    assert.equal(timeout.status, 201);
    await member.page.waitForSelector("#signin-title");
    // The server's words: the time remaining when the page heard of the
    // timeout before its connection closed, else the refused session.
    const text = await member.page.$eval(".callout-danger", (el) => el.textContent);
    assert.match(text, /you are timed out \((59m\d+s|1h0m0s) remaining\)|invalid refresh token/);
    // Signing in again is refused with the time remaining.
    await (await member.page.waitForSelector('::-p-aria(Sign in[role="button"])')).click();
    await member.page.waitForSelector("#signin-error");
    assert.match(
      await member.page.$eval("#signin-error", (el) => el.textContent),
      /^you are timed out \((59m\d+s|1h0m0s) remaining\)$/,
    );
    // The owner who did it is still in.
    assert.ok(await owner.page.$(".app-signed-in"));
    for (const p of profiles) assert.deepEqual(p.complaints(), []);
  });
});

describe("rate limits", () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof openProfile>>} */
  let profile;

  before(async () => {
    server = await startServer({
      extraToml: "[registration]\nopen = true\n[ratelimit]\nrequests_per_second = 2.0\nburst = 10\n",
    });
    profile = await openProfile(server);
  });

  after(async () => {
    await profile?.close();
    await server?.stop();
  });

  test("a 429 is waited out and the request sent again", async () => {
    await profile.open();
    await profile.page.waitForSelector("#signup-username");
    await profile.page.type("#signup-username", "patient");
    // Use up this address's bucket, then ask: the sign-up meets 429 first.
    let refused = 0;
    for (let i = 0; i < 20 && refused < 3; i++) {
      if ((await fetch(`${server.url}/api/health`)).status === 429) refused++;
    }
    assert.equal(refused, 3);
    await (await profile.page.waitForSelector('::-p-aria(Create account[role="button"])')).click();
    await profile.page.waitForSelector("#backup-title", { timeout: 30000 });
    assert.ok(
      profile.problems.network.some((l) => /status of 429/.test(l) && /\/api\/auth\//.test(l)),
      `no 429 was met: ${profile.problems.network.join("\n")}`,
    );
    assert.equal(await profile.page.$("#signup-error"), null);
    assert.deepEqual(profile.complaints(), []);
  });
});

describe("unexpected answers", () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof openProfile>>} */
  let profile;

  before(async () => {
    server = await startServer();
    profile = await openProfile(server);
  });

  after(async () => {
    await profile?.close();
    await server?.stop();
  });

  test("an answer of the wrong shape shows an error with a way back, never a blank page", async () => {
    const page = profile.page;
    await page.setRequestInterception(true);
    page.on("request", (req) => {
      if (new URL(req.url()).pathname === "/api/server") {
        void req.respond({ status: 200, contentType: "application/json", body: '{"name": {"not": "a name"}}' });
      } else void req.continue();
    });
    await profile.open();
    const alert = await page.waitForSelector(".error-boundary[role='alert']");
    assert.match(await alert.evaluate((el) => el.textContent), /Something went wrong on this page/);
    assert.ok(await page.$('::-p-aria(Reload the page[role="button"])'));
    // The boundary reports what it caught; nothing escaped it.
    assert.equal(profile.problems.pageErrors.length, 0, profile.problems.pageErrors.join("\n"));
    assert.ok(profile.problems.consoleErrors.some((t) => /TypeError/.test(t)));
    await page.setRequestInterception(false);
  });

  test("a browser without Ed25519 is told so at sign-up", async () => {
    const p = await openProfile(server);
    try {
      // As in a browser that predates Ed25519 in WebCrypto.
      await p.page.evaluateOnNewDocument(() => {
        const generate = crypto.subtle.generateKey.bind(crypto.subtle);
        crypto.subtle.generateKey = (alg, ...rest) =>
          (typeof alg === "string" ? alg : alg.name) === "Ed25519"
            ? Promise.reject(new DOMException("Unrecognized name.", "NotSupportedError"))
            : generate(alg, ...rest);
      });
      await p.open();
      await (await p.page.waitForSelector("#signup-username")).type("oldbrowser");
      await (await p.page.waitForSelector('::-p-aria(Create account[role="button"])')).click();
      const error = await p.page.waitForSelector("#signup-error");
      assert.match(await error.evaluate((el) => el.textContent), /cannot make the Ed25519 and X25519 keys/);
      assert.deepEqual(p.complaints(), []);
    } finally {
      await p.close();
    }
  });
});

describe("over HTTPS", () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof openProfile>>} */
  let profile;

  before(async () => {
    server = await startServer({ tls: true, extraToml: "[registration]\nopen = true\n" });
    // The test's certificate is self-signed; the name maps to the loopback server.
    profile = await openProfile(server, {
      args: ["--host-resolver-rules=MAP zerv.test 127.0.0.1", "--ignore-certificate-errors"],
    });
  });

  after(async () => {
    await profile?.close();
    await server?.stop();
  });

  test("a server reached by name over HTTPS is a secure context and its socket uses TLS", async () => {
    const page = profile.page;
    const cdp = await page.createCDPSession();
    await cdp.send("Network.enable");
    /** @type {string[]} */
    const sockets = [];
    cdp.on("Network.webSocketCreated", (e) => sockets.push(e.url));
    await page.goto(`https://zerv.test:${server.port}/app/`, { waitUntil: "load" });
    await signUp(page, { username: "secure" });
    await page.waitForSelector('.connection-banner[data-state="open"]');
    assert.ok(sockets.length >= 1);
    for (const url of sockets) assert.match(url, new RegExp(`^wss://zerv\\.test:${server.port}/api/ws\\?token=`));
    assert.deepEqual(profile.complaints(), []);
  });
});

describe("coming back after the tokens ran out", () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof openProfile>>} */
  let profile;

  before(async () => {
    server = await startServer({
      extraToml: '[registration]\nopen = true\n[auth]\naccess_token_ttl = "3s"\nrefresh_token_ttl = "5s"\n',
    });
    profile = await openProfile(server);
  });

  after(async () => {
    await profile?.close();
    await server?.stop();
  });

  test("the stored key signs in again (challenge, verify) once the refresh token has expired", async () => {
    await profile.open();
    await signUp(profile.page, { username: "returner" });
    await profile.page.waitForSelector(".app-signed-in");
    // Leave: only a blank tab stays, so nothing of the client runs meanwhile.
    const blank = await profile.newTab();
    await profile.page.close();
    const left = Date.now();
    await until(() => Date.now() - left > 6000, "the refresh token to expire", 10000);

    const verified = /POST \/api\/auth\/verify 200/;
    const before = count(server.log(), verified);
    await blank.goto(`${server.url}/app/`, { waitUntil: "load" });
    await blank.waitForSelector(".app-signed-in");
    assert.equal(await blank.$("#signup-username"), null);
    assert.equal(count(server.log(), verified), before + 1, server.log());
    assert.match(server.log(), /POST \/api\/auth\/refresh 401/);
    assert.deepEqual(profile.complaints(), []);
  });
});
