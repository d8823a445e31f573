// The audit log, read per member (what that member did), newest first,
// paged with the before cursor and filtered by kind of action.
import { useEffect, useState } from "preact/hooks";
import { api } from "../api.js";
import { html } from "../html.js";
import { formatTime, nameOf } from "./state.js";
import { ErrorText, useAction, useLoad } from "./ui.js";

/** @type {Record<string, string>} */
const ACTIONS = {
  "member.join": "Joined the server",
  "member.ban": "Banned a member",
  "member.unban": "Unbanned a member",
  "member.timeout": "Timed out a member",
  "messages.hide": "Hid all messages of a member",
  "messages.bulk_delete": "Deleted all messages of a member",
  "role.create": "Created a role",
  "role.update": "Changed a role",
  "role.delete": "Deleted a role",
  "role.assign": "Gave a role",
  "role.remove": "Took a role away",
  "channel.create": "Created a channel",
  "channel.update": "Changed a channel",
  "channel.delete": "Deleted a channel",
  "category.create": "Created a category",
  "category.update": "Changed a category",
  "category.delete": "Deleted a category",
  "message.delete": "Deleted a message",
  "message.pin": "Pinned a message",
  "message.unpin": "Unpinned a message",
  "message.hide": "Hid a message",
  "message.unhide": "Showed a hidden message",
  "emoji.create": "Added an emoji",
  "emoji.delete": "Deleted an emoji",
  "invite.create": "Created an invite",
  "invite.delete": "Deleted an invite",
  "server.update": "Changed the server settings",
  upload: "Uploaded a file",
};

/** @param {string} action */
export function actionLabel(action) {
  return ACTIONS[action] ?? action;
}

/** What an entry's details say, in a few words. @param {{details?: string, action: string}} entry */
export function describeDetails(entry) {
  /** @type {Record<string, any>} */
  let d = {};
  try {
    d = JSON.parse(entry.details || "{}") || {};
  } catch {
    return "";
  }
  const parts = [];
  if (d.username) parts.push(`@${d.username}`);
  if (d.name) parts.push(String(d.name));
  if (d.role_name) parts.push(`role ${d.role_name}`);
  if (d.type) parts.push(`${d.type} channel`);
  if (d.code) parts.push(`code ${d.code}`);
  if (typeof d.max_uses === "number") parts.push(d.max_uses > 0 ? `${d.max_uses} uses` : "unlimited uses");
  if (typeof d.duration === "number") parts.push(`${Math.round(d.duration / 60)} min`);
  if (d.original) parts.push(String(d.original));
  if (d.reason) parts.push(`reason: ${d.reason}`);
  return parts.join(" · ");
}

const PAGE = 50;

export function AuditPage() {
  const users = useLoad(() => api("GET", "/api/users"), []);
  const [who, setWho] = useState("");
  const [kind, setKind] = useState("");
  const [text, setText] = useState("");
  const [entries, setEntries] = useState(/** @type {any[]} */ ([]));
  const [end, setEnd] = useState(false);
  const act = useAction();

  /** @param {string} before */
  const fetchPage = (before) =>
    api("GET", `/api/users/${encodeURIComponent(who)}/activity?limit=${PAGE}${before ? "&before=" + encodeURIComponent(before) : ""}`);

  useEffect(() => {
    setEntries([]);
    setEnd(false);
    if (!who) return;
    act.run(async () => {
      const list = (await fetchPage("")) ?? [];
      setEntries(list);
      setEnd(list.length < PAGE);
    });
  }, [who]);

  const older = () =>
    act.run(async () => {
      const list = (await fetchPage(entries[entries.length - 1]?.id ?? "")) ?? [];
      setEntries([...entries, ...list]);
      setEnd(list.length < PAGE);
    });

  const t = text.trim().toLowerCase();
  const shown = entries.filter(
    (e) =>
      (!kind || e.action.split(".")[0] === kind || e.action === kind) &&
      (!t || actionLabel(e.action).toLowerCase().includes(t) || describeDetails(e).toLowerCase().includes(t)),
  );
  const kinds = [...new Set(Object.keys(ACTIONS).map((a) => a.split(".")[0]))];

  return html`<div class="admin-page audit-page">
    <h2>Audit log</h2>
    <p class="admin-lead">Choose a member to read what they did, newest first. You can read the trail of members ranked below you.</p>
    <div class="admin-toolbar">
      <div class="field">
        <label for="audit-member">Member</label>
        <select id="audit-member" value=${who} onChange=${(/** @type {any} */ e) => setWho(e.currentTarget.value)}>
          <option value="">Choose a member…</option>
          ${(users.data ?? []).map((/** @type {any} */ u) => html`<option value=${u.id} key=${u.id}>${nameOf(u)} (@${u.username})</option>`)}
        </select>
      </div>
      <div class="field">
        <label for="audit-kind">Kind of action</label>
        <select id="audit-kind" value=${kind} onChange=${(/** @type {any} */ e) => setKind(e.currentTarget.value)}>
          <option value="">All actions</option>
          ${kinds.map((k) => html`<option value=${k} key=${k}>${k === "upload" ? "uploads" : k}</option>`)}
        </select>
      </div>
      <div class="field">
        <label for="audit-text">Filter</label>
        <input id="audit-text" type="search" value=${text} onInput=${(/** @type {any} */ e) => setText(e.currentTarget.value)} />
      </div>
    </div>
    <${ErrorText} text=${users.error || act.error} />
    ${who &&
    html`<table class="admin-table">
        <thead>
          <tr><th scope="col">When</th><th scope="col">Action</th><th scope="col">Details</th></tr>
        </thead>
        <tbody>
          ${shown.map(
            (e) => html`<tr key=${e.id}>
              <td><time datetime=${e.created_at}>${formatTime(e.created_at)}</time></td>
              <td>${actionLabel(e.action)}</td>
              <td>${describeDetails(e)}</td>
            </tr>`,
          )}
        </tbody>
      </table>
      ${!act.busy && entries.length === 0 && !act.error && html`<p class="muted">No recorded activity.</p>`}
      ${!end && entries.length > 0 && html`<button type="button" class="btn btn-secondary" disabled=${act.busy} onClick=${older}>Load older entries</button>`}`}
  </div>`;
}
