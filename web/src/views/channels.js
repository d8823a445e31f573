// The channel navigation (server name and icon, categories with their text
// and voice channels in order) and, for those who may manage channels, the
// dialogs that create, rename, reorder and delete channels and categories.
import { useState, useRef, useEffect } from "preact/hooks";
import { html } from "../html.js";
import { api } from "../api.js";
import { serverInfo } from "../session.js";
import {
  Perm,
  can,
  channelTree,
  sortedChannels,
  sortedCategories,
  currentChannelId,
  unread,
  voiceState,
  displayName,
  openChannel,
  moved,
} from "../chat/state.js";
import { Modal } from "./ui.js";
import { useAction } from "./hooks.js";
import { VoiceJoinButton } from "../calls/views.js";

/** @typedef {import("../chat/state.js").Channel} Channel */
/** @typedef {import("../chat/state.js").Category} Category */

/** The address of a channel in the client. @param {string} id */
export function channelPath(id) {
  return "/app/channels/" + encodeURIComponent(id);
}

/** @param {string} id */
export function goToChannel(id) {
  // A new history entry first; the shell keeps the address in step afterwards.
  const path = channelPath(id);
  if (location.pathname !== path) history.pushState({ channel: id }, "", path);
  openChannel(id);
}

/** @param {{onNavigate?: () => void}} props */
export function ChannelNav({ onNavigate }) {
  const info = serverInfo.value;
  const manage = can(Perm.ManageChannels);
  const current = currentChannelId.value;
  const marks = unread.value;
  const voice = voiceState.value;
  /** @type {[{kind: "channel", channel?: Channel} | {kind: "category", category?: Category} | null, Function]} */
  const [dialog, setDialog] = useState(/** @type {any} */ (null));
  const icon = info?.icon_url && String(info.icon_url).startsWith("/api/uploads/") ? info.icon_url : "";
  const name = info?.name || "zerv";

  /** @param {Channel} ch */
  const item = (ch) => {
    const isVoice = ch.type === "voice";
    const inVoice = voice[ch.id] ?? [];
    return html`<li key=${ch.id} class=${"chan" + (ch.id === current ? " chan-current" : "") + (marks.has(ch.id) ? " chan-unread" : "")}>
      <a
        href=${channelPath(ch.id)}
        aria-current=${ch.id === current ? "page" : undefined}
        onClick=${(/** @type {MouseEvent} */ e) => {
          if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
          e.preventDefault();
          goToChannel(ch.id);
          onNavigate?.();
        }}
        ><span class="chan-sigil" aria-hidden="true">${isVoice ? "🔊" : "#"}</span>${ch.name}</a
      >
      ${manage &&
      html`<button type="button" class="chan-edit" aria-label=${"Edit channel " + ch.name} title="Edit channel" onClick=${() => setDialog({ kind: "channel", channel: ch })}>
        ⚙
      </button>`}
      ${isVoice && html`<${VoiceJoinButton} channel=${ch} />`}
      ${isVoice && inVoice.length > 0 &&
      html`<ul class="voice-users" aria-label=${"In " + ch.name}>
        ${inVoice.map((u) => html`<li key=${u}>${displayName(u)}</li>`)}
      </ul>`}
    </li>`;
  };

  return html`<nav class="chan-nav" aria-label="Channels">
    <header class="server-head">
      ${icon ? html`<img class="server-icon" src=${icon} alt="" />` : html`<span class="server-icon server-icon-letter" aria-hidden="true">${name[0]?.toUpperCase()}</span>`}
      <h1 class="server-name">${name}</h1>
    </header>
    ${manage &&
    html`<div class="chan-tools">
      <button type="button" onClick=${() => setDialog({ kind: "channel" })}>Create channel</button>
      <button type="button" onClick=${() => setDialog({ kind: "category" })}>Create category</button>
    </div>`}
    <div class="chan-scroll">
      ${channelTree.value.map(
        (g) => html`<section key=${g.category?.id ?? "none"} class="chan-group" aria-labelledby=${g.category ? "cat-" + g.category.id : undefined}>
          ${g.category &&
          html`<h2 class="cat-head" id=${"cat-" + g.category.id}>
            <span class="cat-dot" style=${/^#[0-9a-fA-F]{6}$/.test(g.category.color) ? { backgroundColor: g.category.color } : undefined} aria-hidden="true"></span>
            <span class="cat-name">${g.category.name}</span>
            ${manage &&
            html`<button type="button" class="chan-edit" aria-label=${"Edit category " + g.category.name} title="Edit category" onClick=${() => setDialog({ kind: "category", category: g.category })}>
              ⚙
            </button>`}
          </h2>`}
          ${g.channels.length > 0 && html`<ul class="chan-list">${g.channels.map(item)}</ul>`}
        </section>`,
      )}
    </div>
    ${dialog?.kind === "channel" && html`<${ChannelDialog} channel=${dialog.channel} onClose=${() => setDialog(null)} />`}
    ${dialog?.kind === "category" && html`<${CategoryDialog} category=${dialog.category} onClose=${() => setDialog(null)} />`}
  </nav>`;
}

/**
 * Creates a channel, or changes, moves and deletes one.
 * @param {{channel?: Channel, onClose: () => void}} props
 */
function ChannelDialog({ channel, onClose }) {
  const editing = !!channel;
  const [name, setName] = useState(channel?.name ?? "");
  const [topic, setTopic] = useState(channel?.topic ?? "");
  const [type, setType] = useState(channel?.type ?? "text");
  const [category, setCategory] = useState(channel?.category_id ?? "");
  const { busy, error, run } = useAction();
  const [confirming, setConfirming] = useState(false);
  const first = useRef(/** @type {HTMLInputElement | null} */ (null));
  useEffect(() => first.current?.focus(), []);

  const save = () =>
    run(async () => {
      if (editing) {
        await api("PATCH", `/api/channels/${encodeURIComponent(channel.id)}`, { name, topic, category_id: category });
        onClose();
      } else {
        /** @type {Record<string, string>} */
        const body = { name, topic, type };
        if (category) body.category_id = category;
        const created = await api("POST", "/api/channels", body);
        onClose();
        if (created?.id && created.type !== "voice") goToChannel(created.id);
      }
    });

  /** Moves the channel within its category; the server takes the whole order. @param {number} delta */
  const move = (delta) =>
    run(async () => {
      const all = sortedChannels.value;
      const siblings = all.filter((c) => (c.category_id ?? "") === (channel.category_id ?? ""));
      const order = moved(siblings, channel.id, delta);
      if (!order) return;
      // Siblings take the slots the group held in the whole list, in their new order.
      const slots = all.map((c, i) => ((c.category_id ?? "") === (channel.category_id ?? "") ? i : -1)).filter((i) => i >= 0);
      const ids = all.map((c) => c.id);
      slots.forEach((slot, k) => (ids[slot] = order[k]));
      await api("POST", "/api/channels/reorder", { channel_ids: ids });
    });

  const remove = () =>
    run(async () => {
      await api("DELETE", `/api/channels/${encodeURIComponent(channel.id)}`);
      onClose();
    });

  return html`<${Modal} label=${editing ? "Edit channel" : "Create channel"} onClose=${onClose}>
    <form
      class="form"
      onSubmit=${(/** @type {Event} */ e) => {
        e.preventDefault();
        save();
      }}
    >
      <h2 class="modal-title">${editing ? "Edit channel" : "Create channel"}</h2>
      <label>Channel name
        <input ref=${first} value=${name} maxlength="64" required onInput=${(/** @type {any} */ e) => setName(e.target.value)} />
      </label>
      ${!editing &&
      html`<fieldset class="radio-row">
        <legend>Channel type</legend>
        <label><input type="radio" name="ctype" value="text" checked=${type === "text"} onChange=${() => setType("text")} /> Text</label>
        <label><input type="radio" name="ctype" value="voice" checked=${type === "voice"} onChange=${() => setType("voice")} /> Voice</label>
      </fieldset>`}
      <label>Topic
        <input value=${topic} onInput=${(/** @type {any} */ e) => setTopic(e.target.value)} />
      </label>
      <label>Category
        <select value=${category} onChange=${(/** @type {any} */ e) => setCategory(e.target.value)}>
          <option value="">No category</option>
          ${sortedCategories.value.map((c) => html`<option key=${c.id} value=${c.id}>${c.name}</option>`)}
        </select>
      </label>
      ${error && html`<p class="form-error" role="alert">${error}</p>`}
      ${editing &&
      html`<div class="form-row">
        <button type="button" disabled=${busy} onClick=${() => move(-1)}>Move up</button>
        <button type="button" disabled=${busy} onClick=${() => move(1)}>Move down</button>
        ${confirming
          ? html`<button type="button" class="danger" disabled=${busy} onClick=${remove}>Delete channel and its messages</button>`
          : html`<button type="button" class="danger" onClick=${() => setConfirming(true)}>Delete channel</button>`}
      </div>`}
      <div class="modal-actions">
        <button type="button" onClick=${onClose}>Cancel</button>
        <button type="submit" class="primary" disabled=${busy}>${editing ? "Save" : "Create"}</button>
      </div>
    </form>
  <//>`;
}

/**
 * Creates a category, or renames, recolours, moves and deletes one.
 * @param {{category?: Category, onClose: () => void}} props
 */
function CategoryDialog({ category, onClose }) {
  const editing = !!category;
  const [name, setName] = useState(category?.name ?? "");
  const [color, setColor] = useState(category?.color ?? "#555555");
  const { busy, error, run } = useAction();
  const [confirming, setConfirming] = useState(false);
  const first = useRef(/** @type {HTMLInputElement | null} */ (null));
  useEffect(() => first.current?.focus(), []);

  const save = () =>
    run(async () => {
      if (editing) await api("PATCH", `/api/categories/${encodeURIComponent(category.id)}`, { name, color });
      else await api("POST", "/api/categories", { name, color });
      onClose();
    });

  /** @param {number} delta */
  const move = (delta) =>
    run(async () => {
      const order = moved(sortedCategories.value, category.id, delta);
      if (order) await api("POST", "/api/categories/reorder", { category_ids: order });
    });

  const remove = () =>
    run(async () => {
      await api("DELETE", `/api/categories/${encodeURIComponent(category.id)}`);
      onClose();
    });

  return html`<${Modal} label=${editing ? "Edit category" : "Create category"} onClose=${onClose}>
    <form
      class="form"
      onSubmit=${(/** @type {Event} */ e) => {
        e.preventDefault();
        save();
      }}
    >
      <h2 class="modal-title">${editing ? "Edit category" : "Create category"}</h2>
      <label>Category name
        <input ref=${first} value=${name} maxlength="64" required onInput=${(/** @type {any} */ e) => setName(e.target.value)} />
      </label>
      <label>Colour
        <input type="color" value=${color} onInput=${(/** @type {any} */ e) => setColor(e.target.value)} />
      </label>
      ${error && html`<p class="form-error" role="alert">${error}</p>`}
      ${editing &&
      html`<div class="form-row">
        <button type="button" disabled=${busy} onClick=${() => move(-1)}>Move up</button>
        <button type="button" disabled=${busy} onClick=${() => move(1)}>Move down</button>
        ${confirming
          ? html`<button type="button" class="danger" disabled=${busy} onClick=${remove}>Delete category (its channels stay)</button>`
          : html`<button type="button" class="danger" onClick=${() => setConfirming(true)}>Delete category</button>`}
      </div>`}
      <div class="modal-actions">
        <button type="button" onClick=${onClose}>Cancel</button>
        <button type="submit" class="primary" disabled=${busy}>${editing ? "Save" : "Create"}</button>
      </div>
    </form>
  <//>`;
}
