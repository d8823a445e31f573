// Voice channels: who is in which (from the server's voice state and its
// events), and, once this member joins one, an audio mesh of one peer
// connection per other member there. Of each pair the member with the lower
// id makes the offer, so two members never offer to each other at once.
import { signal, computed } from "@preact/signals";
import { api } from "../api.js";
import { on, send, onReconnect, connection } from "../ws.js";
import { MediaPeer, SpeechMeter, iceServers, myId, openMicrophone, openCamera, openScreen, stopStream, mediaError } from "./rtc.js";

/** channel id → ids of the members in it */
export const voiceChannels = signal(/** @type {Record<string, string[]>} */ ({}));
/** user id → the channel where they share their screen */
export const screenSharers = signal(/** @type {Record<string, string>} */ ({}));
/** user id → what they last said of their microphone and sound */
export const muteStates = signal(/** @type {Record<string, {muted: boolean, deafened: boolean}>} */ ({}));

/** The voice channel this browser is in, or "". */
export const currentVoice = signal("");
export const muted = signal(false);
export const deafened = signal(false);
/** Ids (or "me") whose audio is above the speech threshold. */
export const speaking = signal(/** @type {Set<string>} */ (new Set()));
export const cameraStream = signal(/** @type {MediaStream | null} */ (null));
export const screenStream = signal(/** @type {MediaStream | null} */ (null));
export const micStream = signal(/** @type {MediaStream | null} */ (null));
/** A line for the voice panel: why something did not work, or a move. */
export const voiceNotice = signal("");
/** The last moderator's move of this member: who moved them, and where. */
export const moveNotice = signal(/** @type {{by: string, channel: string} | null} */ (null));
/** Bumped when a peer connection changes, for the views. */
export const peersVersion = signal(0);

/** @type {Map<string, MediaPeer>} */
const peers = new Map();
let joining = 0;
/** @type {ReturnType<typeof setTimeout> | undefined} */
let elsewhereTimer;

const meter = new SpeechMeter((s) => (speaking.value = s));

/** The peer connections of the current voice channel, for the views. */
export const voicePeers = computed(() => {
  peersVersion.value;
  return [...peers.values()];
});

function changed() {
  peersVersion.value++;
  for (const p of peers.values()) meter.watch(p.remoteId, p.remote.audio);
}

/** What this side tells the others on the state channel. */
function localState() {
  return {
    muted: muted.value || deafened.value,
    deafened: deafened.value,
    camera: !!cameraStream.value,
    screen: !!screenStream.value,
  };
}

function announce() {
  const s = localState();
  for (const p of peers.values()) p.sendState(s);
}

function localTracks() {
  return {
    audio: micStream.value?.getAudioTracks()[0] ?? null,
    camera: cameraStream.value?.getVideoTracks()[0] ?? null,
    screen: screenStream.value?.getVideoTracks()[0] ?? null,
  };
}

/** @param {string} channelId */
function membersOf(channelId) {
  return voiceChannels.value[channelId] ?? [];
}

/** Makes the peer set match the members of the current channel. */
async function reconcile() {
  const channel = currentVoice.value;
  const self = myId();
  const want = new Set(channel ? membersOf(channel).filter((u) => u !== self) : []);
  for (const [id, p] of peers) {
    if (!want.has(id)) {
      p.close();
      peers.delete(id);
      meter.unwatch(id);
    }
  }
  if (!channel) return changed();
  for (const id of want) {
    if (peers.has(id) || !(self < id)) continue;
    const p = await makePeer(id, channel, true);
    if (p) p.start().catch((e) => console.warn("voice offer failed", e));
  }
  changed();
}

/** @param {string} remoteId @param {string} channel @param {boolean} offerer */
async function makePeer(remoteId, channel, offerer) {
  let servers;
  try {
    servers = await iceServers();
  } catch {
    servers = [];
  }
  // The channel may have changed while the servers were fetched.
  if (currentVoice.value !== channel || peers.has(remoteId)) return peers.get(remoteId) ?? null;
  const p = new MediaPeer({
    remoteId,
    offerer,
    servers,
    tracks: localTracks,
    onChange: () => {
      if (p.state.readyState === "open" && !p.announced) {
        p.announced = true;
        p.sendState(localState());
      }
      changed();
    },
    signal: (kind, data) => {
      const key = kind === "ice" ? "candidate" : "sdp";
      send("voice." + kind, { to: remoteId, channel_id: channel, [key]: data });
    },
  });
  peers.set(remoteId, p);
  return p;
}

/** @param {any} p */
function validSignal(p) {
  return p && typeof p.from === "string" && p.from && p.channel_id === currentVoice.value && currentVoice.value;
}

on("voice.offer", async (p) => {
  if (!validSignal(p)) return;
  let peer = peers.get(p.from);
  if (peer && peer.offerer) {
    // The other side offers although this side should: it knew of this
    // member before this side knew of it. The lower id keeps the offer.
    if (myId() < p.from) return;
    peer.close();
    peers.delete(p.from);
    peer = null;
  }
  if (!peer) peer = await makePeer(p.from, p.channel_id, false);
  if (peer) peer.onOffer(p.sdp).catch((e) => console.warn("voice answer failed", e));
  changed();
});
on("voice.answer", (p) => {
  if (!validSignal(p)) return;
  peers.get(p.from)?.onAnswer(p.sdp).catch((e) => console.warn("voice answer not taken", e));
});
on("voice.ice", (p) => {
  if (!validSignal(p)) return;
  peers.get(p.from)?.onIce(p.candidate);
});

on("voice.state", (p) => {
  if (!p || typeof p.channel_id !== "string") return;
  const next = { ...voiceChannels.value };
  const users = Array.isArray(p.users) ? p.users.filter((u) => typeof u === "string") : [];
  // A member is in one channel at most: a join elsewhere means they left here.
  if (typeof p.joined === "string") {
    for (const [ch, list] of Object.entries(next)) {
      if (ch !== p.channel_id && list.includes(p.joined)) {
        const rest = list.filter((u) => u !== p.joined);
        if (rest.length) next[ch] = rest;
        else delete next[ch];
      }
    }
  }
  if (users.length) next[p.channel_id] = users;
  else delete next[p.channel_id];
  voiceChannels.value = next;
  // Joining (even the same channel again) or leaving ends a screen share.
  for (const who of [p.left, p.joined]) {
    if (typeof who === "string" && screenSharers.value[who]) {
      const s = { ...screenSharers.value };
      delete s[who];
      screenSharers.value = s;
    }
  }
  const self = myId();
  if (currentVoice.value && !joining && (p.left === self || p.joined === self) && !membersOf(currentVoice.value).includes(self)) {
    // Taken out of this channel by another tab of this member, or by a
    // moderator's move (whose "voice.move" follows shortly).
    clearTimeout(elsewhereTimer);
    elsewhereTimer = setTimeout(() => {
      if (currentVoice.value && !membersOf(currentVoice.value).includes(myId())) {
        leaveVoice(false);
        voiceNotice.value = "You are in voice in another tab or window.";
      }
    }, 1500);
  }
  reconcile();
});

on("voice.mute", (p) => {
  if (!p || typeof p.user_id !== "string") return;
  muteStates.value = { ...muteStates.value, [p.user_id]: { muted: !!p.muted, deafened: !!p.deafened } };
});

on("screen.share", (p) => {
  if (!p || typeof p.user_id !== "string") return;
  const s = { ...screenSharers.value };
  if (p.sharing) s[p.user_id] = String(p.channel_id);
  else delete s[p.user_id];
  screenSharers.value = s;
});

on("voice.move", async (p) => {
  if (!p || typeof p.channel_id !== "string" || !p.channel_id) return;
  const by = typeof p.moved_by === "string" ? p.moved_by : "";
  await moveTo(p.channel_id);
  moveNotice.value = { by, channel: p.channel_id };
});

onReconnect(async () => {
  await loadVoiceState();
  // The server forgot this member's voice channel with the old connection,
  // and the others closed their side: start afresh.
  if (currentVoice.value && !membersOf(currentVoice.value).includes(myId())) {
    closePeers();
    rejoin();
  }
});

/** Fetches who is where (on start and after a reconnect). */
export async function loadVoiceState() {
  try {
    const got = await api("GET", "/api/voice/state");
    voiceChannels.value = got?.channels && typeof got.channels === "object" ? got.channels : {};
    screenSharers.value = got?.screen_sharers && typeof got.screen_sharers === "object" ? got.screen_sharers : {};
    reconcile();
  } catch {
    // Views keep what they knew; the next event or reconnect corrects it.
  }
}

function rejoin() {
  const ch = currentVoice.value;
  if (!ch) return;
  send("voice.join", { channel_id: ch });
  sendMute();
}

function sendMute() {
  send("voice.mute", { muted: muted.value || deafened.value, deafened: deafened.value });
}

/** Opens the microphone once per stay in voice. */
async function ensureMic() {
  if (micStream.value) return;
  const mic = await openMicrophone();
  if (!mic) {
    voiceNotice.value = "No microphone could be opened: you can listen, but the others cannot hear you.";
    muted.value = true;
  } else {
    const track = mic.getAudioTracks()[0];
    if (track) track.enabled = !(muted.value || deafened.value);
  }
  micStream.value = mic;
  meter.watch("me", mic);
}

/** Joins a voice channel (leaving any other). @param {string} channelId */
export async function joinVoice(channelId) {
  if (!channelId || currentVoice.value === channelId) return;
  joining++;
  try {
    voiceNotice.value = "";
    moveNotice.value = null;
    await ensureMic();
    closePeers();
    stopShare(false);
    currentVoice.value = channelId;
    send("voice.join", { channel_id: channelId });
    sendMute();
    reconcile();
  } finally {
    joining--;
  }
}

/** Follows a moderator's move: the server already put this member there. @param {string} channelId */
async function moveTo(channelId) {
  clearTimeout(elsewhereTimer);
  joining++;
  try {
    await ensureMic();
    closePeers();
    stopShare(false);
    currentVoice.value = channelId;
    await loadVoiceState();
  } finally {
    joining--;
  }
}

function closePeers() {
  for (const [id, p] of peers) {
    p.close();
    meter.unwatch(id);
  }
  peers.clear();
  changed();
}

/** @param {boolean} [tell] false when the server already has this member elsewhere */
export function leaveVoice(tell = true) {
  if (!currentVoice.value) return;
  clearTimeout(elsewhereTimer);
  if (tell) send("voice.leave", {});
  closePeers();
  stopShare(false);
  stopCamera();
  stopStream(micStream.value);
  micStream.value = null;
  meter.stop();
  currentVoice.value = "";
  voiceNotice.value = "";
  moveNotice.value = null;
}

export function toggleMute() {
  if (deafened.value) {
    // Unmuting while deafened undeafens too, as one expects.
    deafened.value = false;
    muted.value = false;
  } else muted.value = !muted.value;
  applyAudio();
}

export function toggleDeafen() {
  deafened.value = !deafened.value;
  applyAudio();
}

function applyAudio() {
  const track = micStream.value?.getAudioTracks()[0];
  if (track) track.enabled = !(muted.value || deafened.value);
  sendMute();
  announce();
  changed();
}

export async function startCamera() {
  if (cameraStream.value) return;
  try {
    const s = await openCamera();
    cameraStream.value = s;
    const track = s.getVideoTracks()[0];
    track.addEventListener("ended", () => stopCamera());
    for (const p of peers.values()) await p.setTrack("camera", track);
    announce();
  } catch (e) {
    voiceNotice.value = "The camera could not be started: " + mediaError(e);
  }
}

export function stopCamera() {
  const s = cameraStream.value;
  if (!s) return;
  cameraStream.value = null;
  for (const p of peers.values()) p.setTrack("camera", null);
  stopStream(s);
  announce();
}

export async function startShare() {
  if (screenStream.value || !currentVoice.value) return;
  const channel = currentVoice.value;
  try {
    const s = await openScreen();
    if (currentVoice.value !== channel) return stopStream(s);
    screenStream.value = s;
    const track = s.getVideoTracks()[0];
    // The browser's own "Stop sharing" ends the track.
    track.addEventListener("ended", () => stopShare(true));
    for (const p of peers.values()) await p.setTrack("screen", track);
    send("screen.share", { channel_id: channel, sharing: true });
    announce();
  } catch (e) {
    if (e instanceof Error && e.name === "NotAllowedError") return;
    voiceNotice.value = "The screen could not be shared: " + mediaError(e);
  }
}

/** @param {boolean} tell whether to tell the server (not when leaving: that ends it there) */
export function stopShare(tell = true) {
  const s = screenStream.value;
  if (!s) return;
  screenStream.value = null;
  for (const p of peers.values()) p.setTrack("screen", null);
  stopStream(s);
  if (tell && currentVoice.value) send("screen.share", { channel_id: currentVoice.value, sharing: false });
  announce();
}

/** Moves a member into a voice channel (moderators). @param {string} userId @param {string} channelId */
export function moveMember(userId, channelId) {
  return api("POST", "/api/voice/move", { user_id: userId, channel_id: channelId });
}
