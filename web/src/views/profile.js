// One's own profile: display name and avatar.
import { useState, useRef, useEffect } from "preact/hooks";
import { html } from "../html.js";
import { api } from "../api.js";
import { me } from "../session.js";
import { members, errorText } from "../chat/state.js";
import { Modal, Avatar } from "./ui.js";

/** @typedef {import("../chat/state.js").User} User */

/** @param {User} u */
function remember(u) {
  if (!u?.id) return;
  me.value = { ...me.value, ...u };
  const next = new Map(members.value);
  next.set(u.id, { ...next.get(u.id), ...u });
  members.value = next;
}

/** @param {{onClose: () => void}} props */
export function ProfileDialog({ onClose }) {
  const user = me.value;
  const [name, setName] = useState(user?.display_name ?? "");
  const [error, setError] = useState("");
  const [saved, setSaved] = useState("");
  const [busy, setBusy] = useState(false);
  const file = useRef(/** @type {HTMLInputElement | null} */ (null));
  const first = useRef(/** @type {HTMLInputElement | null} */ (null));
  useEffect(() => first.current?.focus(), []);

  /** @param {() => Promise<string>} fn */
  const run = async (fn) => {
    setBusy(true);
    setError("");
    setSaved("");
    try {
      setSaved(await fn());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const saveName = () =>
    run(async () => {
      remember(await api("PATCH", "/api/users/me", { display_name: name }));
      return "Display name saved.";
    });

  /** @param {File} f */
  const upload = (f) =>
    run(async () => {
      const form = new FormData();
      form.append("file", f, f.name);
      remember(await api("POST", "/api/users/me/avatar", form));
      return "Avatar saved.";
    });

  const removeAvatar = () =>
    run(async () => {
      remember(await api("DELETE", "/api/users/me/avatar"));
      return "Avatar removed.";
    });

  const shown = user?.display_name || user?.username || "";
  return html`<${Modal} label="Profile" onClose=${onClose}>
    <h2 class="modal-title">Profile</h2>
    <div class="profile-head">
      <${Avatar} name=${shown} url=${user?.avatar_url} size="lg" />
      <div>
        <p class="profile-name">${shown}</p>
        <p class="profile-user">@${user?.username}</p>
      </div>
    </div>
    <form
      class="form"
      onSubmit=${(/** @type {Event} */ e) => {
        e.preventDefault();
        saveName();
      }}
    >
      <label>Display name
        <input ref=${first} value=${name} maxlength="64" onInput=${(/** @type {any} */ e) => setName(e.target.value)} />
      </label>
      <div class="form-row"><button type="submit" class="primary" disabled=${busy}>Save display name</button></div>
    </form>
    <div class="form-row">
      <button type="button" disabled=${busy} onClick=${() => file.current?.click()}>Choose avatar</button>
      ${user?.avatar_url && html`<button type="button" disabled=${busy} onClick=${removeAvatar}>Remove avatar</button>`}
      <input
        ref=${file}
        type="file"
        accept="image/*"
        hidden
        aria-label="Avatar image"
        onChange=${(/** @type {Event} */ e) => {
          const el = /** @type {HTMLInputElement} */ (e.target);
          const f = el.files?.[0];
          el.value = "";
          if (f) upload(f);
        }}
      />
    </div>
    <p class="hint">Pictures up to 512 KB.</p>
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
    ${saved && html`<p class="form-ok" role="status">${saved}</p>`}
    <div class="modal-actions"><button type="button" onClick=${onClose}>Close</button></div>
  <//>`;
}
