// Direct calls between two members: a ring, an answer or a decline, then one
// peer connection (the caller offers), and a hang-up from either side. The
// callee's own other tabs hear of the answer or decline too, and stop ringing.
import { signal } from "@preact/signals";
import { on, send } from "../ws.js";
import { MediaPeer, iceServers, myId, newId, openMicrophone, openCamera, stopStream, mediaError, userName } from "./rtc.js";

/**
 * @typedef {{
 *   id: string,
 *   peerId: string,
 *   outgoing: boolean,
 *   phase: "ringing" | "incoming" | "connecting" | "connected",
 * }} Call
 */

/** The call of this tab, or null. */
export const call = signal(/** @type {Call | null} */ (null));
/** What became of the last call ("… declined the call."), shown until dismissed. */
export const callNotice = signal("");
export const callMuted = signal(false);
export const callCamera = signal(/** @type {MediaStream | null} */ (null));
/** Bumped when the call's connection changes. */
export const callVersion = signal(0);

/** @type {MediaPeer | null} */
let peer = null;
/** @type {MediaStream | null} */
let mic = null;
/** @type {ReturnType<typeof setTimeout> | undefined} */
let ringTimer;
/** @type {Ringer | null} */
let ringer = null;

const RING_MS = 45000;

export function callPeer() {
  callVersion.value;
  return peer;
}

/** @param {Partial<Call>} patch */
function update(patch) {
  if (call.value) call.value = { ...call.value, ...patch };
}

/** Calls a member. @param {string} userId */
export function startCall(userId) {
  if (call.value || !userId || userId === myId()) return;
  callNotice.value = "";
  const id = newId();
  call.value = { id, peerId: userId, outgoing: true, phase: "ringing" };
  send("call.ring", { to: userId, call_id: id });
  clearTimeout(ringTimer);
  ringTimer = setTimeout(() => {
    if (call.value?.id === id && call.value.phase === "ringing") end(true, `${userName(userId)} did not answer.`);
  }, RING_MS);
}

export async function answerCall() {
  const c = call.value;
  if (!c || c.phase !== "incoming") return;
  stopRinging();
  update({ phase: "connecting" });
  send("call.accept", { to: c.peerId, call_id: c.id });
  // The member's other tabs stop ringing.
  send("call.accept", { to: myId(), call_id: c.id });
  await preparePeer(c, false);
}

export function declineCall() {
  const c = call.value;
  if (!c || c.phase !== "incoming") return;
  send("call.decline", { to: c.peerId, call_id: c.id });
  send("call.decline", { to: myId(), call_id: c.id });
  end(false, "");
}

export function hangUp() {
  if (!call.value) return;
  end(true, "Call ended.");
}

/** @param {boolean} tell whether to tell the other side @param {string} notice */
function end(tell, notice) {
  const c = call.value;
  clearTimeout(ringTimer);
  stopRinging();
  if (c && tell) send("call.hangup", { to: c.peerId, call_id: c.id });
  peer?.close();
  peer = null;
  early.length = 0;
  stopStream(mic);
  mic = null;
  stopStream(callCamera.value);
  callCamera.value = null;
  callMuted.value = false;
  call.value = null;
  callNotice.value = notice;
  callVersion.value++;
}

/** @param {Call} c @param {boolean} offerer */
async function preparePeer(c, offerer) {
  mic = await openMicrophone();
  let servers = [];
  try {
    servers = await iceServers();
  } catch {
    // Without servers a call still works between browsers that see each other.
  }
  if (call.value?.id !== c.id) {
    stopStream(mic);
    mic = null;
    return;
  }
  const p = new MediaPeer({
    remoteId: c.peerId,
    offerer,
    servers,
    tracks: () => ({ audio: mic?.getAudioTracks()[0] ?? null, camera: callCamera.value?.getVideoTracks()[0] ?? null, screen: null }),
    onChange: () => {
      if (peer !== p) return;
      if (p.state.readyState === "open" && !p.announced) {
        p.announced = true;
        p.sendState(localState());
      }
      const st = p.pc.connectionState;
      if (st === "connected" && call.value?.phase === "connecting") update({ phase: "connected" });
      if (st === "failed" && p.restarts >= 3) end(true, "The call could not be connected.");
      callVersion.value++;
    },
    signal: (kind, data) => {
      const key = kind === "ice" ? "candidate" : "sdp";
      send("call." + kind, { to: c.peerId, call_id: c.id, [key]: data });
    },
  });
  peer = p;
  callVersion.value++;
  if (offerer) await p.start();
  else for (const m of early.splice(0)) handleSignal(m.type, m.payload);
}

function localState() {
  return { muted: callMuted.value, camera: !!callCamera.value };
}

export function toggleCallMute() {
  callMuted.value = !callMuted.value;
  const t = mic?.getAudioTracks()[0];
  if (t) t.enabled = !callMuted.value;
  peer?.sendState(localState());
}

export async function toggleCallCamera() {
  if (callCamera.value) {
    const s = callCamera.value;
    callCamera.value = null;
    await peer?.setTrack("camera", null);
    stopStream(s);
  } else {
    try {
      const s = await openCamera();
      if (!call.value) return stopStream(s);
      callCamera.value = s;
      await peer?.setTrack("camera", s.getVideoTracks()[0]);
    } catch (e) {
      callNotice.value = "The camera could not be started: " + mediaError(e);
    }
  }
  peer?.sendState(localState());
}

/** @param {any} p */
function matches(p) {
  const c = call.value;
  return c && p && typeof p.from === "string" && p.call_id === c.id && (p.from === c.peerId || p.from === myId());
}

on("call.ring", (p) => {
  if (!p || typeof p.from !== "string" || typeof p.call_id !== "string" || !p.call_id || p.from === myId()) return;
  if (call.value) {
    if (call.value.id !== p.call_id) send("call.decline", { to: p.from, call_id: p.call_id, reason: "busy" });
    return;
  }
  callNotice.value = "";
  call.value = { id: p.call_id, peerId: p.from, outgoing: false, phase: "incoming" };
  startRinging();
  clearTimeout(ringTimer);
  const id = p.call_id;
  ringTimer = setTimeout(() => {
    if (call.value?.id === id && call.value.phase === "incoming") end(false, `Missed call from ${userName(p.from)}.`);
  }, RING_MS + 5000);
});

on("call.accept", async (p) => {
  if (!matches(p)) return;
  const c = call.value;
  if (p.from === myId()) {
    // Answered in another tab of this member.
    if (c.phase === "incoming") end(false, "");
    return;
  }
  if (!c.outgoing || c.phase !== "ringing") return;
  clearTimeout(ringTimer);
  update({ phase: "connecting" });
  await preparePeer(call.value, true);
});

on("call.decline", (p) => {
  if (!matches(p)) return;
  const c = call.value;
  if (p.from === myId()) {
    if (c.phase === "incoming") end(false, "");
    return;
  }
  if (!c.outgoing) return;
  end(false, p.reason === "busy" ? `${userName(c.peerId)} is in another call.` : `${userName(c.peerId)} declined the call.`);
});

on("call.hangup", (p) => {
  if (!matches(p) || p.from === myId()) return;
  const c = call.value;
  end(false, c.phase === "incoming" ? `Missed call from ${userName(c.peerId)}.` : `${userName(c.peerId)} hung up.`);
});

/** Signals that came before this side's connection was made. @type {{type: string, payload: any}[]} */
const early = [];

/** @param {string} type @param {any} p */
function handleSignal(type, p) {
  if (!matches(p) || p.from === myId()) return;
  if (!peer) {
    if (early.length < 200) early.push({ type, payload: p });
    return;
  }
  if (type === "call.offer") peer.onOffer(p.sdp).catch((e) => console.warn("call answer failed", e));
  else if (type === "call.answer") peer.onAnswer(p.sdp).catch((e) => console.warn("call answer not taken", e));
  else peer.onIce(p.candidate);
}
for (const type of ["call.offer", "call.answer", "call.ice"]) on(type, (p) => handleSignal(type, p));

/** A soft two-tone ring while a call comes in (silent where audio may not start). */
class Ringer {
  constructor() {
    /** @type {AudioContext | null} */
    this.ctx = null;
    try {
      this.ctx = new AudioContext();
    } catch {
      return;
    }
    this.beep();
    this.timer = setInterval(() => this.beep(), 2500);
  }
  beep() {
    const ctx = this.ctx;
    if (!ctx || ctx.state !== "running") return;
    const gain = ctx.createGain();
    gain.gain.value = 0.05;
    gain.connect(ctx.destination);
    for (const [f, at] of [[660, 0], [880, 0.35]]) {
      const o = ctx.createOscillator();
      o.frequency.value = f;
      o.connect(gain);
      o.start(ctx.currentTime + at);
      o.stop(ctx.currentTime + at + 0.3);
    }
  }
  stop() {
    clearInterval(this.timer);
    this.ctx?.close().catch(() => {});
    this.ctx = null;
  }
}

function startRinging() {
  stopRinging();
  ringer = new Ringer();
}

function stopRinging() {
  ringer?.stop();
  ringer = null;
}
