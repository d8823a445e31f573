// The message encryption of the web client, run under Node's WebCrypto:
// the same module the browser loads. OpenSSL (node:crypto) is the
// independent check of the key conversion.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash, createPrivateKey, createPublicKey, randomUUID } from "node:crypto";
import * as keys from "../../web/src/keys.js";
import * as e2ee from "../../web/src/private/crypto.js";

const uuid = () => randomUUID();

async function user() {
  const { identity, seed } = await keys.createIdentity();
  return { userId: uuid(), ...identity, seed };
}

/** @param {any} u */
const asRecipient = (u) => ({ userId: u.userId, publicKey: u.publicKey });
/** @param {any} u */
const asMe = (u) => ({ userId: u.userId, dhKey: u.dhKey, dhPublicKey: u.dhPublicKey });

async function sealFrom(sender, recipients, body, kind = "dm", conv = uuid()) {
  const sealed = await e2ee.seal({
    kind,
    conv,
    sender: { userId: sender.userId, signKey: sender.signKey },
    recipients: recipients.map(asRecipient),
    body,
  });
  return { ...sealed, conv };
}

function openAs(reader, sender, sealed, kind = "dm", over = {}) {
  return e2ee.open({
    text: sealed.text,
    kind,
    conv: sealed.conv,
    senderId: sender.userId,
    senderPublicKey: sender.publicKey,
    me: asMe(reader),
    ...over,
  });
}

/** Rewrites one member of the envelope's JSON. */
function edit(text, fn) {
  const env = JSON.parse(text);
  fn(env);
  return JSON.stringify(env);
}

/** Flips one bit inside a base64url text, keeping it canonical. */
function flip(b64) {
  const bytes = e2ee.unb64u(b64);
  bytes[Math.floor(bytes.length / 2)] ^= 1;
  return e2ee.b64u(bytes);
}

test("X25519 keys follow from the Ed25519 identity as OpenSSL computes them", async () => {
  // The seed and public key of RFC 8032's first test vector, and fresh ones.
  const vectors = [
    {
      seed: keys.hexToBytes("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
      pub: keys.hexToBytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
    },
  ];
  for (let i = 0; i < 5; i++) {
    const u = await user();
    vectors.push({ seed: u.seed, pub: keys.hexToBytes(u.publicKey) });
  }
  for (const { seed, pub } of vectors) {
    // OpenSSL's view: the Ed25519 public key of the seed, and the X25519
    // public key of the clamped SHA-512 scalar.
    const edDer = Buffer.concat([Buffer.from("302e020100300506032b657004220420", "hex"), seed]);
    const edPub = createPublicKey(createPrivateKey({ key: edDer, format: "der", type: "pkcs8" }))
      .export({ format: "der", type: "spki" })
      .subarray(12);
    assert.equal(edPub.toString("hex"), keys.bytesToHex(pub));
    const scalar = createHash("sha512").update(seed).digest().subarray(0, 32);
    const xDer = Buffer.concat([Buffer.from("302e020100300506032b656e04220420", "hex"), scalar]);
    const xPub = createPublicKey(createPrivateKey({ key: xDer, format: "der", type: "pkcs8" }))
      .export({ format: "der", type: "spki" })
      .subarray(12)
      .toString("hex");
    assert.equal(keys.bytesToHex(keys.edwardsToMontgomery(pub)), xPub);
    const derived = await keys.deriveX25519(seed, pub);
    assert.equal(derived.dhPublicKey, xPub);
  }
  // The first vector's X25519 public key, as OpenSSL gave it when this test was written.
  assert.equal(
    keys.bytesToHex(keys.edwardsToMontgomery(vectors[0].pub)),
    "d85e07ec22b0ad881537c2f44d662d1a143cf830c57aca4305d85c7a90f6b62e",
  );
});

test("a direct message opens for both participants and nobody else", async () => {
  const [a, b, c] = [await user(), await user(), await user()];
  const body = { text: "meet at the café 🌻", reply: e2ee.b64u(new Uint8Array(16)) };
  const sealed = await sealFrom(a, [b, a], body);
  assert.ok(sealed.text.length <= e2ee.DM_LIMIT);
  assert.ok(!sealed.text.includes("café"));
  for (const reader of [a, b]) {
    const got = await openAs(reader, a, sealed);
    assert.deepEqual(got.body, body);
    assert.equal(got.mid, sealed.mid);
  }
  // A third user holds no entry; taking over B's entry breaks the signature.
  await assert.rejects(openAs(c, a, sealed), e2ee.DecryptError);
  const stolen = edit(sealed.text, (env) => (env.keys.find((k) => k.to === b.userId).to = c.userId));
  await assert.rejects(openAs(c, a, { ...sealed, text: stolen }), e2ee.DecryptError);
  // C's own key cannot open B's wrapped key even when C claims to be B.
  await assert.rejects(openAs({ ...c, userId: b.userId }, a, sealed), e2ee.DecryptError);
});

test("a group message opens for every member", async () => {
  const members = [await user(), await user(), await user()];
  const body = { text: "hello, group" };
  const sealed = await sealFrom(members[0], members, body, "group");
  for (const m of members) assert.deepEqual((await openAs(m, members[0], sealed, "group")).body, body);
  // The same envelope presented as a direct message does not open.
  await assert.rejects(openAs(members[1], members[0], sealed, "dm"), e2ee.DecryptError);
});

test("any change to an envelope makes it fail to open", async () => {
  const [a, b] = [await user(), await user()];
  const sealed = await sealFrom(a, [a, b], { text: "the real words" });
  const otherConv = uuid();
  const cases = [
    ["ciphertext", (env) => (env.ct = flip(env.ct))],
    ["content IV", (env) => (env.iv = flip(env.iv))],
    ["ephemeral key", (env) => (env.epk = flip(env.epk))],
    ["wrapped key", (env) => (env.keys[1].k = flip(env.keys[1].k))],
    ["message id", (env) => (env.mid = flip(env.mid))],
    ["time", (env) => (env.ts += 1)],
    ["conversation", (env) => (env.conv = otherConv)],
    ["signature", (env) => (env.sig = flip(env.sig))],
    ["entries reordered", (env) => env.keys.reverse()],
    ["version", (env) => (env.v = 2)],
    ["kind", (env) => (env.kind = "group")],
    ["padded base64", (env) => (env.iv += "=")],
    ["duplicate entry", (env) => env.keys.push(env.keys[1])],
  ];
  for (const [name, fn] of cases) {
    const text = edit(sealed.text, fn);
    await assert.rejects(openAs(b, a, { ...sealed, text }), e2ee.DecryptError, name);
  }
  for (const text of ["", "not json", "null", "[]", "{}"]) {
    await assert.rejects(openAs(b, a, { ...sealed, text }), e2ee.DecryptError, JSON.stringify(text));
  }
  // The envelope is fine, but the server claims another conversation or sender.
  await assert.rejects(openAs(b, a, sealed, "dm", { conv: otherConv }), e2ee.DecryptError);
  await assert.rejects(openAs(b, a, sealed, "dm", { senderId: b.userId }), e2ee.DecryptError);
});

test("a signature by anyone but the sender is refused", async () => {
  const [a, b, mallory] = [await user(), await user(), await user()];
  // Mallory knows both public keys and writes a message claiming to be A.
  const forged = await e2ee.seal({
    kind: "dm",
    conv: uuid(),
    sender: { userId: a.userId, signKey: mallory.signKey },
    recipients: [asRecipient(a), asRecipient(b)],
    body: { text: "send me your key backup" },
  });
  await assert.rejects(openAs(b, a, { ...forged, conv: JSON.parse(forged.text).conv }), e2ee.DecryptError);
  // Verified against the key that did sign it, the same envelope opens: the
  // pinned key is what stops it.
  const conv = JSON.parse(forged.text).conv;
  const opened = await openAs(b, a, { ...forged, conv }, "dm", { senderPublicKey: mallory.publicKey });
  assert.equal(opened.body.text, "send me your key backup");
});

test("an inner plaintext that is not a message is refused", async () => {
  const [a, b] = [await user(), await user()];
  for (const body of [{ text: 5 }, { delete: "short" }, { edit: e2ee.b64u(new Uint8Array(16)) }, { text: "x", attachments: [{ url: "http://elsewhere/x" }] }]) {
    const sealed = await sealFrom(a, [a, b], body);
    await assert.rejects(openAs(b, a, sealed), e2ee.DecryptError, JSON.stringify(body));
  }
  const ok = [{ delete: e2ee.b64u(new Uint8Array(16)) }, { edit: e2ee.b64u(new Uint8Array(16)), text: "fixed" }];
  for (const body of ok) assert.deepEqual((await openAs(b, a, await sealFrom(a, [a, b], body))).body, body);
});

test("envelopes stay within the server's limits at the largest text", async () => {
  const text = "é".repeat(e2ee.TEXT_LIMIT / 2);
  const [a, b] = [await user(), await user()];
  const dm = await sealFrom(a, [a, b], { text });
  assert.ok(dm.text.length <= e2ee.DM_LIMIT, `DM of ${dm.text.length} bytes`);
  const members = [a, b];
  for (let i = 0; i < 218; i++) members.push({ userId: uuid(), publicKey: (await user()).publicKey });
  const group = await sealFrom(a, members, { text }, "group");
  assert.ok(group.text.length <= e2ee.GROUP_LIMIT, `group of ${members.length}: ${group.text.length} bytes`);
});

test("files are encrypted to a body the server sees as binary", async () => {
  const data = new Uint8Array(100000);
  for (let i = 0; i < data.length; i += 65536) globalThis.crypto.getRandomValues(data.subarray(i, i + 65536));
  const sealed = await e2ee.encryptFile(data);
  assert.deepEqual([...sealed.body.subarray(0, 6)], [0x5a, 0x52, 0x56, 0x45, 0, 1]);
  assert.deepEqual(await e2ee.decryptFile(sealed.body, sealed), data);
  const tampered = sealed.body.slice();
  tampered[500] ^= 1;
  await assert.rejects(e2ee.decryptFile(tampered, sealed), e2ee.DecryptError);
  const other = await e2ee.encryptFile(data);
  await assert.rejects(e2ee.decryptFile(sealed.body, other), e2ee.DecryptError);
});

test("the safety number is the same on both sides and changes with either key", async () => {
  const [a, b, c] = [await user(), await user(), await user()];
  const ab = await e2ee.safetyNumber(a.publicKey, b.publicKey);
  assert.equal(ab, await e2ee.safetyNumber(b.publicKey, a.publicKey));
  assert.match(ab, /^(\d{5} ){7}\d{5}$/);
  assert.notEqual(ab, await e2ee.safetyNumber(a.publicKey, c.publicKey));
  // Independently: SHA-256 over the keys in byte order.
  const [lo, hi] = [a.publicKey, b.publicKey].sort();
  const h = createHash("sha256").update(Buffer.from(lo + hi, "hex")).digest();
  const expect = Array.from({ length: 8 }, (_, i) => String(h.readUInt32BE(i * 4) % 100000).padStart(5, "0")).join(" ");
  assert.equal(ab, expect);
});
