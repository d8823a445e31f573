// The call views: the "Join voice" control of a voice channel, the voice
// panel (who is in, speaking, mute, deafen, screen and camera tiles), the
// ringing and running direct call, file transfers, and the "Call" and
// "Send file" buttons other views place on a member.
import { useEffect, useRef } from "preact/hooks";
import { html } from "../html.js";
import { connection } from "../ws.js";
import { me } from "../session.js";
import { userName, channelName, myId } from "./rtc.js";
import {
  voiceChannels,
  screenSharers,
  muteStates,
  currentVoice,
  muted,
  deafened,
  speaking,
  cameraStream,
  screenStream,
  voiceNotice,
  moveNotice,
  voicePeers,
  joinVoice,
  leaveVoice,
  toggleMute,
  toggleDeafen,
  startCamera,
  stopCamera,
  startShare,
  stopShare,
  loadVoiceState,
} from "./voice.js";
import { call, callNotice, callMuted, callCamera, callPeer, startCall, answerCall, declineCall, hangUp, toggleCallMute, toggleCallCamera } from "./direct.js";
import { transfers, sendFile, acceptFile, declineFile, cancelTransfer, dismissTransfer } from "./files.js";

/** @typedef {{id: string, name: string, type?: string}} VoiceChannel */

/** "Join voice" or "Leave voice" for one voice channel. @param {{channel: VoiceChannel}} props */
export function VoiceJoinButton({ channel }) {
  const inHere = currentVoice.value === channel.id;
  return html`<button
    type="button"
    class=${"voice-join" + (inHere ? " voice-join-in" : "")}
    title=${(inHere ? "Leave " : "Join ") + channel.name}
    disabled=${connection.value !== "open" && !inHere}
    onClick=${() => (inHere ? leaveVoice() : joinVoice(channel.id))}
  >
    ${inHere ? "Leave voice" : "Join voice"}
  </button>`;
}

/** A video element showing a stream. @param {{stream: MediaStream, label: string, mirror?: boolean}} props */
function Video({ stream, label, mirror }) {
  const ref = useRef(/** @type {HTMLVideoElement | null} */ (null));
  useEffect(() => {
    const v = ref.current;
    if (v && v.srcObject !== stream) v.srcObject = stream;
  }, [stream]);
  return html`<video ref=${ref} class=${mirror ? "mirror" : ""} autoplay playsinline muted aria-label=${label}></video>`;
}

/** Plays a remote audio stream. @param {{stream: MediaStream, muted: boolean, who: string}} props */
function Audio({ stream, muted: silent, who }) {
  const ref = useRef(/** @type {HTMLAudioElement | null} */ (null));
  useEffect(() => {
    const a = ref.current;
    if (a && a.srcObject !== stream) a.srcObject = stream;
    a?.play().catch(() => {});
  }, [stream]);
  useEffect(() => {
    if (ref.current) ref.current.muted = silent;
  }, [silent]);
  return html`<audio ref=${ref} autoplay data-user=${who}></audio>`;
}

/** @param {{label: string, pressed?: boolean, onClick: () => void, class?: string, disabled?: boolean}} props */
function Toggle({ label, pressed, onClick, class: cls, disabled }) {
  return html`<button type="button" class=${"call-btn " + (cls ?? "")} aria-pressed=${pressed === undefined ? undefined : pressed ? "true" : "false"} disabled=${disabled} onClick=${onClick}>
    ${label}
  </button>`;
}

function VoicePanel() {
  const channel = currentVoice.value;
  if (!channel) return null;
  const self = myId();
  const members = voiceChannels.value[channel] ?? [];
  const list = members.includes(self) ? members : [self, ...members];
  const peers = voicePeers.value;
  const byId = new Map(peers.map((p) => [p.remoteId, p]));
  const talk = speaking.value;
  const mutes = muteStates.value;
  const sharers = screenSharers.value;
  /** @type {{key: string, stream: MediaStream, label: string, mirror?: boolean}[]} */
  const tiles = [];
  if (cameraStream.value) tiles.push({ key: "me-camera", stream: cameraStream.value, label: "Your camera", mirror: true });
  if (screenStream.value) tiles.push({ key: "me-screen", stream: screenStream.value, label: "Your screen" });
  for (const p of peers) {
    const name = userName(p.remoteId);
    if (p.remote.camera && p.remoteState.camera) tiles.push({ key: p.remoteId + "-camera", stream: p.remote.camera, label: `${name}'s camera` });
    if (p.remote.screen && (p.remoteState.screen || sharers[p.remoteId] === channel)) {
      tiles.push({ key: p.remoteId + "-screen", stream: p.remote.screen, label: `${name}'s screen` });
    }
  }
  const status = (id) => {
    if (id === self) return muted.value || deafened.value ? (deafened.value ? "deafened" : "muted") : "";
    const st = mutes[id] ?? byId.get(id)?.remoteState;
    return st?.deafened ? "deafened" : st?.muted ? "muted" : "";
  };
  const linkOf = (id) => {
    if (id === self) return "";
    const p = byId.get(id);
    if (!p) return "connecting";
    const s = p.pc.connectionState;
    return s === "connected" ? "" : s === "failed" ? "no connection" : "connecting";
  };
  return html`<section class="voice-panel" aria-labelledby="voice-panel-title">
    <header class="voice-panel-head">
      <h2 id="voice-panel-title"><span aria-hidden="true">🔊 </span>${channelName(channel)}</h2>
      <p class="voice-panel-sub">Voice connected</p>
    </header>
    ${voiceNotice.value && html`<p class="call-notice" role="status">${voiceNotice.value}</p>`}
    ${moveNotice.value &&
    html`<p class="call-notice" role="status">${moveNotice.value.by ? userName(moveNotice.value.by) : "A moderator"} moved you to ${channelName(moveNotice.value.channel)}.</p>`}
    <ul class="voice-people" aria-label="In voice">
      ${list.map((id) => {
        const st = status(id);
        const link = linkOf(id);
        const on = talk.has(id === self ? "me" : id) && !st;
        return html`<li key=${id} class=${"voice-person" + (on ? " speaking" : "")} data-user=${id}>
          <span class="speak-dot" aria-hidden="true"></span>
          <span class="voice-person-name">${userName(id)}${id === self ? " (you)" : ""}</span>
          ${on && html`<span class="visually-hidden">, speaking</span>`}
          ${st && html`<span class="voice-person-state">${st}</span>`}
          ${link && html`<span class="voice-person-state">${link}</span>`}
        </li>`;
      })}
    </ul>
    ${tiles.length > 0 &&
    html`<div class="call-tiles">
      ${tiles.map((t) => html`<figure key=${t.key} class="call-tile"><${Video} stream=${t.stream} label=${t.label} mirror=${t.mirror} /><figcaption>${t.label}</figcaption></figure>`)}
    </div>`}
    <div class="call-controls">
      <${Toggle} label="Mute" pressed=${muted.value || deafened.value} onClick=${toggleMute} />
      <${Toggle} label="Deafen" pressed=${deafened.value} onClick=${toggleDeafen} />
      ${screenStream.value
        ? html`<${Toggle} label="Stop sharing" onClick=${() => stopShare()} />`
        : html`<${Toggle} label="Share screen" disabled=${!navigator.mediaDevices?.getDisplayMedia} onClick=${startShare} />`}
      ${cameraStream.value ? html`<${Toggle} label="Stop camera" onClick=${stopCamera} />` : html`<${Toggle} label="Start camera" onClick=${startCamera} />`}
      <${Toggle} label="Leave voice" class="danger" onClick=${() => leaveVoice()} />
    </div>
  </section>`;
}

function IncomingCall() {
  const c = call.value;
  if (!c || c.phase !== "incoming") return null;
  const name = userName(c.peerId);
  return html`<div class="call-ring" role="alertdialog" aria-modal="false" aria-labelledby="call-ring-title" aria-describedby="call-ring-text">
    <h2 id="call-ring-title">Incoming call</h2>
    <p id="call-ring-text">${name} is calling you.</p>
    <div class="call-controls">
      <button type="button" class="call-btn primary" onClick=${answerCall}>Answer</button>
      <button type="button" class="call-btn danger" onClick=${declineCall}>Decline</button>
    </div>
  </div>`;
}

function CallPanel() {
  const c = call.value;
  const notice = callNotice.value;
  if (!c || c.phase === "incoming") {
    if (!notice) return null;
    return html`<div class="call-panel call-ended" role="status">
      <p>${notice}</p>
      <button type="button" class="call-btn" onClick=${() => (callNotice.value = "")}>Dismiss</button>
    </div>`;
  }
  const p = callPeer();
  const name = userName(c.peerId);
  const words = { ringing: `Calling ${name}…`, connecting: "Connecting…", connected: "Connected" }[c.phase];
  const remoteCam = p?.remote.camera && p.remoteState.camera ? p.remote.camera : null;
  return html`<section class="call-panel" aria-labelledby="call-title">
    <h2 id="call-title">Call with ${name}</h2>
    <p class="call-phase" role="status">${words}${p?.remoteState.muted ? ` · ${name} is muted` : ""}</p>
    ${(remoteCam || callCamera.value) &&
    html`<div class="call-tiles">
      ${remoteCam && html`<figure class="call-tile"><${Video} stream=${remoteCam} label=${`${name}'s camera`} /><figcaption>${name}</figcaption></figure>`}
      ${callCamera.value && html`<figure class="call-tile"><${Video} stream=${callCamera.value} label="Your camera" mirror=${true} /><figcaption>You</figcaption></figure>`}
    </div>`}
    <div class="call-controls">
      <${Toggle} label="Mute" pressed=${callMuted.value} disabled=${c.phase === "ringing"} onClick=${toggleCallMute} />
      <${Toggle} label=${callCamera.value ? "Stop camera" : "Start camera"} disabled=${c.phase === "ringing"} onClick=${toggleCallCamera} />
      <${Toggle} label="Hang up" class="danger" onClick=${hangUp} />
    </div>
  </section>`;
}

/** @param {number} n */
function bytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  if (n < 1024 ** 3) return `${(n / 1024 / 1024).toFixed(1)} MiB`;
  return `${(n / 1024 ** 3).toFixed(2)} GiB`;
}

function Transfers() {
  const list = transfers.value;
  if (!list.length) return null;
  return html`<section class="transfers" aria-label="File transfers">
    <h2 class="transfers-head">File transfers</h2>
    <ul>
      ${list.map((t) => {
        const who = userName(t.peerId);
        const title = t.outgoing ? `${t.name} to ${who}` : `${t.name} from ${who}`;
        const active = ["connecting", "sending", "receiving", "checking", "waiting"].includes(t.phase);
        const state = {
          waiting: `Waiting for ${who} to accept…`,
          offered: `${who} wants to send you this file (${bytes(t.size)}).`,
          connecting: "Connecting…",
          sending: "Sending…",
          receiving: "Receiving…",
          checking: "Waiting for the other side to check the file…",
          done: t.outgoing ? "Delivered and checked." : "Received and checked (SHA-256).",
          failed: t.error || "The transfer failed.",
          declined: t.error || (t.outgoing ? `${who} declined the file.` : "Declined."),
          cancelled: t.error || "Cancelled.",
        }[t.phase];
        return html`<li key=${t.id} class=${"transfer transfer-" + t.phase} role="group" aria-label=${title}>
          <p class="transfer-name">${title}</p>
          ${active &&
          t.phase !== "waiting" &&
          html`<progress max=${t.size || 1} value=${t.bytes} aria-label=${"Progress of " + t.name}></progress>
            <p class="transfer-bytes">${bytes(t.bytes)} of ${bytes(t.size)}</p>`}
          <p class="transfer-state" role=${t.phase === "done" || t.phase === "failed" ? "status" : undefined}>${state}</p>
          <div class="call-controls">
            ${t.phase === "offered" &&
            html`<button type="button" class="call-btn primary" onClick=${() => acceptFile(t.id)}>Accept</button>
              <button type="button" class="call-btn" onClick=${() => declineFile(t.id)}>Decline</button>`}
            ${t.phase === "done" && t.url && html`<a class="call-btn primary" href=${t.url} download=${t.name}>Save ${t.name}</a>`}
            ${active && html`<button type="button" class="call-btn" onClick=${() => cancelTransfer(t.id)}>Cancel</button>`}
            ${!active && t.phase !== "offered" && html`<button type="button" class="call-btn" aria-label=${"Dismiss " + t.name} onClick=${() => dismissTransfer(t.id)}>Dismiss</button>`}
          </div>
        </li>`;
      })}
    </ul>
  </section>`;
}

/** Remote sound of the voice channel and of the call, always mounted while in use. */
function Sound() {
  const peers = voicePeers.value;
  const p = callPeer();
  const deaf = deafened.value;
  return html`<div class="call-sound" aria-hidden="true">
    ${peers.map((x) => x.remote.audio && html`<${Audio} key=${"v" + x.remoteId} stream=${x.remote.audio} muted=${deaf} who=${x.remoteId} />`)}
    ${p?.remote.audio && html`<${Audio} key="call" stream=${p.remote.audio} muted=${false} who=${p.remoteId} />`}
  </div>`;
}

/** Everything of calls that floats over the shell; mounted once. */
export function CallsLayer() {
  useEffect(() => {
    loadVoiceState();
    const leave = () => {
      if (currentVoice.value) leaveVoice();
      if (call.value) hangUp();
    };
    window.addEventListener("pagehide", leave);
    return () => {
      window.removeEventListener("pagehide", leave);
      leave();
    };
  }, []);
  if (!me.value) return null;
  return html`<div class="calls-layer">
    <${IncomingCall} />
    <${CallPanel} />
    <${VoicePanel} />
    <${Transfers} />
    <${Sound} />
  </div>`;
}

/** "Call" for a member (not oneself). @param {{userId: string, name?: string}} props */
export function CallButton({ userId, name }) {
  if (!userId || userId === me.value?.id) return null;
  const busy = !!call.value;
  return html`<button
    type="button"
    class="call-btn call-start"
    title=${"Call " + (name || userName(userId))}
    disabled=${busy || connection.value !== "open"}
    onClick=${() => startCall(userId)}
  >
    Call
  </button>`;
}

/** "Send file" for a member: picks a file and offers it to them. @param {{userId: string, name?: string}} props */
export function SendFileButton({ userId, name }) {
  const input = useRef(/** @type {HTMLInputElement | null} */ (null));
  if (!userId || userId === me.value?.id) return null;
  return html`<span class="send-file">
    <button type="button" class="call-btn" title=${"Send a file to " + (name || userName(userId)) + " directly"} disabled=${connection.value !== "open"} onClick=${() => input.current?.click()}>
      Send file
    </button>
    <input
      ref=${input}
      type="file"
      hidden
      tabindex="-1"
      aria-hidden="true"
      onChange=${(/** @type {Event} */ e) => {
        const el = /** @type {HTMLInputElement} */ (e.currentTarget);
        for (const f of el.files ?? []) sendFile(userId, f);
        el.value = "";
      }}
    />
  </span>`;
}

/** Both, for a member card or a conversation header. @param {{userId: string, name?: string}} props */
export function MemberCallActions({ userId, name }) {
  if (!userId || userId === me.value?.id) return null;
  return html`<span class="member-call-actions"><${CallButton} userId=${userId} name=${name} /><${SendFileButton} userId=${userId} name=${name} /></span>`;
}
