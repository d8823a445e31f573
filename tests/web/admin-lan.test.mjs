// LAN parties in the console, in a real Chromium profile, with fake `wg`
// and `ip` first on the server's PATH that record their arguments: the
// browser makes the key pair, sends only the public key, and offers a
// wg-quick configuration whose private key derives the public key the
// server gave to `wg`, and which the server never saw.
import assert from "node:assert/strict";
import { createPrivateKey, createPublicKey } from "node:crypto";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { apiCall, contrastIssues, screenshot, startServer } from "./support.mjs";
import { byRole, click, openPage, until, ownerSession } from "./admin-support.mjs";

const fakes = mkdtempSync(join(tmpdir(), "zerv-fake-bin-"));
const bin = join(fakes, "bin");
mkdirSync(bin);

/** A program that records its arguments (unit-separated, one call a line) and succeeds. @param {string} name */
function recorder(name) {
  return `#!/bin/sh
line=''
for a in "$@"; do line="$line$a$(printf '\\037')"; done
printf '%s\\n' "$line" >> '${join(fakes, name + ".calls")}'
exit 0
`;
}

/** @param {string} name */
function calls(name) {
  try {
    return readFileSync(join(fakes, name + ".calls"), "utf8")
      .split("\n")
      .filter(Boolean)
      .map((l) => l.split("\x1f").slice(0, -1));
  } catch {
    return [];
  }
}

/** The X25519 public key of a raw private key, both in base64. @param {string} priv */
function publicOf(priv) {
  const der = Buffer.concat([Buffer.from("302e020100300506032b656e04220420", "hex"), Buffer.from(priv, "base64")]);
  const key = createPublicKey(createPrivateKey({ key: der, format: "der", type: "pkcs8" }));
  return key.export({ format: "der", type: "spki" }).subarray(-32).toString("base64");
}

describe("LAN parties in the console", () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  let alice;
  let token = "";
  /** @type {Awaited<ReturnType<typeof ownerSession>> | undefined} */
  let session;

  before(async () => {
    for (const name of ["wg", "ip"]) {
      writeFileSync(join(bin, name), recorder(name));
      chmodSync(join(bin, name), 0o755);
    }
    session = await ownerSession({ extraToml: '[lan]\nenabled = true\nendpoint = "127.0.0.1:51820"\nsubnet = "10.42.0.0/24"\n', bin });
    ({ server, alice, token } = session);
  });

  after(async () => {
    await session?.close();
    rmSync(fakes, { recursive: true, force: true });
  });

  test("a party is created and joined; the configuration's key pair was made in the browser", async () => {
    await openPage(alice.page, "LAN parties");
    const name = await byRole(alice.page, "textbox", "Party name");
    await name.type("Friday LAN");
    await click(alice.page, "button", "Create LAN party");
    await click(alice.page, "button", "Join LAN party");
    const qr = await alice.page.waitForSelector('svg[role=img][aria-label="QR code of the WireGuard configuration"]');
    assert.ok((await qr.evaluate((s) => s.querySelector("path").getAttribute("d").length)) > 1000);
    await click(alice.page, "button", "Download configuration");
    const download = await alice.nextDownload();
    assert.equal(download.filename, "zerv-lan.conf");
    const conf = download.text;

    const field = (/** @type {string} */ key) => conf.match(new RegExp(`^${key} = (.+)$`, "m"))?.[1];
    const priv = field("PrivateKey");
    assert.match(priv, /^[A-Za-z0-9+/]{43}=$/);
    assert.equal(field("Address"), "10.42.0.2/24");
    assert.equal(field("Endpoint"), "127.0.0.1:51820");
    assert.equal(field("AllowedIPs"), "10.42.0.0/24");

    // The server's public key, and the member's as the server recorded it.
    const lan = (await apiCall(server, "GET", "/api/lan", { token })).body;
    const member = lan.members[lan.parties[0].id][0];
    const pub = publicOf(priv);
    assert.equal(member.public_key, pub);
    assert.equal(member.assigned_ip, "10.42.0.2");
    const peer = await until(() => calls("wg").find((c) => c.includes("peer") && c.includes(pub)), "wg to get the peer");
    assert.ok(peer.includes("10.42.0.2/32") || peer.some((a) => a.startsWith("10.42.0.2")), peer.join(" "));
    assert.match(field("PublicKey"), /^[A-Za-z0-9+/]{43}=$/);
    assert.notEqual(field("PublicKey"), pub);

    // The private key went nowhere near the server.
    const everything = [JSON.stringify(calls("wg")), JSON.stringify(calls("ip")), server.log(), readFileSync(server.db).toString("latin1")].join("\n");
    assert.equal(everything.includes(priv), false);
    assert.equal(everything.includes(Buffer.from(priv, "base64").toString("hex")), false);
    await screenshot(alice.page, "admin-lan-parties");
  });

  test("leaving removes the peer", async () => {
    const lan = (await apiCall(server, "GET", "/api/lan", { token })).body;
    const pub = lan.members[lan.parties[0].id][0].public_key;
    await click(alice.page, "button", "Leave");
    await byRole(alice.page, "button", "Join LAN party");
    await until(() => calls("wg").some((c) => c.includes("remove") && c.includes(pub)), "wg to remove the peer");
    const after = (await apiCall(server, "GET", "/api/lan", { token })).body;
    assert.deepEqual(after.members[after.parties[0].id], []);
  });

  test("no page logged an error and the page passes contrast checks", async () => {
    assert.deepEqual(await contrastIssues(alice.page), []);
    assert.deepEqual(alice.complaints(), []);
  });
});
