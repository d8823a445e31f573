// The member list: who is online and who is not, with their roles.
import { html } from "../html.js";
import { members, online, memberRoles, roles } from "../chat/state.js";
import { Avatar } from "./ui.js";
import { SendMessageButton } from "../private/index.js";
import { MemberCallActions } from "../calls/views.js";

/** @typedef {import("../chat/state.js").User} User */

/** @param {{onClose?: () => void}} props */
export function MemberList({ onClose }) {
  const all = [...members.value.values()];
  const on = online.value;
  const held = memberRoles.value;
  const roleMap = new Map(roles.value.map((r) => [r.id, r]));
  /** @param {User} u */
  const roleNames = (u) =>
    (held.get(u.id) ?? [])
      .map((id) => roleMap.get(id))
      .filter((r) => r && r.id !== "everyone")
      .sort((a, b) => a.position - b.position)
      .map((r) => r.name);
  /** @param {User} a @param {User} b */
  const byName = (a, b) => (a.display_name || a.username).localeCompare(b.display_name || b.username);
  const up = all.filter((u) => on.has(u.id)).sort(byName);
  const down = all.filter((u) => !on.has(u.id)).sort(byName);
  /** @param {User} u @param {boolean} isOn */
  const row = (u, isOn) => {
    const name = u.display_name || u.username;
    const r = roleNames(u);
    return html`<li key=${u.id} class=${isOn ? "member member-on" : "member member-off"}>
      <span class="member-avatar">
        <${Avatar} name=${name} url=${u.avatar_url} size="sm" />
        <span class=${isOn ? "presence presence-on" : "presence"} aria-hidden="true"></span>
      </span>
      <span class="member-text">
        <span class="member-name">${name}${u.is_owner && html` <span class="badge" title="Server owner">Owner</span>`}</span>
        <span class="member-sub">
          <span class="visually-hidden">${isOn ? "online" : "offline"}${r.length ? ", " : ""}</span>
          ${r.length ? r.join(", ") : u.display_name && u.display_name !== u.username ? "@" + u.username : ""}
        </span>
      </span>
      <${SendMessageButton} userId=${u.id} compact />
      ${isOn && html`<${MemberCallActions} userId=${u.id} name=${name} />`}
    </li>`;
  };
  // One list, so that a member going online or offline moves rather than
  // being made anew.
  return html`<aside class="shell-members members" aria-label="Members">
    ${onClose && html`<button type="button" class="pane-close" onClick=${onClose}>Back to the channel</button>`}
    <ul class="member-list">
      ${[
        html`<li key="head-online" class="members-head-row" role="presentation"><h2 class="members-head">Online — ${up.length}</h2></li>`,
        ...up.map((u) => row(u, true)),
        html`<li key="head-offline" class="members-head-row" role="presentation"><h2 class="members-head">Offline — ${down.length}</h2></li>`,
        ...down.map((u) => row(u, false)),
      ]}
    </ul>
  </aside>`;
}
