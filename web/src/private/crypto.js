// End-to-end encryption of direct and group messages (docs/e2ee.md): one
// random AES-256-GCM content key per message, wrapped for each recipient
// with an ephemeral X25519 key and HKDF-SHA256, signed by the sender's
// Ed25519 identity. WebCrypto only, so the same code runs in the browser and
// under Node's test runner.
import { edwardsToMontgomery, bytesToHex, hexToBytes } from "../keys.js";

/** @typedef {Uint8Array<ArrayBuffer>} Bytes */

const subtle = () => globalThis.crypto.subtle;
const enc = new TextEncoder();
const dec = new TextDecoder("utf-8", { fatal: true });

export const VERSION = 1;
export const DM_LIMIT = 16000;
export const GROUP_LIMIT = 32000;
export const TEXT_LIMIT = 4000;
const MAX_ENTRIES = 256;
const WRAP_INFO = enc.encode("zerv-e2ee/1 key-wrap");
const FILE_AAD = enc.encode("zerv-e2ee/1 file");
const FILE_MAGIC = new Uint8Array([0x5a, 0x52, 0x56, 0x45, 0x00, 0x01]); // "ZRVE" 0 1
const ID_RE = /^[0-9a-f-]{36}$/;
const B64U_RE = /^[A-Za-z0-9_-]*$/;

/** Any reason a message does not open; the user sees one text for all. */
export class DecryptError extends Error {}

/** @param {Bytes} bytes */
export function b64u(bytes) {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/**
 * Strict base64url without padding.
 * @param {unknown} text
 * @param {number} [length] the decoded length required
 * @returns {Bytes}
 */
export function unb64u(text, length) {
  if (typeof text !== "string" || !B64U_RE.test(text) || text.length % 4 === 1) {
    throw new DecryptError("not base64url");
  }
  const s = atob(text.replace(/-/g, "+").replace(/_/g, "/") + "=".repeat((4 - (text.length % 4)) % 4));
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  // Non-canonical trailing bits would let two texts mean the same bytes.
  if (b64u(out) !== text) throw new DecryptError("not canonical base64url");
  if (length !== undefined && out.length !== length) throw new DecryptError("wrong length");
  return out;
}

/** @param {...Bytes} parts */
function concat(...parts) {
  let n = 0;
  for (const p of parts) n += p.length;
  const out = new Uint8Array(n);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/** @param {number} n */
function random(n) {
  return globalThis.crypto.getRandomValues(new Uint8Array(n));
}

/**
 * The X25519 public key (32 bytes) of an Ed25519 public key given as hex.
 * @param {string} edHex
 */
export function x25519PublicOf(edHex) {
  if (typeof edHex !== "string" || !/^[0-9a-f]{64}$/.test(edHex)) throw new DecryptError("not a public key");
  let x = converted.get(edHex);
  if (!x) {
    x = edwardsToMontgomery(hexToBytes(edHex));
    // The map is BigInt arithmetic; a group message needs one per member.
    if (converted.size > 4096) converted.clear();
    converted.set(edHex, x);
  }
  return x.slice();
}
/** @type {Map<string, Bytes>} */
const converted = new Map();

/** @param {string} kind @param {string} conv @param {string} from @param {string} mid @param {number} ts */
function additionalData(kind, conv, from, mid, ts) {
  return enc.encode(`zerv-e2ee/1|${kind}|${conv}|${from}|${mid}|${ts}`);
}

/** @param {Bytes} aad @param {any} env */
function signedBytes(aad, env) {
  const entries = env.keys.map((/** @type {any} */ e) => `${e.to}:${e.k}`).join(",");
  return concat(aad, enc.encode(`\n${env.epk}\n${entries}\n${env.iv}\n${env.ct}`));
}

/**
 * The key that wraps the content key for one recipient.
 * @param {Bytes} shared X25519 result
 * @param {Bytes} ephPublic
 * @param {Bytes} recipientPublic
 */
async function wrapKey(shared, ephPublic, recipientPublic) {
  if (shared.every((b) => b === 0)) throw new DecryptError("low-order key");
  const ikm = await subtle().importKey("raw", shared, "HKDF", false, ["deriveKey"]);
  return subtle().deriveKey(
    { name: "HKDF", hash: "SHA-256", salt: concat(ephPublic, recipientPublic), info: WRAP_INFO },
    ikm,
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt", "decrypt"],
  );
}

/** @param {CryptoKey} priv @param {Bytes} pub */
async function x25519(priv, pub) {
  const key = await subtle().importKey("raw", pub, { name: "X25519" }, false, []);
  try {
    return new Uint8Array(await subtle().deriveBits({ name: "X25519", public: key }, priv, 256));
  } catch {
    throw new DecryptError("key agreement failed");
  }
}

/**
 * @typedef {object} Sender
 * @property {string} userId
 * @property {CryptoKey} signKey Ed25519 private key
 */

/**
 * @typedef {object} Recipient
 * @property {string} userId
 * @property {string} publicKey Ed25519 public key, hex
 */

/**
 * Encrypts one inner plaintext into the envelope text.
 * @param {{kind: "dm" | "group", conv: string, sender: Sender, recipients: Recipient[], body: object, mid?: string, ts?: number}} m
 * @returns {Promise<{text: string, mid: string, ts: number}>}
 */
export async function seal(m) {
  const mid = m.mid ?? b64u(random(16));
  const ts = m.ts ?? Date.now();
  if (!ID_RE.test(m.conv) || !ID_RE.test(m.sender.userId)) throw new Error("bad conversation or sender id");
  const seen = new Set();
  const recipients = m.recipients.filter((r) => !seen.has(r.userId) && seen.add(r.userId));
  if (!recipients.some((r) => r.userId === m.sender.userId)) throw new Error("the sender must be a recipient");
  if (recipients.length > MAX_ENTRIES) throw new Error("too many recipients");
  const aad = additionalData(m.kind, m.conv, m.sender.userId, mid, ts);

  const ck = random(32);
  const iv = random(12);
  const contentKey = await subtle().importKey("raw", ck, "AES-GCM", false, ["encrypt"]);
  const ct = new Uint8Array(
    await subtle().encrypt({ name: "AES-GCM", iv, additionalData: aad }, contentKey, enc.encode(JSON.stringify(m.body))),
  );

  const eph = /** @type {CryptoKeyPair} */ (await subtle().generateKey({ name: "X25519" }, true, ["deriveBits"]));
  const ephPublic = new Uint8Array(await subtle().exportKey("raw", eph.publicKey));
  const keys = [];
  for (const r of recipients) {
    if (!ID_RE.test(r.userId)) throw new Error("bad recipient id");
    const xr = x25519PublicOf(r.publicKey);
    const wk = await wrapKey(await x25519(eph.privateKey, xr), ephPublic, xr);
    const k = new Uint8Array(
      await subtle().encrypt(
        { name: "AES-GCM", iv: new Uint8Array(12), additionalData: concat(aad, enc.encode(`|${r.userId}`)) },
        wk,
        ck,
      ),
    );
    keys.push({ to: r.userId, k: b64u(k) });
  }
  ck.fill(0);
  const env = {
    v: VERSION,
    kind: m.kind,
    conv: m.conv,
    from: m.sender.userId,
    mid,
    ts,
    epk: b64u(ephPublic),
    keys,
    iv: b64u(iv),
    ct: b64u(ct),
    sig: "",
  };
  const sig = new Uint8Array(await subtle().sign({ name: "Ed25519" }, m.sender.signKey, signedBytes(aad, env)));
  env.sig = b64u(sig);
  return { text: JSON.stringify(env), mid, ts };
}

/**
 * The checked form of an envelope, before any cryptography.
 * @param {string} text
 */
export function parseEnvelope(text) {
  /** @type {any} */
  let env;
  try {
    env = JSON.parse(text);
  } catch {
    throw new DecryptError("not JSON");
  }
  const str = (/** @type {unknown} */ v) => typeof v === "string";
  if (
    !env ||
    typeof env !== "object" ||
    env.v !== VERSION ||
    (env.kind !== "dm" && env.kind !== "group") ||
    !str(env.conv) ||
    !ID_RE.test(env.conv) ||
    !str(env.from) ||
    !ID_RE.test(env.from) ||
    !Number.isSafeInteger(env.ts) ||
    env.ts < 0 ||
    !Array.isArray(env.keys) ||
    env.keys.length === 0 ||
    env.keys.length > MAX_ENTRIES
  ) {
    throw new DecryptError("not an envelope of this version");
  }
  unb64u(env.mid, 16);
  unb64u(env.epk, 32);
  unb64u(env.iv, 12);
  unb64u(env.ct);
  unb64u(env.sig, 64);
  const seen = new Set();
  for (const e of env.keys) {
    if (!e || !str(e.to) || !ID_RE.test(e.to) || seen.has(e.to)) throw new DecryptError("bad key entry");
    seen.add(e.to);
    unb64u(e.k, 48);
  }
  return env;
}

/**
 * Opens an envelope. Throws DecryptError for any failure.
 * @param {{text: string, kind: "dm" | "group", conv: string, senderId: string, senderPublicKey: string, me: {userId: string, dhKey: CryptoKey, dhPublicKey: string}}} m
 * @returns {Promise<{mid: string, ts: number, body: any}>}
 */
export async function open(m) {
  const env = parseEnvelope(m.text);
  if (env.kind !== m.kind || env.conv !== m.conv || env.from !== m.senderId) {
    throw new DecryptError("envelope of another conversation or sender");
  }
  const aad = additionalData(env.kind, env.conv, env.from, env.mid, env.ts);
  /** @type {CryptoKey} */
  let verifyKey;
  try {
    verifyKey = await subtle().importKey("raw", hexToBytes(m.senderPublicKey), { name: "Ed25519" }, false, ["verify"]);
  } catch {
    throw new DecryptError("bad sender key");
  }
  const ok = await subtle().verify({ name: "Ed25519" }, verifyKey, unb64u(env.sig, 64), signedBytes(aad, env));
  if (!ok) throw new DecryptError("bad signature");
  const mine = env.keys.find((/** @type {any} */ e) => e.to === m.me.userId);
  if (!mine) throw new DecryptError("not addressed to this user");
  const ephPublic = unb64u(env.epk, 32);
  const myPublic = hexToBytes(m.me.dhPublicKey);
  /** @type {Bytes} */
  let ck;
  try {
    const wk = await wrapKey(await x25519(m.me.dhKey, ephPublic), ephPublic, myPublic);
    ck = new Uint8Array(
      await subtle().decrypt(
        { name: "AES-GCM", iv: new Uint8Array(12), additionalData: concat(aad, enc.encode(`|${m.me.userId}`)) },
        wk,
        unb64u(mine.k, 48),
      ),
    );
  } catch (e) {
    if (e instanceof DecryptError) throw e;
    throw new DecryptError("the content key does not open");
  }
  /** @type {any} */
  let body;
  try {
    const contentKey = await subtle().importKey("raw", ck, "AES-GCM", false, ["decrypt"]);
    ck.fill(0);
    const plain = await subtle().decrypt(
      { name: "AES-GCM", iv: unb64u(env.iv, 12), additionalData: aad },
      contentKey,
      unb64u(env.ct),
    );
    body = JSON.parse(dec.decode(plain));
  } catch {
    throw new DecryptError("the content does not open");
  }
  if (!validBody(body)) throw new DecryptError("not a message of this version");
  return { mid: env.mid, ts: env.ts, body };
}

/** @param {any} b */
function validBody(b) {
  if (!b || typeof b !== "object" || Array.isArray(b)) return false;
  const isMid = (/** @type {unknown} */ v) => typeof v === "string" && /^[A-Za-z0-9_-]{22}$/.test(v);
  if ("delete" in b) return isMid(b.delete);
  if ("edit" in b) return isMid(b.edit) && typeof b.text === "string";
  if (typeof b.text !== "string") return false;
  if (b.reply !== undefined && !isMid(b.reply)) return false;
  if (b.attachments !== undefined) {
    if (!Array.isArray(b.attachments) || b.attachments.length > 10) return false;
    for (const a of b.attachments) {
      if (
        !a ||
        typeof a.url !== "string" ||
        !a.url.startsWith("/api/uploads/") ||
        typeof a.name !== "string" ||
        typeof a.type !== "string" ||
        !Number.isSafeInteger(a.size) ||
        typeof a.key !== "string" ||
        typeof a.iv !== "string"
      ) {
        return false;
      }
    }
  }
  return true;
}

/**
 * Encrypts a file for upload; the key and IV go into the message.
 * @param {Bytes} data
 * @returns {Promise<{body: Bytes, key: string, iv: string}>}
 */
export async function encryptFile(data) {
  const fk = random(32);
  const iv = random(12);
  const key = await subtle().importKey("raw", fk, "AES-GCM", false, ["encrypt"]);
  const ct = new Uint8Array(await subtle().encrypt({ name: "AES-GCM", iv, additionalData: FILE_AAD }, key, data));
  const out = { body: concat(FILE_MAGIC, ct), key: b64u(fk), iv: b64u(iv) };
  fk.fill(0);
  return out;
}

/**
 * @param {Bytes} body the downloaded file
 * @param {{key: string, iv: string}} a
 * @returns {Promise<Bytes>}
 */
export async function decryptFile(body, a) {
  if (body.length < FILE_MAGIC.length + 16 || FILE_MAGIC.some((b, i) => body[i] !== b)) {
    throw new DecryptError("not an encrypted file");
  }
  try {
    const key = await subtle().importKey("raw", unb64u(a.key, 32), "AES-GCM", false, ["decrypt"]);
    return new Uint8Array(
      await subtle().decrypt(
        { name: "AES-GCM", iv: unb64u(a.iv, 12), additionalData: FILE_AAD },
        key,
        body.subarray(FILE_MAGIC.length),
      ),
    );
  } catch {
    throw new DecryptError("the file does not open");
  }
}

/**
 * The safety number of two users: eight groups of five digits from
 * SHA-256 over both Ed25519 public keys in byte order.
 * @param {string} a hex
 * @param {string} b hex
 */
export async function safetyNumber(a, b) {
  const ka = hexToBytes(a);
  const kb = hexToBytes(b);
  const [lo, hi] = a < b ? [ka, kb] : [kb, ka];
  const h = new Uint8Array(await subtle().digest("SHA-256", concat(lo, hi)));
  const view = new DataView(h.buffer);
  const groups = [];
  for (let i = 0; i < 8; i++) groups.push(String(view.getUint32(i * 4) % 100000).padStart(5, "0"));
  return groups.join(" ");
}

export { bytesToHex };
