// The gallery: every attachment of every channel, newest first, as a grid
// of thumbnails with filters by kind, channel and member, a file-name
// search, and a full view.
import { useEffect, useState } from "preact/hooks";
import { api } from "../api.js";
import { html } from "../html.js";
import { formatBytes, formatTime, nameOf } from "./state.js";
import { Dialog, ErrorText, useAction, useLoad, uploadUrl } from "./ui.js";

const PAGE = 40;

/** @param {string} mime */
function kindOf(mime) {
  const k = (mime || "").split("/")[0].toLowerCase();
  return k === "image" || k === "video" || k === "audio" ? k : "file";
}

export function GalleryPage() {
  const channels = useLoad(() => api("GET", "/api/channels"), []);
  const users = useLoad(() => api("GET", "/api/users"), []);
  const [type, setType] = useState("");
  const [channel, setChannel] = useState("");
  const [user, setUser] = useState("");
  const [search, setSearch] = useState("");
  const [applied, setApplied] = useState("");
  const [items, setItems] = useState(/** @type {any[]} */ ([]));
  const [end, setEnd] = useState(false);
  const [viewing, setViewing] = useState(/** @type {any} */ (null));
  const act = useAction();

  /** @param {string} before */
  const query = (before) => {
    const p = new URLSearchParams({ limit: String(PAGE) });
    if (applied) p.set("search", applied);
    else {
      if (type) p.set("type", type);
      if (channel) p.set("channel_id", channel);
      if (user) p.set("user_id", user);
      if (before) p.set("before", before);
    }
    return api("GET", "/api/gallery?" + p.toString());
  };

  useEffect(() => {
    act.run(async () => {
      const list = (await query("")) ?? [];
      setItems(list);
      setEnd(Boolean(applied) || list.length < PAGE);
    });
  }, [type, channel, user, applied]);

  const more = () =>
    act.run(async () => {
      const list = (await query(items[items.length - 1]?.message_id ?? "")) ?? [];
      const seen = new Set(items.map((x) => x.id));
      setItems([...items, ...list.filter((x) => !seen.has(x.id))]);
      setEnd(list.length < PAGE);
    });

  return html`<div class="admin-page gallery-page">
    <h2>Gallery</h2>
    <div class="admin-toolbar">
      <div class="field">
        <label for="gallery-type">Kind</label>
        <select id="gallery-type" value=${type} disabled=${Boolean(applied)} onChange=${(/** @type {any} */ e) => setType(e.currentTarget.value)}>
          <option value="">Everything</option>
          <option value="image">Pictures</option>
          <option value="video">Videos</option>
          <option value="audio">Sound</option>
          <option value="application">Documents and archives</option>
        </select>
      </div>
      <div class="field">
        <label for="gallery-channel">Channel</label>
        <select id="gallery-channel" value=${channel} disabled=${Boolean(applied)} onChange=${(/** @type {any} */ e) => setChannel(e.currentTarget.value)}>
          <option value="">All channels</option>
          ${(channels.data ?? []).map((/** @type {any} */ c) => html`<option value=${c.id} key=${c.id}>#${c.name}</option>`)}
        </select>
      </div>
      <div class="field">
        <label for="gallery-user">Posted by</label>
        <select id="gallery-user" value=${user} disabled=${Boolean(applied)} onChange=${(/** @type {any} */ e) => setUser(e.currentTarget.value)}>
          <option value="">Anyone</option>
          ${(users.data ?? []).map((/** @type {any} */ u) => html`<option value=${u.id} key=${u.id}>${nameOf(u)}</option>`)}
        </select>
      </div>
      <form
        class="field-row"
        role="search"
        onSubmit=${(/** @type {Event} */ e) => {
          e.preventDefault();
          setApplied(search.trim());
        }}
      >
        <div class="field">
          <label for="gallery-search">Search file names</label>
          <input id="gallery-search" type="search" value=${search} onInput=${(/** @type {any} */ e) => {
            setSearch(e.currentTarget.value);
            if (!e.currentTarget.value.trim()) setApplied("");
          }} />
        </div>
        <button type="submit" class="btn btn-secondary">Search</button>
      </form>
    </div>
    ${applied && html`<p class="muted">Searching ignores the other filters.</p>`}
    <${ErrorText} text=${act.error || channels.error} />
    <ul class="gallery-grid" aria-label="Attachments">
      ${items.map(
        (it) => html`<li key=${it.id} class="gallery-item">
          <button type="button" class="gallery-thumb" onClick=${() => setViewing(it)} aria-label=${`${it.filename}, posted by ${it.username || "unknown"} in #${it.channel_name || "deleted channel"}`}>
            ${kindOf(it.mime_type) === "image"
              ? html`<img src=${uploadUrl(it.url)} alt="" loading="lazy" />`
              : html`<span class="gallery-kind" aria-hidden="true">${kindOf(it.mime_type)}</span>`}
          </button>
          <span class="gallery-name">${it.filename}</span>
        </li>`,
      )}
    </ul>
    ${!act.busy && items.length === 0 && !act.error && html`<p class="muted">Nothing to show.</p>`}
    ${!end && items.length > 0 && html`<button type="button" class="btn btn-secondary" disabled=${act.busy} onClick=${more}>Load more</button>`}
    ${viewing && html`<${FullView} item=${viewing} onClose=${() => setViewing(null)} />`}
  </div>`;
}

/** @param {{item: any, onClose: () => void}} props */
function FullView({ item, onClose }) {
  const url = uploadUrl(item.url);
  const kind = kindOf(item.mime_type);
  return html`<${Dialog} label=${item.filename} wide onClose=${onClose}>
    <h2 class="admin-dialog-title">${item.filename}</h2>
    <div class="gallery-full">
      ${kind === "image" && html`<img src=${url} alt=${item.filename} />`}
      ${kind === "video" && html`<video src=${url} controls aria-label=${item.filename}></video>`}
      ${kind === "audio" && html`<audio src=${url} controls aria-label=${item.filename}></audio>`}
      ${kind === "file" && html`<p>This file cannot be shown here.</p>`}
    </div>
    <p class="muted">${formatBytes(item.size)} · ${item.username ? "@" + item.username : "unknown"} in #${item.channel_name || "deleted channel"} · ${formatTime(item.created_at)}</p>
    <div class="actions">
      <a class="btn btn-secondary" href=${url} download=${item.filename}>Download</a>
      <button type="button" class="btn btn-primary" onClick=${onClose}>Close</button>
    </div>
  <//>`;
}
