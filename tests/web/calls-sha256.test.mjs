// The piecewise SHA-256 that checks transferred files, against Node's: every
// length around the block and padding boundaries, fed in uneven pieces.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { Sha256 } from "../../web/src/calls/sha256.js";

/** Feeds `data` in pieces of the given sizes, cycling. @param {Buffer} data @param {number[]} sizes */
function pieces(data, sizes) {
  const h = new Sha256();
  for (let at = 0, i = 0; at < data.length; i++) {
    const n = sizes[i % sizes.length];
    h.update(data.subarray(at, at + n));
    at += n;
  }
  return h.hex();
}

test("matches Node's SHA-256 for lengths around 64-byte blocks and the 56-byte padding edge", () => {
  const lengths = [0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 65536, 65537];
  for (const n of lengths) {
    const data = randomBytes(n);
    const want = createHash("sha256").update(data).digest("hex");
    for (const sizes of [[n || 1], [1], [7, 13], [63, 1, 64, 65]]) {
      assert.equal(pieces(data, sizes), want, `length ${n}, pieces ${sizes}`);
    }
  }
});

test("known digests: the empty input and 'abc'", () => {
  assert.equal(new Sha256().hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  assert.equal(new Sha256().update(new TextEncoder().encode("abc")).hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
});

test("a multi-megabyte input in 64 KiB chunks, and the digest can be read twice", () => {
  const data = randomBytes(3 * 1024 * 1024 + 17);
  const h = new Sha256();
  for (let at = 0; at < data.length; at += 65536) h.update(data.subarray(at, at + 65536));
  const want = createHash("sha256").update(data).digest("hex");
  assert.equal(h.hex(), want);
  assert.equal(h.hex(), want);
  assert.throws(() => h.update(new Uint8Array(1)), /digest already taken/);
});
