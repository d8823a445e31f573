// Custom emoji: upload with a preview, rename, delete.
import { useEffect, useState } from "preact/hooks";
import { api } from "../api.js";
import { html } from "../html.js";
import { on } from "../ws.js";
import { Confirm, ErrorText, useAction, useLoad, uploadUrl } from "./ui.js";

const NAME_RE = /^[a-zA-Z0-9_]{2,32}$/;
const MAX_BYTES = 262144;

/** @param {string} name @param {Blob} file @param {string} filename */
function uploadEmoji(name, file, filename) {
  const form = new FormData();
  form.append("name", name);
  form.append("file", file, filename);
  return api("POST", "/api/emojis", form);
}

export function EmojiPage() {
  const list = useLoad(() => api("GET", "/api/emojis"), []);
  const [name, setName] = useState("");
  const [file, setFile] = useState(/** @type {File | null} */ (null));
  const [preview, setPreview] = useState("");
  const [formKey, setFormKey] = useState(0);
  const up = useAction();

  useEffect(() => {
    const offs = [on("emoji.create", () => list.reload()), on("emoji.delete", () => list.reload())];
    return () => offs.forEach((off) => off());
  }, []);
  useEffect(() => {
    if (!file) return setPreview("");
    const url = URL.createObjectURL(file);
    setPreview(url);
    return () => URL.revokeObjectURL(url);
  }, [file]);

  const trimmed = name.trim();
  const hint = trimmed && !NAME_RE.test(trimmed) ? "2 to 32 letters, digits or _." : "";
  const tooBig = file && file.size > MAX_BYTES ? "An emoji image may be at most 256 KiB." : "";

  return html`<div class="admin-page emoji-page">
    <h2>Emoji</h2>
    <form
      class="form admin-form"
      aria-label="New emoji"
      key=${formKey}
      onSubmit=${async (/** @type {Event} */ e) => {
        e.preventDefault();
        if (!file) return up.setError("Choose an image first.");
        const ok = await up.run(async () => {
          await uploadEmoji(trimmed, file, file.name);
          await list.reload();
        });
        if (ok) {
          setName("");
          setFile(null);
          setFormKey((k) => k + 1);
        }
      }}
    >
      <div class="field-row">
        <div class="field">
          <label for="emoji-name">Emoji name</label>
          <input id="emoji-name" type="text" value=${name} aria-describedby="emoji-name-hint" onInput=${(/** @type {any} */ e) => setName(e.currentTarget.value)} />
          <span class="field-hint" id="emoji-name-hint">${hint || "Used as :name: in messages."}</span>
        </div>
        <div class="field">
          <label for="emoji-file">Image</label>
          <input id="emoji-file" type="file" accept="image/*" onChange=${(/** @type {any} */ e) => setFile(e.currentTarget.files?.[0] ?? null)} />
          ${tooBig && html`<span class="field-hint">${tooBig}</span>`}
        </div>
        ${preview && html`<img class="emoji-preview" src=${preview} alt=${`Preview of :${trimmed || "emoji"}:`} width="48" height="48" />`}
        <button type="submit" class="btn btn-primary" disabled=${up.busy}>Upload emoji</button>
      </div>
      <${ErrorText} text=${up.error} />
    </form>
    <${ErrorText} text=${list.error} />
    <ul class="emoji-grid">
      ${(list.data ?? []).map((/** @type {any} */ em) => html`<${EmojiItem} key=${em.id} emoji=${em} onChanged=${() => list.reload()} />`)}
    </ul>
    ${list.data && list.data.length === 0 && html`<p class="muted">No custom emoji yet.</p>`}
  </div>`;
}

/** @param {{emoji: any, onChanged: () => void}} props */
function EmojiItem({ emoji, onChanged }) {
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(emoji.name);
  const [deleting, setDeleting] = useState(false);
  const act = useAction();
  const rename = (/** @type {Event} */ e) => {
    e.preventDefault();
    act.run(async () => {
      // The server keeps an emoji's name for good: the same picture goes in
      // under the new name and the old one is removed.
      const res = await fetch(uploadUrl(emoji.url), { credentials: "same-origin" });
      if (!res.ok) throw new Error("The emoji's picture could not be read again.");
      const blob = await res.blob();
      const ext = (emoji.url.match(/\.[A-Za-z0-9]+$/) || [""])[0];
      await uploadEmoji(name.trim(), blob, "emoji" + ext);
      await api("DELETE", `/api/emojis/${encodeURIComponent(emoji.id)}`);
      setRenaming(false);
      onChanged();
    });
  };
  return html`<li class="emoji-item">
    <img src=${uploadUrl(emoji.url)} alt=${`:${emoji.name}:`} width="40" height="40" loading="lazy" />
    ${renaming
      ? html`<form onSubmit=${rename} class="emoji-rename">
          <label class="visually-hidden" for=${"emoji-rename-" + emoji.id}>New name for :${emoji.name}:</label>
          <input id=${"emoji-rename-" + emoji.id} type="text" value=${name} onInput=${(/** @type {any} */ e) => setName(e.currentTarget.value)} />
          <button type="submit" class="btn btn-primary btn-small" disabled=${act.busy}>Rename</button>
          <button type="button" class="btn btn-ghost btn-small" onClick=${() => setRenaming(false)}>Cancel</button>
        </form>`
      : html`<span class="emoji-name">:${emoji.name}:</span>
          <span class="emoji-actions">
            <button type="button" class="btn btn-ghost btn-small" aria-label=${`Rename :${emoji.name}:`} onClick=${() => setRenaming(true)}>Rename</button>
            <button type="button" class="btn btn-ghost btn-small" aria-label=${`Delete :${emoji.name}:`} onClick=${() => setDeleting(true)}>Delete</button>
          </span>`}
    <${ErrorText} text=${act.error} />
    ${deleting &&
    html`<${Confirm}
      title="Delete emoji"
      question=${`Delete :${emoji.name}:? Messages that use it will show its name instead.`}
      confirm="Delete emoji"
      onClose=${() => setDeleting(false)}
      onConfirm=${async () => {
        await api("DELETE", `/api/emojis/${encodeURIComponent(emoji.id)}`);
        onChanged();
      }}
    />`}
  </li>`;
}
