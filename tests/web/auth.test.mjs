// Sign-up, signing in again, key backup and restore, sign-out and a ban, in
// real Chromium profiles against the real server.
import assert from "node:assert/strict";
import { createDecipheriv, createHash, createPrivateKey, createPublicKey, pbkdf2Sync } from "node:crypto";
import { after, before, describe, test } from "node:test";
import { apiCall, contrastIssues, openProfile, screenshot, signUp, startServer, tokenOf } from "./support.mjs";

/** @param {string} token */
function claimsOf(token) {
  return JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString());
}

/** What the page stores of its identity (no private key material is readable). */
async function storedIdentity(page) {
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const req = indexedDB.open("zerv");
        req.onerror = () => reject(req.error);
        req.onsuccess = () => {
          const get = req.result.transaction("identity", "readonly").objectStore("identity").get("self");
          get.onsuccess = () => {
            const v = get.result;
            req.result.close();
            resolve(
              v && {
                publicKey: v.publicKey,
                dhPublicKey: v.dhPublicKey,
                userId: v.userId,
                signExtractable: v.signKey.extractable,
                dhExtractable: v.dhKey.extractable,
                signType: v.signKey.algorithm.name,
                dhType: v.dhKey.algorithm.name,
              },
            );
          };
          get.onerror = () => reject(get.error);
        };
      }),
  );
}

/** @param {import("puppeteer-core").Page} page */
async function waitSignedIn(page) {
  await page.waitForSelector(".app-signed-in");
}

/** @param {import("puppeteer-core").Page} page @param {string} name */
function byRole(page, role, name) {
  return page.waitForSelector(`::-p-aria(${name}[role="${role}"])`);
}

describe("identity in the browser", () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof openProfile>>[]} */
  const profiles = [];
  let alice, bob, carol;
  /** @type {{text: string, filename: string, path: string}} */
  let backup;
  const passphrase = "correct horse battery";
  let aliceUser, bobUser;

  before(async () => {
    server = await startServer();
    alice = await openProfile(server);
    bob = await openProfile(server);
    carol = await openProfile(server, { colorScheme: "dark" });
    profiles.push(alice, bob, carol);
  });

  after(async () => {
    for (const p of profiles) await p.close();
    await server?.stop();
  });

  test("the first user signs up, becomes owner and downloads a key backup", async () => {
    await alice.open();
    await byRole(alice.page, "textbox", "Username");
    const warning = await alice.page.$eval("#signup-key-warning", (el) => el.textContent);
    assert.match(warning, /lost for good/);
    assert.match(warning, /owner/);
    await screenshot(alice.page, "auth-sign-up");
    assert.deepEqual(await contrastIssues(alice.page, { controls: true }), []);

    await signUp(alice.page, { username: "alice", displayName: "Alice Liddell", stayOnBackupOffer: true });
    await screenshot(alice.page, "auth-backup-offer");
    assert.deepEqual(await contrastIssues(alice.page, { controls: true }), []);

    // A passphrase typed differently twice is refused before anything is made.
    await (await byRole(alice.page, "textbox", "Passphrase")).type(passphrase);
    await alice.page.type("#backup-repeat", passphrase + "x");
    await (await byRole(alice.page, "button", "Download key backup")).click();
    await alice.page.waitForSelector("#backup-error");
    assert.equal(await alice.page.$eval("#backup-error", (el) => el.textContent), "The two passphrases differ.");

    await alice.page.click("#backup-repeat", { count: 3 });
    await alice.page.type("#backup-repeat", passphrase);
    await (await byRole(alice.page, "button", "Download key backup")).click();
    backup = await alice.nextDownload();
    assert.match(backup.filename, /^zerv-alice-.*\.key\.json$/);
    const file = JSON.parse(backup.text);
    assert.equal(file.type, "zerv-key-backup");
    assert.equal(file.version, 1);
    assert.deepEqual(
      { name: file.kdf.name, hash: file.kdf.hash, iterations: file.kdf.iterations },
      { name: "PBKDF2", hash: "SHA-256", iterations: 600000 },
    );
    assert.equal(file.cipher.name, "AES-GCM");
    assert.equal(file.username, "alice");
    assert.equal(file.server, server.url);
    await alice.page.waitForSelector(".callout-success");

    await (await byRole(alice.page, "button", "Continue")).click();
    await waitSignedIn(alice.page);

    const token = await tokenOf(alice.page);
    const users = await apiCall(server, "GET", "/api/users", { token });
    assert.equal(users.status, 200);
    aliceUser = users.body.find((u) => u.username === "alice");
    assert.ok(aliceUser, "alice is registered");
    assert.equal(aliceUser.is_owner, true);
    assert.equal(aliceUser.display_name, "Alice Liddell");
    assert.equal(aliceUser.public_key, file.public_key);

    // The keys are stored non-extractable; the public halves match what the
    // server holds and what the backup names.
    const id = await storedIdentity(alice.page);
    assert.deepEqual(
      { ...id, dhPublicKey: undefined },
      {
        publicKey: file.public_key,
        dhPublicKey: undefined,
        userId: aliceUser.id,
        signExtractable: false,
        dhExtractable: false,
        signType: "Ed25519",
        dhType: "X25519",
      },
    );
    assert.match(id.dhPublicKey, /^[0-9a-f]{64}$/);
  });

  test("the backup opens with its passphrase and holds the seed of both keys", async () => {
    const file = JSON.parse(backup.text);
    const key = pbkdf2Sync(passphrase, Buffer.from(file.kdf.salt, "base64"), file.kdf.iterations, 32, "sha256");
    const raw = Buffer.from(file.ciphertext, "base64");
    const decipher = createDecipheriv("aes-256-gcm", key, Buffer.from(file.cipher.iv, "base64"));
    decipher.setAAD(Buffer.from(`zerv-key-backup/1/${file.public_key}`));
    decipher.setAuthTag(raw.subarray(raw.length - 16));
    const seed = Buffer.concat([decipher.update(raw.subarray(0, raw.length - 16)), decipher.final()]);
    assert.equal(seed.length, 32);

    const edPrivate = createPrivateKey({
      key: Buffer.concat([Buffer.from("302e020100300506032b657004220420", "hex"), seed]),
      format: "der",
      type: "pkcs8",
    });
    const edPublic = createPublicKey(edPrivate).export({ format: "der", type: "spki" }).subarray(12);
    assert.equal(edPublic.toString("hex"), file.public_key);

    // The X25519 key the client stored is the one made from the same seed.
    const scalar = createHash("sha512").update(seed).digest().subarray(0, 32);
    scalar[0] &= 248;
    scalar[31] &= 127;
    scalar[31] |= 64;
    const xPrivate = createPrivateKey({
      key: Buffer.concat([Buffer.from("302e020100300506032b656e04220420", "hex"), scalar]),
      format: "der",
      type: "pkcs8",
    });
    const xPublic = createPublicKey(xPrivate).export({ format: "der", type: "spki" }).subarray(12);
    const id = await storedIdentity(alice.page);
    assert.equal(id.dhPublicKey, xPublic.toString("hex"));

    // A file whose named key was changed does not open: the key is bound in.
    const tampered = { ...file, public_key: "00".repeat(32) };
    const d2 = createDecipheriv("aes-256-gcm", key, Buffer.from(file.cipher.iv, "base64"));
    d2.setAAD(Buffer.from(`zerv-key-backup/1/${tampered.public_key}`));
    d2.setAuthTag(raw.subarray(raw.length - 16));
    d2.update(raw.subarray(0, raw.length - 16));
    assert.throws(() => d2.final());
  });

  test("with registration closed, a second user needs an invite, prefilled from the link", async () => {
    await bob.open();
    await (await byRole(bob.page, "textbox", "Username")).type("bob");
    await (await byRole(bob.page, "button", "Create account")).click();
    // The server's words, at the invite field that now appears.
    await bob.page.waitForSelector("#signup-invite-error");
    assert.equal(await bob.page.$eval("#signup-invite-error", (el) => el.textContent), "invite code required");
    await bob.page.waitForFunction(() => document.activeElement?.id === "signup-invite");

    await (await byRole(bob.page, "textbox", "Invite code")).type("deadbeef");
    await (await byRole(bob.page, "button", "Create account")).click();
    await bob.page.waitForFunction(
      () => document.querySelector("#signup-invite-error")?.textContent === "invalid invite code",
    );

    const created = await apiCall(server, "POST", "/api/invites", {
      token: await tokenOf(alice.page),
      body: { max_uses: 1, expires_in: 0 },
    });
    assert.equal(created.status, 201);
    const code = created.body.code;

    // The server's invite link leads to the client with the code filled in.
    await bob.page.goto(`${server.url}/${code}`, { waitUntil: "load" });
    assert.equal(new URL(bob.page.url()).pathname, "/app/");
    const invite = await byRole(bob.page, "textbox", "Invite code");
    assert.equal(await invite.evaluate((el) => /** @type {HTMLInputElement} */ (el).value), code);
    await signUp(bob.page, { username: "bob" });
    await waitSignedIn(bob.page);
    // The address no longer carries the used invite.
    assert.equal(new URL(bob.page.url()).search, "");

    const users = await apiCall(server, "GET", "/api/users", { token: await tokenOf(bob.page) });
    bobUser = users.body.find((u) => u.username === "bob");
    assert.equal(bobUser.is_owner, false);
    assert.equal(bobUser.invited_by, aliceUser.id);
  });

  test("a reload signs in again with the stored key, without asking", async () => {
    const before = await tokenOf(alice.page);
    await alice.page.reload({ waitUntil: "load" });
    await waitSignedIn(alice.page);
    assert.equal(await alice.page.$("#signup-username"), null);
    const token = await tokenOf(alice.page);
    assert.equal(claimsOf(token).uid, aliceUser.id);
    const me = await apiCall(server, "GET", `/api/users/${aliceUser.id}`, { token });
    assert.equal(me.status, 200);
    assert.ok(before);
  });

  test("a key backup restores the same user in another browser", async () => {
    await carol.open();
    await (await byRole(carol.page, "button", "Sign in with a key backup")).click();
    await byRole(carol.page, "textbox", "Passphrase");
    await screenshot(carol.page, "auth-restore");
    assert.deepEqual(await contrastIssues(carol.page, { controls: true }), []);
    const input = await carol.page.$("#restore-file");
    await /** @type {import("puppeteer-core").ElementHandle<HTMLInputElement>} */ (input).uploadFile(backup.path);

    await (await byRole(carol.page, "textbox", "Passphrase")).type("not the passphrase");
    await (await byRole(carol.page, "button", "Restore and sign in")).click();
    await carol.page.waitForSelector("#restore-error");
    assert.equal(
      await carol.page.$eval("#restore-error", (el) => el.textContent),
      "The passphrase does not open this key backup.",
    );

    await carol.page.click("#restore-passphrase", { count: 3 });
    await carol.page.type("#restore-passphrase", passphrase);
    await (await byRole(carol.page, "button", "Restore and sign in")).click();
    await waitSignedIn(carol.page);
    assert.equal(claimsOf(await tokenOf(carol.page)).uid, aliceUser.id);

    const restored = await storedIdentity(carol.page);
    const original = await storedIdentity(alice.page);
    assert.deepEqual(restored, original);

    // And it stays: a reload signs in with the restored key.
    await carol.page.reload({ waitUntil: "load" });
    await waitSignedIn(carol.page);
    assert.equal(claimsOf(await tokenOf(carol.page)).uid, aliceUser.id);
  });

  test("a banned user is returned to sign-in with the server's reason", async () => {
    const ban = await apiCall(server, "POST", "/api/bans", {
      token: await tokenOf(alice.page),
      body: { user_id: bobUser.id, reason: "spam", ban_ip: false },
    });
    assert.equal(ban.status, 201);
    await bob.page.waitForSelector("#signin-title");
    const text = await bob.page.$eval(".callout-danger", (el) => el.textContent);
    assert.match(text, /you are banned/);
    await screenshot(bob.page, "auth-banned");
    assert.deepEqual(await contrastIssues(bob.page, { controls: true }), []);

    // Signing in again is refused, in the server's words.
    await (await byRole(bob.page, "button", "Sign in")).click();
    await bob.page.waitForSelector("#signin-error");
    assert.equal(await bob.page.$eval("#signin-error", (el) => el.textContent), "you are banned from this server");

    // A reload keeps the reason and does not sign in by itself.
    await bob.page.reload({ waitUntil: "load" });
    await bob.page.waitForSelector("#signin-title");
    assert.match(await bob.page.$eval(".callout-danger", (el) => el.textContent), /you are banned/);
  });

  test("signing out ends the account's sessions everywhere; the key stays and signs in on request", async () => {
    await (await byRole(alice.page, "button", "Sign out")).click();
    await alice.page.waitForSelector("#signin-title");
    assert.equal(await alice.page.$eval("#signin-title", (el) => el.textContent.trim()), "Welcome back");
    assert.equal(await alice.page.$(".callout-danger"), null);

    // The other browser holding the same key is out too, in the server's words.
    await carol.page.waitForSelector("#signin-title");
    assert.match(await carol.page.$eval(".callout-danger", (el) => el.textContent), /invalid refresh token/);

    // A reload does not sign in by itself; the button does, with the stored key.
    await alice.page.reload({ waitUntil: "load" });
    await (await byRole(alice.page, "button", "Sign in")).click();
    await waitSignedIn(alice.page);
    assert.equal(claimsOf(await tokenOf(alice.page)).uid, aliceUser.id);
    assert.ok(await carol.page.$("#signin-title"), "the other browser stays signed out");
  });

  test("no page logged an error or broke the content security policy", () => {
    for (const p of profiles) assert.deepEqual(p.complaints(), []);
  });
});
