// The signed-in layout: channels on the left, the open channel in the
// middle, members on the right; the pop-ups of the chat on top.
import { useEffect, useState } from "preact/hooks";
import { effect } from "@preact/signals";
import { html } from "../html.js";
import { me, signOut } from "../session.js";
import {
  startChat,
  stopChat,
  ready,
  loadError,
  channels,
  currentChannelId,
  channelsInNavOrder,
  openChannel,
  voiceState,
  displayName,
  deleteMessage,
  toggleReaction,
  listPins,
  errorText,
  Perm,
  can,
} from "../chat/state.js";
import { renderMarkdown } from "../chat/markdown.js";
import { ChannelNav, goToChannel } from "./channels.js";
import { MessageList, uploadUrl, attachmentKind, downloadUrl } from "./messages.js";
import { Composer, attachFiles } from "./composer.js";
import { MemberList } from "./members.js";
import { CallsLayer } from "../calls/views.js";
import { ProfileDialog } from "./profile.js";
import { EmojiPicker } from "./emoji.js";
import { AdminButton } from "../admin/index.js";
import { PrivateSpace } from "../private/index.js";
import { Modal, Avatar, confirmDelete, reactingTo, viewing, notice, showNotice, replyTarget, editingId, focusComposer, fullTime } from "./ui.js";

/** @typedef {import("../chat/state.js").Channel} Channel */
/** @typedef {import("../chat/state.js").Message} Message */

/** The channel named by the address, if any. */
function channelFromPath() {
  const m = /^\/app\/channels\/([^/]+)\/?$/.exec(location.pathname);
  return m ? decodeURIComponent(m[1]) : null;
}

export function Shell() {
  const [profile, setProfile] = useState(false);
  // On narrow screens one area shows at a time.
  const [pane, setPane] = useState(/** @type {"" | "nav" | "members"} */ (""));

  useEffect(() => {
    const fromPath = channelFromPath();
    if (fromPath) currentChannelId.value = fromPath;
    startChat();
    // The address follows the open channel, also when it changes by itself
    // (the channel was deleted).
    const stopUrl = effect(() => {
      const id = currentChannelId.value;
      if (!id || !ready.value) return;
      const path = "/app/channels/" + encodeURIComponent(id);
      if (location.pathname !== path) history.replaceState({ channel: id }, "", path);
    });
    const onPop = () => {
      const id = channelFromPath();
      if (id) openChannel(id);
    };
    /** @param {KeyboardEvent} e */
    const onKey = (e) => {
      if (!e.altKey || e.ctrlKey || e.metaKey || (e.key !== "ArrowUp" && e.key !== "ArrowDown")) return;
      const list = channelsInNavOrder.value.filter((c) => c.type !== "voice");
      if (!list.length) return;
      e.preventDefault();
      const i = list.findIndex((c) => c.id === currentChannelId.value);
      const j = (i + (e.key === "ArrowUp" ? -1 : 1) + list.length) % list.length;
      goToChannel(list[j].id);
      requestAnimationFrame(focusComposer);
    };
    window.addEventListener("popstate", onPop);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("popstate", onPop);
      window.removeEventListener("keydown", onKey);
      stopUrl();
      stopChat();
    };
  }, []);

  const user = me.value;
  const current = channels.value.find((c) => c.id === currentChannelId.value) ?? null;
  const name = user ? user.display_name || user.username : "";

  /** @param {"nav" | "members"} which */
  const toggle = (which) => setPane((p) => (p === which ? "" : which));
  return html`<div class=${"shell chat-shell" + (pane ? " show-" + pane : "")}>
    <div class="shell-sidebar">
      <button type="button" class="pane-close" onClick=${() => setPane("")}>Back to the channel</button>
      <${ChannelNav} onNavigate=${() => setPane("")} />
      <${PrivateSpace} />
      <div class="me-panel">
        <button type="button" class="me-button" aria-label="Profile" title="Profile" onClick=${() => setProfile(true)}>
          <${Avatar} name=${name} url=${user?.avatar_url} size="sm" />
          <span class="me-name">${name}</span>
        </button>
        <${AdminButton} />
        <button type="button" class="sign-out" onClick=${() => signOut()}>Sign out</button>
      </div>
    </div>
    <main class="shell-main" aria-label=${current ? "#" + current.name : "Chat"}>
      <div class="pane-toggles">
        <button type="button" class="nav-toggle" aria-expanded=${pane === "nav" ? "true" : "false"} onClick=${() => toggle("nav")}>Channels</button>
        <button type="button" class="nav-toggle nav-toggle-members" aria-expanded=${pane === "members" ? "true" : "false"} onClick=${() => toggle("members")}>
          Members
        </button>
      </div>
      ${loadError.value && html`<p class="load-error" role="alert">${loadError.value}</p>`}
      ${current
        ? current.type === "voice"
          ? html`<${VoiceView} key=${current.id} channel=${current} />`
          : html`<${ChannelView} key=${current.id} channel=${current} />`
        : html`<div class="empty-main">
            ${ready.value ? html`<p>No channel is open.</p>` : html`<p role="status">Loading…</p>`}
          </div>`}
    </main>
    <${MemberList} onClose=${() => setPane("")} />
    ${profile && html`<${ProfileDialog} onClose=${() => setProfile(false)} />`}
    <${DeleteDialog} />
    <${ReactionDialog} />
    <${Viewer} />
    <${CallsLayer} />
  </div>`;
}

/** @param {{channel: Channel}} props */
function ChannelView({ channel }) {
  const [dragging, setDragging] = useState(false);
  const [pins, setPins] = useState(false);
  const mayUpload = can(Perm.UploadFiles);
  /** @param {DragEvent} e */
  const hasFiles = (e) => [...(e.dataTransfer?.types ?? [])].includes("Files");
  return html`<section
    class=${"channel" + (dragging ? " channel-drop" : "")}
    aria-labelledby="channel-title"
    onDragOver=${(/** @type {DragEvent} */ e) => {
      if (!mayUpload || !hasFiles(e)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "copy";
      setDragging(true);
    }}
    onDragLeave=${(/** @type {DragEvent} */ e) => {
      if (e.currentTarget === e.target || !(/** @type {Node} */ (e.currentTarget)).contains(/** @type {Node} */ (e.relatedTarget))) setDragging(false);
    }}
    onDrop=${(/** @type {DragEvent} */ e) => {
      setDragging(false);
      if (!mayUpload || !e.dataTransfer?.files.length) return;
      e.preventDefault();
      attachFiles(channel.id, e.dataTransfer.files);
      focusComposer();
    }}
  >
    <header class="channel-head">
      <h2 id="channel-title"><span aria-hidden="true">#</span>${channel.name}</h2>
      ${channel.topic && html`<p class="channel-topic">${channel.topic}</p>`}
      ${can(Perm.ReadContent) && html`<button type="button" class="head-button" onClick=${() => setPins(true)}>Pinned messages</button>`}
    </header>
    ${notice.value && html`<p class="notice" role="alert">${notice.value}</p>`}
    <${MessageList} channel=${channel} />
    <${Composer} key=${channel.id} channel=${channel} />
    ${dragging && html`<div class="drop-hint" aria-hidden="true">Drop files to send them to #${channel.name}</div>`}
    ${pins && html`<${PinsDialog} channel=${channel} onClose=${() => setPins(false)} />`}
  </section>`;
}

/** Who is in a voice channel. @param {{channel: Channel}} props */
function VoiceView({ channel }) {
  const users = voiceState.value[channel.id] ?? [];
  return html`<section class="channel voice" aria-labelledby="channel-title">
    <header class="channel-head">
      <h2 id="channel-title"><span aria-hidden="true">🔊 </span>${channel.name}</h2>
      ${channel.topic && html`<p class="channel-topic">${channel.topic}</p>`}
    </header>
    <div class="voice-body">
      <h3>In this voice channel</h3>
      ${users.length
        ? html`<ul class="voice-list">${users.map((u) => html`<li key=${u}>${displayName(u)}</li>`)}</ul>`
        : html`<p>Nobody is in this voice channel right now.</p>`}
    </div>
  </section>`;
}

function DeleteDialog() {
  const m = confirmDelete.value;
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  if (!m) return null;
  const close = () => {
    confirmDelete.value = null;
    setError("");
  };
  const run = async () => {
    setBusy(true);
    setError("");
    try {
      await deleteMessage(m.id);
      if (replyTarget.value?.id === m.id) replyTarget.value = null;
      if (editingId.value === m.id) editingId.value = null;
      close();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return html`<${Modal} label="Delete message" onClose=${close}>
    <h2 class="modal-title">Delete message</h2>
    <p>Delete this message by ${displayName(m.user_id, m.author)}? This cannot be undone.</p>
    <blockquote class="delete-preview">${renderMarkdown(m.content)}</blockquote>
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
    <div class="modal-actions">
      <button type="button" onClick=${close}>Cancel</button>
      <button type="button" class="danger" disabled=${busy} onClick=${run}>Delete message</button>
    </div>
  <//>`;
}

function ReactionDialog() {
  const id = reactingTo.value;
  if (!id) return null;
  const close = () => (reactingTo.value = null);
  return html`<${EmojiPicker}
    label="Add reaction"
    onClose=${close}
    onPick=${(/** @type {string} */ emoji) => {
      close();
      toggleReaction(id, emoji).catch((e) => showNotice(errorText(e)));
    }}
  />`;
}

/** The full-size view of a picture or video. */
function Viewer() {
  const a = viewing.value;
  if (!a) return null;
  const url = uploadUrl(a.url);
  const close = () => (viewing.value = null);
  return html`<${Modal} label=${a.filename} class="viewer" onClose=${close}>
    <div class="viewer-media">
      ${attachmentKind(a) === "video"
        ? html`<video src=${url} controls autoplay aria-label=${a.filename}></video>`
        : html`<img src=${url} alt=${a.filename} />`}
    </div>
    <div class="modal-actions">
      <span class="viewer-name">${a.filename}</span>
      <a href=${downloadUrl(a)} download=${a.filename}>Download</a>
      <button type="button" onClick=${close}>Close</button>
    </div>
  <//>`;
}

/** @param {{channel: Channel, onClose: () => void}} props */
function PinsDialog({ channel, onClose }) {
  const [list, setList] = useState(/** @type {Message[] | null} */ (null));
  const [error, setError] = useState("");
  useEffect(() => {
    listPins(channel.id).then(
      (l) => setList(l ?? []),
      (e) => setError(errorText(e)),
    );
  }, [channel.id]);
  return html`<${Modal} label="Pinned messages" onClose=${onClose}>
    <h2 class="modal-title">Pinned messages in #${channel.name}</h2>
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
    ${list === null && !error && html`<p role="status">Loading…</p>`}
    ${list && list.length === 0 && html`<p>Nothing is pinned here yet.</p>`}
    ${list &&
    list.length > 0 &&
    html`<ul class="pins">
      ${list.map(
        (m) => html`<li key=${m.id} class="pin">
          <p class="pin-head"><strong>${displayName(m.user_id, m.author)}</strong> <time datetime=${m.created_at}>${fullTime(m.created_at)}</time></p>
          <div class="msg-body">${renderMarkdown(m.content)}</div>
        </li>`,
      )}
    </ul>`}
    <div class="modal-actions"><button type="button" onClick=${onClose}>Close</button></div>
  <//>`;
}
