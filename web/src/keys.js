// The user's identity: an Ed25519 key made and kept in this browser, and its
// X25519 form for encrypting direct messages. Both private keys are stored
// non-extractable; the seed is in hand only while the key is made or restored
// (and, for the backup offer, until the user has had the chance to save it).

/** @typedef {Uint8Array<ArrayBuffer>} Bytes */

const subtle = () => globalThis.crypto.subtle;

// PKCS #8 wrappers of a raw 32-byte private key (RFC 8410).
const ED25519_PKCS8 = hexToBytes("302e020100300506032b657004220420");
const X25519_PKCS8 = hexToBytes("302e020100300506032b656e04220420");

export const BACKUP_TYPE = "zerv-key-backup";
export const BACKUP_VERSION = 1;
export const PBKDF2_ITERATIONS = 600000;
// A crafted file must not make the browser grind for minutes.
const PBKDF2_MAX_ITERATIONS = 10000000;

/**
 * @typedef {object} Identity
 * @property {CryptoKey} signKey   Ed25519 private key, non-extractable
 * @property {string} publicKey    Ed25519 public key, 64 lowercase hex digits
 * @property {CryptoKey} dhKey     X25519 private key, non-extractable
 * @property {string} dhPublicKey  X25519 public key, 64 lowercase hex digits
 */

/** Whether WebCrypto is usable here (it exists only in a secure context). */
export function cryptoAvailable() {
  return Boolean(globalThis.isSecureContext && globalThis.crypto && globalThis.crypto.subtle);
}

/**
 * Makes a new identity. The key is generated extractable once, so that its
 * seed can be read at this one moment; the stored keys are re-imported
 * non-extractable.
 * @returns {Promise<{identity: Identity, seed: Bytes}>}
 */
export async function createIdentity() {
  const pair = /** @type {CryptoKeyPair} */ (
    await subtle().generateKey({ name: "Ed25519" }, true, ["sign", "verify"]).catch(explainUnsupported)
  );
  const pkcs8 = new Uint8Array(await subtle().exportKey("pkcs8", pair.privateKey));
  const seed = pkcs8.slice(ED25519_PKCS8.length);
  pkcs8.fill(0);
  const publicKey = new Uint8Array(await subtle().exportKey("raw", pair.publicKey));
  const identity = await identityFrom(seed, publicKey);
  return { identity, seed };
}

/**
 * Rebuilds the identity from a seed (a restored backup): the public key is
 * read from a short-lived extractable import, everything kept is
 * non-extractable.
 * @param {Bytes} seed
 * @returns {Promise<Identity>}
 */
export async function identityFromSeed(seed) {
  if (seed.length !== 32) throw new Error("the key in this backup has the wrong length");
  const pkcs8 = concat(ED25519_PKCS8, seed);
  const temp = await subtle()
    .importKey("pkcs8", pkcs8, { name: "Ed25519" }, true, ["sign"])
    .catch(explainUnsupported);
  pkcs8.fill(0);
  const jwk = await subtle().exportKey("jwk", temp);
  if (!jwk.x) throw new Error("this browser did not give the public key of the restored key");
  return identityFrom(seed, base64urlToBytes(jwk.x));
}

/**
 * Older browsers know neither Ed25519 nor X25519; say so instead of the
 * browser's terse error.
 * @param {any} e
 * @returns {never}
 */
function explainUnsupported(e) {
  if (e && e.name === "NotSupportedError") {
    throw new Error(
      "This browser cannot make the Ed25519 and X25519 keys a zerv account is made of. Use a current version of Chrome, Edge, Firefox or Safari.",
    );
  }
  throw e;
}

/**
 * @param {Bytes} seed
 * @param {Bytes} publicKey
 * @returns {Promise<Identity>}
 */
async function identityFrom(seed, publicKey) {
  const pkcs8 = concat(ED25519_PKCS8, seed);
  const signKey = await subtle().importKey("pkcs8", pkcs8, { name: "Ed25519" }, false, ["sign"]);
  pkcs8.fill(0);
  const { dhKey, dhPublicKey } = await deriveX25519(seed, publicKey);
  return { signKey, publicKey: bytesToHex(publicKey), dhKey, dhPublicKey };
}

/**
 * The X25519 private key is the clamped first half of SHA-512(seed), the
 * scalar Ed25519 itself uses; its public key is the Montgomery form of the
 * Ed25519 public key. Both ways of reaching the public key must agree.
 * @param {Bytes} seed
 * @param {Bytes} edPublicKey
 */
export async function deriveX25519(seed, edPublicKey) {
  const h = new Uint8Array(await subtle().digest("SHA-512", seed));
  const scalar = h.slice(0, 32);
  h.fill(0);
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
  const pkcs8 = concat(X25519_PKCS8, scalar);
  scalar.fill(0);
  const dhKey = await subtle()
    .importKey("pkcs8", pkcs8, { name: "X25519" }, false, ["deriveBits"])
    .catch(explainUnsupported);
  pkcs8.fill(0);
  // X25519(k, 9) is k's public key; computing it needs no extractable key.
  const base = new Uint8Array(32);
  base[0] = 9;
  const basePoint = await subtle().importKey("raw", base, { name: "X25519" }, true, []);
  const fromPrivate = new Uint8Array(
    await subtle().deriveBits({ name: "X25519", public: basePoint }, dhKey, 256),
  );
  const fromPublic = edwardsToMontgomery(edPublicKey);
  if (bytesToHex(fromPrivate) !== bytesToHex(fromPublic)) {
    throw new Error("the X25519 key does not match the Ed25519 key");
  }
  return { dhKey, dhPublicKey: bytesToHex(fromPublic) };
}

const P = (1n << 255n) - 19n;

/**
 * Birational map from the Edwards curve to the Montgomery curve:
 * u = (1 + y) / (1 - y) mod 2^255 - 19.
 * @param {Bytes} edPublicKey 32 bytes, little-endian y with the sign of x on top
 * @returns {Bytes} 32 bytes, little-endian u
 */
export function edwardsToMontgomery(edPublicKey) {
  if (edPublicKey.length !== 32) throw new Error("an Ed25519 public key has 32 bytes");
  const bytes = edPublicKey.slice();
  bytes[31] &= 0x7f;
  const y = leToBigInt(bytes);
  if (y >= P) throw new Error("not a valid Ed25519 public key");
  const den = mod(1n - y);
  if (den === 0n) throw new Error("not a valid Ed25519 public key");
  const u = mod((1n + y) * modPow(den, P - 2n));
  return bigIntToLe(u, 32);
}

/** @param {bigint} a */
function mod(a) {
  const r = a % P;
  return r < 0n ? r + P : r;
}

/** @param {bigint} base @param {bigint} exp */
function modPow(base, exp) {
  let result = 1n;
  let b = mod(base);
  let e = exp;
  while (e > 0n) {
    if (e & 1n) result = (result * b) % P;
    b = (b * b) % P;
    e >>= 1n;
  }
  return result;
}

/** @param {Bytes} bytes */
function leToBigInt(bytes) {
  let n = 0n;
  for (let i = bytes.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(bytes[i]);
  return n;
}

/** @param {bigint} n @param {number} length */
function bigIntToLe(n, length) {
  const out = new Uint8Array(length);
  for (let i = 0; i < length; i++) {
    out[i] = Number(n & 0xffn);
    n >>= 8n;
  }
  return out;
}

/**
 * Signs the raw bytes of a message (the login nonce, not its hex text).
 * @param {CryptoKey} signKey
 * @param {Bytes} message
 * @returns {Promise<string>} the 64-byte signature in hex
 */
export async function sign(signKey, message) {
  return bytesToHex(new Uint8Array(await subtle().sign({ name: "Ed25519" }, signKey, message)));
}

/**
 * @typedef {object} BackupMeta
 * @property {string} publicKey
 * @property {string} [username]
 * @property {string} [server]
 */

/**
 * Encrypts the seed with a passphrase into the backup file's text:
 * PBKDF2-SHA256 (600,000 iterations, random salt) then AES-256-GCM (random
 * IV), the public key bound in as additional data.
 * @param {Bytes} seed
 * @param {string} passphrase
 * @param {BackupMeta} meta
 * @returns {Promise<string>}
 */
export async function encryptBackup(seed, passphrase, meta) {
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const key = await passphraseKey(passphrase, salt, PBKDF2_ITERATIONS, ["encrypt"]);
  const ciphertext = new Uint8Array(
    await subtle().encrypt(
      { name: "AES-GCM", iv, additionalData: backupAad(meta.publicKey) },
      key,
      seed,
    ),
  );
  const file = {
    type: BACKUP_TYPE,
    version: BACKUP_VERSION,
    public_key: meta.publicKey,
    username: meta.username || "",
    server: meta.server || "",
    created_at: new Date().toISOString(),
    kdf: { name: "PBKDF2", hash: "SHA-256", iterations: PBKDF2_ITERATIONS, salt: bytesToBase64(salt) },
    cipher: { name: "AES-GCM", iv: bytesToBase64(iv) },
    ciphertext: bytesToBase64(ciphertext),
  };
  return JSON.stringify(file, null, 2) + "\n";
}

/** A backup that cannot be read, with a message fit for the user. */
export class BackupError extends Error {}

/**
 * Opens a backup file's text with the passphrase.
 * @param {string} text
 * @param {string} passphrase
 * @returns {Promise<{seed: Bytes, publicKey: string, username: string, server: string}>}
 */
export async function decryptBackup(text, passphrase) {
  /** @type {any} */
  let file;
  try {
    file = JSON.parse(text);
  } catch {
    throw new BackupError("This file is not a zerv key backup.");
  }
  if (!file || typeof file !== "object" || file.type !== BACKUP_TYPE) {
    throw new BackupError("This file is not a zerv key backup.");
  }
  if (file.version !== BACKUP_VERSION) {
    throw new BackupError(`This key backup has version ${String(file.version)}, which this client does not know.`);
  }
  const kdf = file.kdf || {};
  const cipher = file.cipher || {};
  const iterations = kdf.iterations;
  if (
    kdf.name !== "PBKDF2" ||
    kdf.hash !== "SHA-256" ||
    !Number.isInteger(iterations) ||
    iterations < PBKDF2_ITERATIONS ||
    iterations > PBKDF2_MAX_ITERATIONS ||
    cipher.name !== "AES-GCM" ||
    typeof file.public_key !== "string" ||
    !/^[0-9a-f]{64}$/.test(file.public_key)
  ) {
    throw new BackupError("This key backup is damaged or was not made by zerv.");
  }
  /** @type {Bytes} */
  let salt, iv, ciphertext;
  try {
    salt = base64ToBytes(kdf.salt);
    iv = base64ToBytes(cipher.iv);
    ciphertext = base64ToBytes(file.ciphertext);
  } catch {
    throw new BackupError("This key backup is damaged or was not made by zerv.");
  }
  if (salt.length < 16 || iv.length !== 12) {
    throw new BackupError("This key backup is damaged or was not made by zerv.");
  }
  const key = await passphraseKey(passphrase, salt, iterations, ["decrypt"]);
  /** @type {Bytes} */
  let seed;
  try {
    seed = new Uint8Array(
      await subtle().decrypt(
        { name: "AES-GCM", iv, additionalData: backupAad(file.public_key) },
        key,
        ciphertext,
      ),
    );
  } catch {
    throw new BackupError("The passphrase does not open this key backup.");
  }
  if (seed.length !== 32) throw new BackupError("This key backup is damaged or was not made by zerv.");
  return {
    seed,
    publicKey: file.public_key,
    username: typeof file.username === "string" ? file.username : "",
    server: typeof file.server === "string" ? file.server : "",
  };
}

/** @param {string} publicKey */
function backupAad(publicKey) {
  return new TextEncoder().encode(`${BACKUP_TYPE}/${BACKUP_VERSION}/${publicKey}`);
}

/**
 * @param {string} passphrase
 * @param {Bytes} salt
 * @param {number} iterations
 * @param {KeyUsage[]} usages
 */
async function passphraseKey(passphrase, salt, iterations, usages) {
  const material = await subtle().importKey(
    "raw",
    new TextEncoder().encode(passphrase.normalize("NFC")),
    { name: "PBKDF2" },
    false,
    ["deriveKey"],
  );
  return subtle().deriveKey(
    { name: "PBKDF2", hash: "SHA-256", salt, iterations },
    material,
    { name: "AES-GCM", length: 256 },
    false,
    usages,
  );
}

/** @param {Bytes} a @param {Bytes} b */
function concat(a, b) {
  const out = new Uint8Array(a.length + b.length);
  out.set(a, 0);
  out.set(b, a.length);
  return out;
}

/** @param {Bytes} bytes */
export function bytesToHex(bytes) {
  let s = "";
  for (const b of bytes) s += b.toString(16).padStart(2, "0");
  return s;
}

/** @param {string} hex */
export function hexToBytes(hex) {
  if (hex.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(hex)) throw new Error("not hexadecimal text");
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

/** @param {Bytes} bytes */
function bytesToBase64(bytes) {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

/** @param {unknown} text */
function base64ToBytes(text) {
  if (typeof text !== "string") throw new Error("not base64 text");
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

/** @param {string} text */
function base64urlToBytes(text) {
  const b64 = text.replace(/-/g, "+").replace(/_/g, "/");
  return base64ToBytes(b64 + "=".repeat((4 - (b64.length % 4)) % 4));
}
