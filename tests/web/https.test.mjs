// The web client over HTTPS from zerv's own listener, reached by a name
// other than localhost (chat.test, mapped to the loopback address): the
// certificate is issued for that name by a certificate authority made here,
// and the browser trusts exactly that certificate's key, nothing broader.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { openProfile, signUp, startServer } from "./support.mjs";

/** @param {string[]} args @param {Buffer | string} [input] */
function openssl(args, input) {
  return execFileSync("openssl", args, { input, stdio: [input === undefined ? "ignore" : "pipe", "pipe", "ignore"] });
}

/**
 * A CA and a server certificate for chat.test signed by it (EC P-256).
 * @returns {{dir: string, cert: string, key: string, spki: string}}
 */
function makeCertificates() {
  const dir = mkdtempSync(join(tmpdir(), "zerv-https-"));
  const p = (name) => join(dir, name);
  openssl(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=zerv browser test CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"]);
  openssl(["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", p("key.pem"), "-out", p("leaf.csr"), "-subj", "/CN=chat.test"]);
  writeFileSync(p("leaf.ext"), "subjectAltName=DNS:chat.test\nextendedKeyUsage=serverAuth\n");
  openssl(["x509", "-req", "-in", p("leaf.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
    "-CAcreateserial", "-days", "2", "-extfile", p("leaf.ext"), "-out", p("leaf.pem")]);
  // The chain as a server sends it: the leaf, then its issuer.
  writeFileSync(p("cert.pem"), readFileSync(p("leaf.pem"), "utf8") + readFileSync(p("ca.pem"), "utf8"));
  // What Chromium's --ignore-certificate-errors-spki-list takes: base64 of
  // the SHA-256 of the leaf's SubjectPublicKeyInfo.
  const pub = openssl(["x509", "-in", p("leaf.pem"), "-pubkey", "-noout"]);
  const der = openssl(["pkey", "-pubin", "-outform", "der"], pub);
  const spki = openssl(["dgst", "-sha256", "-binary"], der).toString("base64");
  return { dir, cert: p("cert.pem"), key: p("key.pem"), spki };
}

describe("the client over zerv's own HTTPS", () => {
  /** @type {ReturnType<typeof makeCertificates>} */
  let certs;
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof openProfile>>} */
  let profile;

  before(async () => {
    certs = makeCertificates();
    server = await startServer({
      tls: true,
      extraToml:
        "[registration]\nopen = true\n" +
        `[tls]\ncert_file = ${JSON.stringify(certs.cert)}\nkey_file = ${JSON.stringify(certs.key)}\n`,
    });
    profile = await openProfile(server, {
      args: ["--host-resolver-rules=MAP chat.test 127.0.0.1", `--ignore-certificate-errors-spki-list=${certs.spki}`],
    });
  });

  after(async () => {
    await profile?.close();
    await server?.stop();
    if (certs) rmSync(certs.dir, { recursive: true, force: true });
  });

  test("loads by name as a secure context, signs up and keeps its socket over TLS", async () => {
    const page = profile.page;
    const cdp = await page.createCDPSession();
    await cdp.send("Network.enable");
    /** @type {string[]} */
    const sockets = [];
    cdp.on("Network.webSocketCreated", (e) => sockets.push(e.url));
    /** @type {Record<string, any>} */
    const security = {};
    cdp.on("Network.responseReceived", (e) => {
      if (e.response.url.endsWith("/app/")) Object.assign(security, e.response.securityDetails || {}, { http: e.response.protocol });
    });

    const res = await page.goto(`https://chat.test:${server.port}/app/`, { waitUntil: "load" });
    assert.equal(res?.status(), 200);
    assert.equal(res?.headers()["strict-transport-security"], "max-age=31536000");
    assert.equal(security.subjectName, "chat.test");
    assert.match(security.protocol, /^TLS 1\.[23]$/);
    assert.equal(security.http, "http/1.1");
    const context = await page.evaluate(() => ({ secure: window.isSecureContext, subtle: typeof crypto.subtle }));
    assert.deepEqual(context, { secure: true, subtle: "object" }, "WebCrypto is there: the client can make its key");

    await signUp(page, { username: "overtls" });
    await page.waitForSelector('.connection-banner[data-state="open"]');
    assert.ok(sockets.length >= 1, "the client opened its WebSocket");
    for (const url of sockets) assert.match(url, new RegExp(`^wss://chat\\.test:${server.port}/api/ws\\?token=`));
    assert.deepEqual(profile.complaints(), []);
  });

  test("a browser without the test's certificate refuses the page", async () => {
    const other = await openProfile(server, { args: ["--host-resolver-rules=MAP chat.test 127.0.0.1"] });
    try {
      await assert.rejects(other.page.goto(`https://chat.test:${server.port}/app/`), /ERR_CERT_AUTHORITY_INVALID/);
    } finally {
      await other.close();
    }
  });
});
