// What every call of the client shares: the ICE servers (STUN and TURN with
// time-limited credentials from the server), the names of people and
// channels the call views show, and one peer connection carrying a fixed set
// of media slots (audio, camera, screen) plus a small state channel, so that
// turning the camera or a screen share on or off never renegotiates.
import { signal } from "@preact/signals";
import { api } from "../api.js";
import { me } from "../session.js";

/** @typedef {{urls: string[] | string, username?: string, credential?: string}} IceServer */

/** @type {{servers: IceServer[], until: number} | null} */
let iceCache = null;

/** The ICE servers, fetched again when half of their credentials' life is gone. */
export async function iceServers() {
  if (iceCache && Date.now() < iceCache.until) return iceCache.servers;
  /** @type {{ice_servers?: (IceServer & {ttl?: number})[]}} */
  const got = await api("GET", "/api/voice/ice-servers");
  const list = Array.isArray(got?.ice_servers) ? got.ice_servers : [];
  const ttl = Math.min(...list.map((s) => (typeof s.ttl === "number" ? s.ttl : 3600)), 3600);
  const servers = list.map(({ urls, username, credential }) => (username ? { urls, username, credential } : { urls }));
  iceCache = { servers, until: Date.now() + (ttl * 1000) / 2 };
  return servers;
}

/** The signed-in user's id. */
export function myId() {
  return me.value?.id ?? "";
}

/** A fresh identifier for a call or a transfer. */
export function newId() {
  return crypto.randomUUID();
}

// Names shown in call views, fetched once per id.
/** @type {import("@preact/signals").Signal<Record<string, string>>} */
const names = signal({});
/** @type {Set<string>} */
const asked = new Set();

/** @param {string} path @param {string} key @param {(v: any) => string} pick */
function lookup(path, key, pick) {
  if (asked.has(key)) return;
  asked.add(key);
  api("GET", path).then(
    (v) => {
      const name = v ? pick(v) : "";
      if (name) names.value = { ...names.value, [key]: name };
    },
    () => asked.delete(key),
  );
}

/** A member's display name (their id's start until it is known). @param {string} id */
export function userName(id) {
  if (!id) return "";
  if (id === me.value?.id) return me.value.display_name || me.value.username;
  const known = names.value["u:" + id];
  if (known) return known;
  lookup("/api/users/" + encodeURIComponent(id), "u:" + id, (u) => u.display_name || u.username || "");
  return "Member " + id.slice(-6);
}

/** A channel's name. @param {string} id */
export function channelName(id) {
  if (!id) return "";
  const known = names.value["c:" + id];
  if (known) return known;
  lookup("/api/channels/" + encodeURIComponent(id), "c:" + id, (c) => c.name || "");
  return "voice channel";
}

/** @param {string} id @param {string} name */
export function rememberUser(id, name) {
  if (id && name && names.value["u:" + id] !== name) names.value = { ...names.value, ["u:" + id]: name };
}

export const SLOTS = /** @type {const} */ (["audio", "camera", "screen"]);
/** @typedef {"audio" | "camera" | "screen"} Slot */

/**
 * One peer connection to one other member. The side that offers makes the
 * three media slots in a fixed order; the answering side finds them in the
 * same order, so both know which incoming video is the camera and which the
 * screen without any extra signalling.
 */
export class MediaPeer {
  /**
   * @param {{
   *   remoteId: string,
   *   offerer: boolean,
   *   servers: IceServer[],
   *   signal: (kind: "offer" | "answer" | "ice", data: any) => void,
   *   onChange: () => void,
   *   tracks: () => Record<Slot, MediaStreamTrack | null>,
   *   onState?: (state: any) => void,
   * }} opts
   */
  constructor(opts) {
    this.remoteId = opts.remoteId;
    this.offerer = opts.offerer;
    this.signal = opts.signal;
    this.onChange = opts.onChange;
    this.tracks = opts.tracks;
    this.onState = opts.onState;
    this.pc = new RTCPeerConnection({ iceServers: opts.servers });
    /** @type {Record<Slot, MediaStream | null>} */
    this.remote = { audio: null, camera: null, screen: null };
    /** @type {RTCIceCandidateInit[]} */
    this.pending = [];
    this.closed = false;
    this.restarts = 0;
    /** Whether this side's state went out since the state channel opened. */
    this.announced = false;
    this.started = false;
    /** What the other side last said about itself on the state channel. */
    this.remoteState = {};
    // Negotiated on both sides with the same id: no announcement needed.
    this.state = this.pc.createDataChannel("state", { negotiated: true, id: 0 });
    this.state.onopen = () => this.onChange();
    this.state.onmessage = (e) => {
      try {
        this.remoteState = JSON.parse(String(e.data));
      } catch {
        return;
      }
      this.onState?.(this.remoteState);
      this.onChange();
    };
    this.pc.onicecandidate = (e) => {
      if (e.candidate) this.signal("ice", e.candidate.toJSON());
    };
    this.pc.ontrack = (e) => {
      const slot = this.slotOf(e.transceiver);
      if (!slot) return;
      this.remote[slot] = new MediaStream([e.track]);
      this.onChange();
    };
    this.pc.onconnectionstatechange = () => {
      if (this.closed) return;
      if (this.pc.connectionState === "failed" && this.offerer && this.restarts < 3) {
        this.restarts++;
        this.offer(true);
      }
      this.onChange();
    };
  }

  /** @param {RTCRtpTransceiver} t @returns {Slot | null} */
  slotOf(t) {
    const i = this.pc.getTransceivers().indexOf(t);
    return i >= 0 && i < SLOTS.length ? SLOTS[i] : null;
  }

  /** The offering side: make the slots and send the offer. */
  async start() {
    if (this.started) return;
    this.started = true;
    const tracks = this.tracks();
    for (const slot of SLOTS) {
      const t = this.pc.addTransceiver(slot === "audio" ? "audio" : "video", { direction: "sendrecv" });
      if (tracks[slot]) await t.sender.replaceTrack(tracks[slot]);
    }
    await this.offer(false);
  }

  /** @param {boolean} restart */
  async offer(restart) {
    if (this.closed) return;
    const desc = await this.pc.createOffer(restart ? { iceRestart: true } : {});
    if (this.closed) return;
    await this.pc.setLocalDescription(desc);
    this.signal("offer", { type: "offer", sdp: this.pc.localDescription.sdp });
  }

  /** @param {{type: string, sdp: string}} desc */
  async onOffer(desc) {
    if (this.closed || !desc || desc.type !== "offer") return;
    await this.pc.setRemoteDescription({ type: "offer", sdp: String(desc.sdp) });
    const tracks = this.tracks();
    const list = this.pc.getTransceivers();
    for (let i = 0; i < SLOTS.length && i < list.length; i++) {
      list[i].direction = "sendrecv";
      const want = tracks[SLOTS[i]];
      if (list[i].sender.track !== want) await list[i].sender.replaceTrack(want);
    }
    await this.flush();
    const answer = await this.pc.createAnswer();
    if (this.closed) return;
    await this.pc.setLocalDescription(answer);
    this.signal("answer", { type: "answer", sdp: this.pc.localDescription.sdp });
  }

  /** @param {{type: string, sdp: string}} desc */
  async onAnswer(desc) {
    if (this.closed || !desc || desc.type !== "answer" || this.pc.signalingState !== "have-local-offer") return;
    await this.pc.setRemoteDescription({ type: "answer", sdp: String(desc.sdp) });
    await this.flush();
  }

  /** @param {RTCIceCandidateInit} c */
  async onIce(c) {
    if (this.closed || !c || typeof c !== "object") return;
    if (!this.pc.remoteDescription) {
      if (this.pending.length < 200) this.pending.push(c);
      return;
    }
    await this.pc.addIceCandidate(c).catch(() => {});
  }

  async flush() {
    const list = this.pending;
    this.pending = [];
    for (const c of list) await this.pc.addIceCandidate(c).catch(() => {});
  }

  /** Puts a local track (or none) into a slot. @param {Slot} slot @param {MediaStreamTrack | null} track */
  async setTrack(slot, track) {
    const t = this.pc.getTransceivers()[SLOTS.indexOf(slot)];
    if (t && t.sender.track !== track) await t.sender.replaceTrack(track).catch(() => {});
  }

  /** Tells the other side about this one (mute, camera, screen). @param {any} state */
  sendState(state) {
    if (this.state.readyState === "open") this.state.send(JSON.stringify(state));
  }

  get connected() {
    return this.pc.connectionState === "connected";
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    this.pc.close();
    this.onChange();
  }
}

/**
 * Watches audio streams for speech: one analyser per stream, read a few
 * times a second (a few hundred samples each, far from a long task).
 */
export class SpeechMeter {
  /** @param {(speaking: Set<string>) => void} onChange */
  constructor(onChange) {
    this.onChange = onChange;
    /** @type {AudioContext | null} */
    this.ctx = null;
    /** @type {Map<string, {source: MediaStreamAudioSourceNode, analyser: AnalyserNode, stream: MediaStream, last: number}>} */
    this.meters = new Map();
    this.speaking = new Set();
    this.buf = new Float32Array(512);
    /** @type {ReturnType<typeof setInterval> | undefined} */
    this.timer = undefined;
  }

  /** @param {string} key @param {MediaStream | null} stream */
  watch(key, stream) {
    const had = this.meters.get(key);
    if (had && had.stream === stream) return;
    if (had) this.unwatch(key);
    if (!stream || !stream.getAudioTracks().length) return;
    try {
      if (!this.ctx) this.ctx = new AudioContext();
      if (this.ctx.state === "suspended") this.ctx.resume().catch(() => {});
      const source = this.ctx.createMediaStreamSource(stream);
      const analyser = this.ctx.createAnalyser();
      analyser.fftSize = 512;
      source.connect(analyser);
      this.meters.set(key, { source, analyser, stream, last: 0 });
    } catch {
      return;
    }
    if (!this.timer) this.timer = setInterval(() => this.sample(), 150);
  }

  /** @param {string} key */
  unwatch(key) {
    const m = this.meters.get(key);
    if (!m) return;
    m.source.disconnect();
    this.meters.delete(key);
    if (this.speaking.delete(key)) this.onChange(new Set(this.speaking));
  }

  sample() {
    const now = performance.now();
    let changed = false;
    for (const [key, m] of this.meters) {
      m.analyser.getFloatTimeDomainData(this.buf);
      let sum = 0;
      for (let i = 0; i < this.buf.length; i++) sum += this.buf[i] * this.buf[i];
      if (Math.sqrt(sum / this.buf.length) > 0.02) m.last = now;
      // A short hold so the indicator does not flicker between words.
      const on = now - m.last < 400;
      if (on !== this.speaking.has(key)) {
        if (on) this.speaking.add(key);
        else this.speaking.delete(key);
        changed = true;
      }
    }
    if (changed) this.onChange(new Set(this.speaking));
  }

  stop() {
    for (const key of [...this.meters.keys()]) this.unwatch(key);
    clearInterval(this.timer);
    this.timer = undefined;
    this.ctx?.close().catch(() => {});
    this.ctx = null;
  }
}

/** @param {MediaStream | null} s */
export function stopStream(s) {
  for (const t of s?.getTracks() ?? []) t.stop();
}

/** The microphone, or null when there is none or it is refused. */
export async function openMicrophone() {
  try {
    return await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } });
  } catch {
    return null;
  }
}

/** @returns {Promise<MediaStream>} */
export function openCamera() {
  return navigator.mediaDevices.getUserMedia({ video: { width: { ideal: 1280 }, height: { ideal: 720 } } });
}

/** @returns {Promise<MediaStream>} */
export function openScreen() {
  return navigator.mediaDevices.getDisplayMedia({ video: { frameRate: { ideal: 15 } }, audio: false });
}

/** @param {unknown} e */
export function mediaError(e) {
  const name = e instanceof Error ? e.name : "";
  if (name === "NotAllowedError") return "Permission was refused.";
  if (name === "NotFoundError") return "No such device was found.";
  if (name === "NotReadableError") return "The device is in use by another program.";
  return e instanceof Error ? e.message : String(e);
}
