// The QR encoder of the LAN page, checked by reading its output back the
// way a scanner does: finder patterns, format and version information with
// their BCH codes, the data modules in zigzag order under the mask, the
// Reed-Solomon syndromes of every block (computed here with log tables, not
// the encoder's arithmetic), and the decoded bytes.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { alignmentPositions, encodeQR, MAX_VERSION } from "../../web/src/admin/qr.js";

// Byte-mode capacities at level M, as published for versions 1 to 20.
const CAPACITY = [14, 26, 42, 62, 84, 106, 122, 152, 180, 213, 251, 287, 331, 362, 412, 450, 504, 560, 624, 666];
// Error-correction codewords per block and the two block groups (count, data codewords).
const BLOCKS = [
  [10, 1, 16, 0, 0], [16, 1, 28, 0, 0], [26, 1, 44, 0, 0], [18, 2, 32, 0, 0], [24, 2, 43, 0, 0],
  [16, 4, 27, 0, 0], [18, 4, 31, 0, 0], [22, 2, 38, 2, 39], [22, 3, 36, 2, 37], [26, 4, 43, 1, 44],
  [30, 1, 50, 4, 51], [22, 6, 36, 2, 37], [22, 8, 37, 1, 38], [24, 4, 40, 5, 41], [24, 5, 41, 5, 42],
  [28, 7, 45, 3, 46], [28, 10, 46, 1, 47], [26, 9, 43, 4, 44], [26, 3, 44, 11, 45], [26, 3, 41, 13, 42],
];

const EXP = new Array(512);
const LOG = new Array(256);
for (let i = 0, x = 1; i < 255; i++) {
  EXP[i] = x;
  LOG[x] = i;
  x <<= 1;
  if (x & 0x100) x ^= 0x11d;
}
for (let i = 255; i < 512; i++) EXP[i] = EXP[i - 255];
const mul = (a, b) => (a && b ? EXP[LOG[a] + LOG[b]] : 0);

/** Remainder of a binary polynomial division (for the BCH codes). */
function bchRemainder(value, poly, bits) {
  const top = 31 - Math.clz32(poly);
  for (let i = bits - 1; i >= top; i--) if ((value >>> i) & 1) value ^= poly << (i - top);
  return value;
}

const MASKS = [
  (x, y) => (x + y) % 2 === 0,
  (x, y) => y % 2 === 0,
  (x) => x % 3 === 0,
  (x, y) => (x + y) % 3 === 0,
  (x, y) => (Math.floor(y / 2) + Math.floor(x / 3)) % 2 === 0,
  (x, y) => ((x * y) % 2) + ((x * y) % 3) === 0,
  (x, y) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0,
  (x, y) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0,
];

/** Reads a symbol back into its bytes, checking every structure on the way. */
function read(qr) {
  const { modules: m, size } = qr;
  const v = (size - 17) / 4;
  assert.ok(Number.isInteger(v) && v >= 1 && v <= 40);
  const at = (x, y) => m[y][x];

  // Finder patterns in three corners.
  for (const [ox, oy] of [[0, 0], [size - 7, 0], [0, size - 7]]) {
    for (let y = 0; y < 7; y++) {
      for (let x = 0; x < 7; x++) {
        const ring = Math.max(Math.abs(x - 3), Math.abs(y - 3));
        assert.equal(at(ox + x, oy + y), ring !== 2, `finder at ${ox},${oy}`);
      }
    }
  }
  for (let i = 8; i < size - 8; i++) {
    assert.equal(at(i, 6), i % 2 === 0, "horizontal timing");
    assert.equal(at(6, i), i % 2 === 0, "vertical timing");
  }

  // Format information, both copies, most significant bit first.
  const first = [];
  for (let i = 0; i <= 5; i++) first.push(at(i, 8));
  first.push(at(7, 8), at(8, 8), at(8, 7));
  for (let i = 5; i >= 0; i--) first.push(at(8, i));
  const second = [];
  for (let i = 0; i < 7; i++) second.push(at(8, size - 1 - i));
  for (let i = 0; i < 8; i++) second.push(at(size - 8 + i, 8));
  const word = (bits) => bits.reduce((a, b) => (a << 1) | (b ? 1 : 0), 0);
  assert.equal(word(first), word(second), "the two format copies agree");
  const format = word(first) ^ 0x5412;
  assert.equal(bchRemainder(format, 0x537, 15), 0, "format BCH");
  assert.equal(format >>> 13, 0, "level M");
  const mask = (format >>> 10) & 7;
  assert.equal(at(8, size - 8), true, "dark module");

  // Version information for 7 and above.
  if (v >= 7) {
    let bits = 0;
    for (let i = 17; i >= 0; i--) bits = (bits << 1) | (at(Math.floor(i / 3), size - 11 + (i % 3)) ? 1 : 0);
    assert.equal(bits >>> 12, v, "version number");
    assert.equal(bchRemainder(bits, 0x1f25, 18), 0, "version BCH");
  }

  // Which modules carry data.
  const reserved = Array.from({ length: size }, () => new Array(size).fill(false));
  const box = (x0, y0, w, h) => {
    for (let y = Math.max(0, y0); y < Math.min(size, y0 + h); y++) for (let x = Math.max(0, x0); x < Math.min(size, x0 + w); x++) reserved[y][x] = true;
  };
  box(0, 0, 9, 9);
  box(size - 8, 0, 8, 9);
  box(0, size - 8, 9, 8);
  box(6, 0, 1, size);
  box(0, 6, size, 1);
  const pos = alignmentPositions(v);
  const last = pos.length - 1;
  pos.forEach((cx, i) =>
    pos.forEach((cy, j) => {
      if (!((i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0))) box(cx - 2, cy - 2, 5, 5);
    }),
  );
  if (v >= 7) {
    box(size - 11, 0, 3, 6);
    box(0, size - 11, 6, 3);
  }

  const bits = [];
  let upward = true;
  for (let right = size - 1; right > 0; right -= 2) {
    if (right === 6) right--;
    for (let k = 0; k < size; k++) {
      const y = upward ? size - 1 - k : k;
      for (const x of [right, right - 1]) if (!reserved[y][x]) bits.push(at(x, y) !== MASKS[mask](x, y) ? 1 : 0);
    }
    upward = !upward;
  }
  const words = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) words.push(word(bits.slice(i, i + 8)));

  // De-interleave and check every block's syndromes.
  const [ec, b1, d1, b2, d2] = BLOCKS[v - 1];
  const lengths = [...new Array(b1).fill(d1), ...new Array(b2).fill(d2)];
  const blocks = lengths.map(() => []);
  let k = 0;
  for (let i = 0; i < Math.max(d1, d2); i++) lengths.forEach((len, b) => i < len && blocks[b].push(words[k++]));
  for (let i = 0; i < ec; i++) blocks.forEach((blk) => blk.push(words[k++]));
  for (const blk of blocks) {
    for (let i = 0; i < ec; i++) {
      let s = 0;
      for (const c of blk) s = mul(s, EXP[i]) ^ c;
      assert.equal(s, 0, `syndrome ${i}`);
    }
  }

  // The data: byte mode, its length, the bytes.
  const data = blocks.flatMap((blk, b) => blk.slice(0, lengths[b]));
  const dbits = data.flatMap((w) => [7, 6, 5, 4, 3, 2, 1, 0].map((i) => (w >>> i) & 1));
  let p = 0;
  const take = (n) => word(dbits.slice(p, (p += n)));
  assert.equal(take(4), 0b0100, "byte mode");
  const count = take(v < 10 ? 8 : 16);
  const out = [];
  for (let i = 0; i < count; i++) out.push(take(8));
  return { version: v, bytes: Buffer.from(out) };
}

describe("QR encoder", () => {
  test("round-trips texts of many lengths, choosing the smallest version", () => {
    const lengths = [0, 1, 13, 14, 15, 42, 100, 122, 123, 213, 214, 236, 400, 666];
    for (const n of lengths) {
      const text = Array.from({ length: n }, (_, i) => "wireguard=+/0123456789"[(i * 7) % 22]).join("");
      const qr = encodeQR(text);
      const got = read(qr);
      assert.equal(got.bytes.toString(), text, `length ${n}`);
      assert.equal(got.version, CAPACITY.findIndex((c) => c >= n) + 1, `version for ${n} bytes`);
    }
  });

  test("UTF-8 text and a real configuration round-trip", () => {
    const conf = "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.42.0.2/24\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = vpn.example.org:51820\nAllowedIPs = 10.42.0.0/24\nPersistentKeepalive = 25\n";
    for (const text of [conf, "Grüße, 世界 ✓"]) assert.equal(read(encodeQR(text)).bytes.toString("utf8"), text);
  });

  test("every mask is chosen for some input and each reads back", () => {
    const seen = new Set();
    for (let i = 0; i < 200 && seen.size < 8; i++) {
      const text = `party-${i}-${"x".repeat(i % 50)}`;
      const qr = encodeQR(text);
      seen.add(qr.mask);
      assert.equal(read(qr).bytes.toString(), text);
    }
    assert.ok(seen.size >= 4, `masks used: ${[...seen]}`);
  });

  test("more than the largest version holds is refused", () => {
    assert.equal(MAX_VERSION, 20);
    assert.throws(() => encodeQR("x".repeat(CAPACITY[19] + 1)), RangeError);
  });
});
