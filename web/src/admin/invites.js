// Invites: links that let people register while registration is closed,
// limited in uses and time.
import { useState } from "preact/hooks";
import { api } from "../api.js";
import { html } from "../html.js";
import { formatTime } from "./state.js";
import { CopyButton, ErrorText, Status, useAction, useLoad } from "./ui.js";

const EXPIRY = [
  { s: 0, label: "Never" },
  { s: 1800, label: "30 minutes" },
  { s: 3600, label: "1 hour" },
  { s: 21600, label: "6 hours" },
  { s: 86400, label: "1 day" },
  { s: 604800, label: "7 days" },
  { s: 2592000, label: "30 days" },
];

/** The address to hand out: the server's link for the code with our scheme. @param {{link?: string, code: string}} inv */
export function inviteUrl(inv) {
  const host = inv.link ? inv.link.split("/")[0] : location.host;
  return `${location.protocol}//${host}/${encodeURIComponent(inv.code)}`;
}

/** @param {{max_uses: number, uses: number, expires_at?: string | null}} inv */
function usesLeft(inv) {
  if (inv.expires_at && Date.parse(inv.expires_at) <= Date.now()) return "expired";
  if (inv.max_uses <= 0) return "unlimited";
  const left = Math.max(0, inv.max_uses - inv.uses);
  return left === 0 ? "used up" : `${left} of ${inv.max_uses} left`;
}

export function InvitesPage() {
  const list = useLoad(() => api("GET", "/api/invites"), []);
  const [uses, setUses] = useState("0");
  const [expires, setExpires] = useState(86400);
  const [made, setMade] = useState(/** @type {any} */ (null));
  const create = useAction();
  const del = useAction();

  const submit = async (/** @type {Event} */ e) => {
    e.preventDefault();
    setMade(null);
    await create.run(async () => {
      const inv = await api("POST", "/api/invites", { max_uses: Math.trunc(Number(uses) || 0), expires_in: expires });
      setMade(inv);
      await list.reload();
    });
  };

  return html`<div class="admin-page invites-page">
    <h2>Invites</h2>
    <p class="admin-lead">An invite link lets someone create an account while registration is closed.</p>
    <form class="form admin-form" onSubmit=${submit} aria-label="New invite">
      <div class="field-row">
        <div class="field">
          <label for="invite-uses">Maximum uses</label>
          <input id="invite-uses" type="number" min="0" step="1" value=${uses} aria-describedby="invite-uses-hint" onInput=${(/** @type {any} */ e) => setUses(e.currentTarget.value)} />
          <span class="field-hint" id="invite-uses-hint">0 means unlimited.</span>
        </div>
        <div class="field">
          <label for="invite-expiry">Expires after</label>
          <select id="invite-expiry" value=${String(expires)} onChange=${(/** @type {any} */ e) => setExpires(Number(e.currentTarget.value))}>
            ${EXPIRY.map((x) => html`<option value=${String(x.s)} key=${x.s}>${x.label}</option>`)}
          </select>
        </div>
        <button type="submit" class="btn btn-primary" disabled=${create.busy}>Create invite</button>
      </div>
      <${ErrorText} text=${create.error} />
      ${made &&
      html`<div class="callout callout-success new-invite">
        <${Status} text="Invite created." />
        <p><span class="mono invite-link">${inviteUrl(made)}</span> <${CopyButton} text=${inviteUrl(made)} /></p>
      </div>`}
    </form>
    <${ErrorText} text=${list.error || del.error} />
    <table class="admin-table">
      <thead>
        <tr><th scope="col">Code</th><th scope="col">Uses</th><th scope="col">Expires</th><th scope="col">Created by</th><th scope="col"><span class="visually-hidden">Actions</span></th></tr>
      </thead>
      <tbody>
        ${(list.data ?? []).map(
          (/** @type {any} */ inv) => html`<tr key=${inv.id}>
            <td class="mono">${inv.code}</td>
            <td>${inv.uses} used · ${usesLeft(inv)}</td>
            <td>${inv.expires_at ? formatTime(inv.expires_at) : "never"}</td>
            <td>${inv.creator_username ? "@" + inv.creator_username : ""}</td>
            <td class="row-actions">
              <${CopyButton} text=${inviteUrl(inv)} />
              <button
                type="button"
                class="btn btn-ghost btn-small"
                aria-label=${`Delete invite ${inv.code}`}
                disabled=${del.busy}
                onClick=${() =>
                  del.run(async () => {
                    await api("DELETE", `/api/invites/${encodeURIComponent(inv.id)}`);
                    if (made && made.id === inv.id) setMade(null);
                    await list.reload();
                  })}
              >
                Delete
              </button>
            </td>
          </tr>`,
        )}
      </tbody>
    </table>
    ${list.data && list.data.length === 0 && html`<p class="muted">No invites yet.</p>`}
  </div>`;
}
