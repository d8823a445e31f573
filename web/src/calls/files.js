// Files sent from one browser straight to another over a data channel. The
// sender offers (name, size, type); the receiver accepts with its WebRTC
// offer or declines; the sender answers, then streams the file in chunks,
// never holding more than a few megabytes in the channel's buffer, and ends
// with the SHA-256 of what it sent. The receiver hashes what arrives, keeps
// it only when the two agree, and tells the sender the outcome.
import { signal } from "@preact/signals";
import { on, send } from "../ws.js";
import { Sha256 } from "./sha256.js";
import { iceServers, myId, newId, userName } from "./rtc.js";

const CHUNK = 64 * 1024;
const READ = 1024 * 1024;
const HIGH_WATER = 8 * 1024 * 1024;
const LOW_WATER = 1024 * 1024;
const MAX_SIZE = 4 * 1024 * 1024 * 1024;
const ANSWER_MS = 120000;

/**
 * @typedef {{
 *   id: string,
 *   peerId: string,
 *   outgoing: boolean,
 *   name: string,
 *   size: number,
 *   mime: string,
 *   phase: "waiting" | "offered" | "connecting" | "sending" | "receiving" | "checking" | "done" | "failed" | "declined" | "cancelled",
 *   bytes: number,
 *   url?: string,
 *   sha256?: string,
 *   error?: string,
 * }} Transfer
 */

/** Every transfer of this tab, newest last. */
export const transfers = signal(/** @type {Transfer[]} */ ([]));

/**
 * The live parts of a transfer.
 * @type {Map<string, {pc?: RTCPeerConnection, dc?: RTCDataChannel, file?: File, parts?: ArrayBuffer[], hash?: Sha256, sha?: string, pending: RTCIceCandidateInit[], timer?: ReturnType<typeof setTimeout>, shown: number}>}
 */
const live = new Map();

/** @param {string} id @param {Partial<Transfer>} patch */
function update(id, patch) {
  transfers.value = transfers.value.map((t) => (t.id === id ? { ...t, ...patch } : t));
}

/** @param {string} id */
function find(id) {
  return transfers.value.find((t) => t.id === id);
}

/** A name safe to save under: no folders, no control characters. @param {unknown} name */
function cleanName(name) {
  const base = String(name ?? "")
    .replace(/[\u0000-\u001f\u007f]/g, "")
    .split(/[\\/]/)
    .pop()
    .trim()
    .slice(0, 200);
  return base && base !== "." && base !== ".." ? base : "file";
}

/** @param {unknown} mime */
function cleanType(mime) {
  const m = String(mime ?? "");
  return /^[a-z0-9!#$&^_.+-]+\/[a-z0-9!#$&^_.+-]+$/i.test(m) && m.length < 128 ? m : "application/octet-stream";
}

/** Offers a file to a member. @param {string} userId @param {File} file */
export function sendFile(userId, file) {
  if (!userId || userId === myId() || !file) return;
  const id = newId();
  const name = cleanName(file.name);
  const mime = cleanType(file.type);
  transfers.value = [...transfers.value, { id, peerId: userId, outgoing: true, name, size: file.size, mime, phase: "waiting", bytes: 0 }];
  const entry = { file, pending: [], shown: 0, timer: undefined };
  live.set(id, entry);
  entry.timer = setTimeout(() => {
    if (find(id)?.phase === "waiting") fail(id, `${userName(userId)} did not answer.`, true);
  }, ANSWER_MS);
  send("file.offer", { to: userId, transfer_id: id, name, size: file.size, mime });
}

/** @param {string} id */
export async function acceptFile(id) {
  const t = find(id);
  if (!t || t.outgoing || t.phase !== "offered") return;
  update(id, { phase: "connecting" });
  const entry = live.get(id);
  const pc = await newConnection(id, t.peerId);
  if (!pc || find(id)?.phase !== "connecting") return pc?.close();
  const dc = pc.createDataChannel("file", { negotiated: true, id: 0, ordered: true });
  dc.binaryType = "arraybuffer";
  entry.pc = pc;
  entry.dc = dc;
  entry.parts = [];
  entry.hash = new Sha256();
  dc.onopen = () => update(id, { phase: "receiving" });
  dc.onmessage = (e) => receive(id, e.data);
  dc.onclose = () => {
    const now = find(id);
    if (now && (now.phase === "receiving" || now.phase === "connecting")) fail(id, "The connection was lost.", true);
  };
  await pc.setLocalDescription(await pc.createOffer());
  send("file.accept", { to: t.peerId, transfer_id: id, sdp: { type: "offer", sdp: pc.localDescription.sdp } });
}

/** @param {string} id */
export function declineFile(id) {
  const t = find(id);
  if (!t || t.outgoing || t.phase !== "offered") return;
  send("file.reject", { to: t.peerId, transfer_id: id });
  update(id, { phase: "declined" });
  drop(id);
}

/** Stops a transfer in either direction. @param {string} id */
export function cancelTransfer(id) {
  const t = find(id);
  if (!t || ["done", "failed", "declined", "cancelled"].includes(t.phase)) return;
  send("file.cancel", { to: t.peerId, transfer_id: id });
  update(id, { phase: "cancelled" });
  drop(id);
}

/** Removes a finished transfer from the list (and its download). @param {string} id */
export function dismissTransfer(id) {
  const t = find(id);
  if (!t) return;
  if (!["done", "failed", "declined", "cancelled"].includes(t.phase)) cancelTransfer(id);
  if (t.url) URL.revokeObjectURL(t.url);
  drop(id);
  transfers.value = transfers.value.filter((x) => x.id !== id);
}

/** @param {string} id @param {string} why @param {boolean} tell */
function fail(id, why, tell) {
  const t = find(id);
  if (!t) return;
  if (tell) send("file.cancel", { to: t.peerId, transfer_id: id, reason: why });
  update(id, { phase: "failed", error: why });
  drop(id);
}

/** @param {string} id */
function drop(id) {
  const entry = live.get(id);
  if (!entry) return;
  clearTimeout(entry.timer);
  entry.dc?.close();
  entry.pc?.close();
  live.delete(id);
}

/** @param {string} id @param {string} peerId */
async function newConnection(id, peerId) {
  let servers = [];
  try {
    servers = await iceServers();
  } catch {
    // Browsers that see each other connect without servers.
  }
  if (!live.has(id)) return null;
  const pc = new RTCPeerConnection({ iceServers: servers });
  pc.onicecandidate = (e) => {
    if (e.candidate) send("file.ice", { to: peerId, transfer_id: id, candidate: e.candidate.toJSON() });
  };
  pc.onconnectionstatechange = () => {
    if (pc.connectionState === "failed") fail(id, "No connection could be made to the other browser.", true);
  };
  return pc;
}

/** @param {string} id */
async function flushIce(id) {
  const entry = live.get(id);
  if (!entry?.pc) return;
  for (const c of entry.pending.splice(0)) await entry.pc.addIceCandidate(c).catch(() => {});
}

/** @param {string} id @param {ArrayBuffer | string} data */
function receive(id, data) {
  const t = find(id);
  const entry = live.get(id);
  if (!t || !entry || t.phase !== "receiving") return;
  if (typeof data !== "string") {
    const bytes = new Uint8Array(data);
    const total = t.bytes + bytes.length;
    if (total > t.size) return fail(id, "More data arrived than was announced.", true);
    entry.parts.push(data);
    entry.hash.update(bytes);
    progress(id, entry, total, false);
    return;
  }
  /** @type {any} */
  let end;
  try {
    end = JSON.parse(data);
  } catch {
    return;
  }
  if (!end || typeof end.sha256 !== "string") return;
  const got = live.get(id);
  const have = find(id).bytes;
  const digest = entry.hash.hex();
  const ok = have === t.size && digest === end.sha256.toLowerCase();
  send("file.complete", { to: t.peerId, transfer_id: id, sha256: digest, ok });
  if (!ok) return fail(id, have === t.size ? "The file arrived damaged (its SHA-256 does not match)." : "The file arrived incomplete.", false);
  const blob = new Blob(got.parts, { type: t.mime });
  got.parts = [];
  update(id, { phase: "done", bytes: have, sha256: digest, url: URL.createObjectURL(blob) });
  drop(id);
}

/**
 * Shows progress at most ten times a second, so that a fast transfer does
 * not re-render the list for every chunk.
 * @param {string} id @param {{shown: number}} entry @param {number} bytes @param {boolean} force
 */
function progress(id, entry, bytes, force) {
  const now = performance.now();
  const t = find(id);
  if (!t) return;
  if (force || now - entry.shown > 100) {
    entry.shown = now;
    update(id, { bytes });
  } else {
    // Kept without a render; the next shown update carries it.
    t.bytes = bytes;
  }
}

/** The sender's loop: read, hash, send, wait while the buffer is full. @param {string} id */
async function pump(id) {
  const t = find(id);
  const entry = live.get(id);
  if (!t || !entry?.dc || !entry.file) return;
  const dc = entry.dc;
  const hash = new Sha256();
  dc.bufferedAmountLowThreshold = LOW_WATER;
  /** @type {(() => void) | null} */
  let wake = null;
  dc.onbufferedamountlow = () => {
    const w = wake;
    wake = null;
    w?.();
  };
  update(id, { phase: "sending" });
  let offset = 0;
  try {
    while (offset < t.size) {
      const block = new Uint8Array(await entry.file.slice(offset, offset + READ).arrayBuffer());
      if (!live.has(id)) return;
      if (block.length === 0) throw new Error("The file could not be read to its end.");
      hash.update(block);
      for (let at = 0; at < block.length; at += CHUNK) {
        if (dc.bufferedAmount > HIGH_WATER) {
          await new Promise((r) => {
            wake = () => r(undefined);
          });
          if (!live.has(id)) return;
        }
        if (dc.readyState !== "open") throw new Error("The connection was lost.");
        dc.send(block.subarray(at, Math.min(at + CHUNK, block.length)));
      }
      offset += block.length;
      progress(id, entry, Math.max(0, offset - dc.bufferedAmount), false);
    }
    dc.send(JSON.stringify({ sha256: hash.hex(), size: offset }));
    entry.sha = hash.hex();
    update(id, { phase: "checking", bytes: offset, sha256: entry.sha });
  } catch (e) {
    fail(id, e instanceof Error ? e.message : String(e), true);
  }
}

/** @param {any} p */
function ours(p) {
  if (!p || typeof p.from !== "string" || typeof p.transfer_id !== "string") return null;
  const t = find(p.transfer_id);
  return t && t.peerId === p.from ? t : null;
}

on("file.offer", (p) => {
  if (!p || typeof p.from !== "string" || typeof p.transfer_id !== "string" || !p.transfer_id || p.from === myId()) return;
  if (find(p.transfer_id)) return;
  const size = Number(p.size);
  if (!Number.isSafeInteger(size) || size < 0) return;
  if (size > MAX_SIZE) {
    send("file.reject", { to: p.from, transfer_id: p.transfer_id, reason: "too large" });
    return;
  }
  // Offers that nobody answers are not kept forever.
  if (transfers.value.filter((t) => t.phase === "offered").length >= 20) {
    send("file.reject", { to: p.from, transfer_id: p.transfer_id, reason: "busy" });
    return;
  }
  const t = /** @type {Transfer} */ ({
    id: p.transfer_id,
    peerId: p.from,
    outgoing: false,
    name: cleanName(p.name),
    size,
    mime: cleanType(p.mime),
    phase: "offered",
    bytes: 0,
  });
  live.set(t.id, { pending: [], shown: 0 });
  transfers.value = [...transfers.value, t];
});

on("file.accept", async (p) => {
  const t = ours(p);
  if (!t || !t.outgoing || t.phase !== "waiting" || !p.sdp || p.sdp.type !== "offer") return;
  const entry = live.get(t.id);
  clearTimeout(entry.timer);
  update(t.id, { phase: "connecting" });
  const pc = await newConnection(t.id, t.peerId);
  if (!pc) return;
  const dc = pc.createDataChannel("file", { negotiated: true, id: 0, ordered: true });
  entry.pc = pc;
  entry.dc = dc;
  dc.onopen = () => pump(t.id);
  dc.onclose = () => {
    const now = find(t.id);
    if (now && (now.phase === "sending" || now.phase === "connecting")) fail(t.id, "The connection was lost.", false);
  };
  try {
    await pc.setRemoteDescription({ type: "offer", sdp: String(p.sdp.sdp) });
    await flushIce(t.id);
    await pc.setLocalDescription(await pc.createAnswer());
    send("file.ack", { to: t.peerId, transfer_id: t.id, sdp: { type: "answer", sdp: pc.localDescription.sdp } });
  } catch {
    fail(t.id, "The other browser's connection offer was not usable.", true);
  }
});

on("file.ack", async (p) => {
  const t = ours(p);
  const entry = t && live.get(t.id);
  if (!t || t.outgoing || !entry?.pc || !p.sdp || p.sdp.type !== "answer" || entry.pc.signalingState !== "have-local-offer") return;
  try {
    await entry.pc.setRemoteDescription({ type: "answer", sdp: String(p.sdp.sdp) });
    await flushIce(t.id);
  } catch {
    fail(t.id, "The other browser's connection answer was not usable.", true);
  }
});

on("file.ice", async (p) => {
  const t = ours(p);
  const entry = t && live.get(t.id);
  if (!entry || !p.candidate || typeof p.candidate !== "object") return;
  if (!entry.pc || !entry.pc.remoteDescription) {
    if (entry.pending.length < 200) entry.pending.push(p.candidate);
    return;
  }
  await entry.pc.addIceCandidate(p.candidate).catch(() => {});
});

on("file.reject", (p) => {
  const t = ours(p);
  if (!t || !t.outgoing || t.phase !== "waiting") return;
  update(t.id, { phase: "declined", error: p.reason === "too large" ? "The file is too large for the other browser." : "" });
  drop(t.id);
});

on("file.cancel", (p) => {
  const t = ours(p);
  if (!t || ["done", "failed", "declined", "cancelled"].includes(t.phase)) return;
  update(t.id, { phase: "cancelled", error: `${userName(t.peerId)} stopped the transfer.` });
  drop(t.id);
});

on("file.complete", (p) => {
  const t = ours(p);
  if (!t || !t.outgoing || t.phase !== "checking") return;
  const entry = live.get(t.id);
  if (p.ok === true && p.sha256 === entry?.sha) update(t.id, { phase: "done" });
  else update(t.id, { phase: "failed", error: "The file arrived damaged at the other side." });
  drop(t.id);
});
