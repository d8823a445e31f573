// Members: a searchable list with roles, join date and presence; a card per
// member with their roles, recent activity and messages, and the moderation
// tools (timeout, ban, hiding or deleting all their messages); the bans and
// address bans with their removal.
import { signal } from "@preact/signals";
import { useEffect, useMemo, useState } from "preact/hooks";
import { api } from "../api.js";
import { html } from "../html.js";
import { me } from "../session.js";
import { on } from "../ws.js";
import {
  Perm,
  RANK_REASON,
  can,
  formatDate,
  formatTime,
  lastSeen,
  nameOf,
  online,
  outranks,
  rankOfRoles,
  refreshRoles,
  roleById,
  roles,
} from "./state.js";
import { actionLabel, describeDetails } from "./audit.js";
import { Confirm, Dialog, ErrorText, Status, Why, useAction, useLoad } from "./ui.js";

/** @typedef {import("./state.js").User} User */
/** @typedef {import("./state.js").Role} Role */

/** @type {import("@preact/signals").Signal<Map<string, string[]>>} user id → held role ids */
const memberRoles = signal(new Map());

/** @param {string} id */
async function loadRolesOf(id) {
  const list = await api("GET", `/api/users/${encodeURIComponent(id)}/roles`);
  const next = new Map(memberRoles.value);
  next.set(
    id,
    (list ?? []).map((/** @type {Role} */ r) => r.id),
  );
  memberRoles.value = next;
}

const DURATIONS = [
  { s: 60, label: "1 minute" },
  { s: 300, label: "5 minutes" },
  { s: 600, label: "10 minutes" },
  { s: 3600, label: "1 hour" },
  { s: 86400, label: "1 day" },
  { s: 604800, label: "1 week" },
];

export function MembersPage() {
  const [users, setUsers] = useState(/** @type {User[]} */ ([]));
  const [error, setError] = useState("");
  const [query, setQuery] = useState("");
  const [open, setOpen] = useState(/** @type {string | null} */ (null));
  const [bansTick, setBansTick] = useState(0);

  const load = async () => {
    try {
      setUsers((await api("GET", "/api/users")) ?? []);
      setError("");
    } catch (e) {
      setError(e.message);
    }
  };

  useEffect(() => {
    load();
    const offs = [
      on("member.join", (u) => u && u.id && setUsers((l) => (l.some((x) => x.id === u.id) ? l : [...l, u]))),
      on("member.update", (u) => u && u.id && setUsers((l) => l.map((x) => (x.id === u.id ? u : x)))),
      on("member.leave", () => setBansTick((n) => n + 1)),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  // Everyone's roles, one at a time in the background (the server limits
  // requests per address).
  useEffect(() => {
    let stopped = false;
    (async () => {
      for (const u of users.slice(0, 200)) {
        if (stopped) return;
        if (memberRoles.value.has(u.id)) continue;
        await loadRolesOf(u.id).catch(() => {});
      }
    })();
    return () => {
      stopped = true;
    };
  }, [users.length]);

  const q = query.trim().toLowerCase();
  const shown = useMemo(
    () =>
      [...users]
        .filter((u) => !q || u.username.toLowerCase().includes(q) || (u.display_name || "").toLowerCase().includes(q))
        .sort((a, b) => nameOf(a).localeCompare(nameOf(b))),
    [users, q],
  );
  const openUser = open ? users.find((u) => u.id === open) : null;

  return html`<div class="admin-page members-page">
    <h2>Members</h2>
    <div class="admin-toolbar">
      <label class="visually-hidden" for="member-search">Search members</label>
      <input id="member-search" type="search" placeholder="Search members" value=${query} onInput=${(/** @type {any} */ e) => setQuery(e.currentTarget.value)} />
      <span class="admin-count" role="status">${shown.length} of ${users.length} members</span>
    </div>
    <${ErrorText} text=${error} />
    <table class="admin-table">
      <thead>
        <tr><th scope="col">Member</th><th scope="col">Roles</th><th scope="col">Joined</th><th scope="col">Last seen</th></tr>
      </thead>
      <tbody>
        ${shown.map(
          (u) => html`<tr key=${u.id}>
            <td>
              <button type="button" class="link-button" onClick=${() => setOpen(u.id)} aria-label=${`${nameOf(u)} (${u.username})`}>
                <strong>${nameOf(u)}</strong> <span class="muted">@${u.username}</span>
              </button>
              ${u.is_owner && html` <span class="chip chip-owner">Owner</span>`}
            </td>
            <td><${RoleChips} userId=${u.id} /></td>
            <td>${formatDate(u.created_at)}</td>
            <td>${presenceText(u.id)}</td>
          </tr>`,
        )}
      </tbody>
    </table>
    ${can(Perm.BanMembers) && html`<${BansSection} tick=${bansTick} onChanged=${() => setBansTick((n) => n + 1)} />`}
    ${openUser &&
    html`<${MemberCard}
      key=${openUser.id}
      user=${openUser}
      onClose=${() => setOpen(null)}
      onBanned=${() => setBansTick((n) => n + 1)}
    />`}
  </div>`;
}

/** @param {string} id */
function presenceText(id) {
  if (online.value.has(id)) return "Online now";
  const t = lastSeen.value.get(id);
  return t ? formatTime(t) : "Not seen since you arrived";
}

/** @param {{userId: string}} props */
function RoleChips({ userId }) {
  const held = memberRoles.value.get(userId);
  if (!held) return html`<span class="muted">…</span>`;
  const list = held
    .map((id) => roleById.value.get(id))
    .filter((r) => r && r.id !== "everyone")
    .sort((a, b) => a.position - b.position);
  if (!list.length) return html`<span class="muted">none</span>`;
  return html`<span class="chips">${list.map((r) => html`<span class="chip" key=${r.id}>${r.name}</span>`)}</span>`;
}

/**
 * Why the signed-in member may not moderate `user`, or null.
 * @param {User} user
 */
function rankBlock(user) {
  if (user.is_owner) return "The server owner cannot be moderated.";
  if (me.value && user.id === me.value.id && !me.value.is_owner) return "You cannot moderate yourself.";
  const held = memberRoles.value.get(user.id);
  if (!held) return null;
  return outranks(rankOfRoles(held, false)) ? null : RANK_REASON;
}

/**
 * @param {{user: User, onClose: () => void, onBanned: () => void}} props
 */
function MemberCard({ user, onClose, onBanned }) {
  useEffect(() => {
    loadRolesOf(user.id).catch(() => {});
  }, [user.id]);
  const block = rankBlock(user);
  return html`<${Dialog} label=${`Member ${nameOf(user)}`} wide onClose=${onClose}>
    <div class="member-card">
      <header class="member-card-head">
        <h2 class="admin-dialog-title">${nameOf(user)}</h2>
        <p class="muted">@${user.username} · joined ${formatDate(user.created_at)} · ${presenceText(user.id)}</p>
        ${user.is_owner && html`<p><span class="chip chip-owner">Owner</span></p>`}
      </header>
      ${can(Perm.ManageRoles) && html`<${MemberRoles} user=${user} />`}
      ${(can(Perm.KickMembers) || can(Perm.BanMembers) || can(Perm.ManageMessages)) &&
      html`<section class="card-section" aria-labelledby="mod-title">
        <h3 id="mod-title">Moderation</h3>
        ${block && html`<p class="admin-why">${block}</p>`}
        ${can(Perm.KickMembers) && html`<${TimeoutForm} user=${user} block=${block} />`}
        ${can(Perm.BanMembers) && html`<${BanForm} user=${user} block=${block} onBanned=${onBanned} />`}
        ${can(Perm.ManageMessages) && html`<${BulkMessages} user=${user} block=${block} />`}
      </section>`}
      ${can(Perm.ViewActivity) && html`<${MemberActivity} user=${user} />`}
      <div class="actions"><button type="button" class="btn btn-secondary" onClick=${onClose}>Close</button></div>
    </div>
  <//>`;
}

/** @param {{user: User}} props */
function MemberRoles({ user }) {
  const act = useAction();
  const held = memberRoles.value.get(user.id) ?? [];
  const list = roles.value.filter((r) => r.id !== "everyone" || held.includes("everyone"));
  /** @param {Role} r @param {boolean} give */
  const change = (r, give) =>
    act.run(async () => {
      const path = `/api/users/${encodeURIComponent(user.id)}/roles/${encodeURIComponent(r.id)}`;
      await api(give ? "PUT" : "DELETE", path);
      await loadRolesOf(user.id);
      if (user.id === me.value?.id) await refreshRoles();
    });
  return html`<section class="card-section" aria-labelledby="roles-title">
    <h3 id="roles-title">Roles</h3>
    <ul class="card-roles">
      ${list.map((r) => {
        const reason = outranks(r.position) ? null : RANK_REASON;
        const id = `member-role-${r.id}`;
        return html`<li key=${r.id}>
          <input
            type="checkbox"
            id=${id}
            checked=${held.includes(r.id)}
            disabled=${Boolean(reason) || act.busy}
            onChange=${(/** @type {any} */ e) => change(r, e.currentTarget.checked)}
          />
          <label for=${id}>${r.name}</label>
          <${Why} reason=${reason} />
        </li>`;
      })}
    </ul>
    <${ErrorText} text=${act.error} />
  </section>`;
}

/** @param {{user: User, block: string | null}} props */
function TimeoutForm({ user, block }) {
  const [duration, setDuration] = useState(600);
  const [reason, setReason] = useState("");
  const [done, setDone] = useState("");
  const act = useAction();
  return html`<form
    class="mod-form"
    aria-label="Timeout"
    onSubmit=${async (/** @type {Event} */ e) => {
      e.preventDefault();
      setDone("");
      await act.run(async () => {
        const t = await api("POST", `/api/users/${encodeURIComponent(user.id)}/timeout`, { duration, reason });
        setDone(`Timed out until ${formatTime(t?.expires_at)}.`);
      });
    }}
  >
    <div class="field-row">
      <div class="field">
        <label for="timeout-duration">Duration</label>
        <select id="timeout-duration" value=${String(duration)} onChange=${(/** @type {any} */ e) => setDuration(Number(e.currentTarget.value))}>
          ${DURATIONS.map((d) => html`<option value=${String(d.s)} key=${d.s}>${d.label}</option>`)}
        </select>
      </div>
      <div class="field grow">
        <label for="timeout-reason">Timeout reason</label>
        <input id="timeout-reason" type="text" value=${reason} onInput=${(/** @type {any} */ e) => setReason(e.currentTarget.value)} />
      </div>
      <button type="submit" class="btn btn-secondary" disabled=${Boolean(block) || act.busy}>Timeout</button>
    </div>
    <${ErrorText} text=${act.error} />
    ${done && html`<${Status} text=${done} />`}
  </form>`;
}

/** @param {{user: User, block: string | null, onBanned: () => void}} props */
function BanForm({ user, block, onBanned }) {
  const [reason, setReason] = useState("");
  const [banIp, setBanIp] = useState(false);
  const [done, setDone] = useState("");
  const act = useAction();
  return html`<form
    class="mod-form"
    aria-label="Ban"
    onSubmit=${async (/** @type {Event} */ e) => {
      e.preventDefault();
      setDone("");
      const ok = await act.run(() => api("POST", "/api/bans", { user_id: user.id, reason, ban_ip: banIp }));
      if (ok) {
        setDone(`${nameOf(user)} is banned.`);
        onBanned();
      }
    }}
  >
    <div class="field-row">
      <div class="field grow">
        <label for="ban-reason">Ban reason</label>
        <input id="ban-reason" type="text" value=${reason} onInput=${(/** @type {any} */ e) => setReason(e.currentTarget.value)} />
      </div>
      <div class="field field-check">
        <input id="ban-ip" type="checkbox" checked=${banIp} onChange=${(/** @type {any} */ e) => setBanIp(e.currentTarget.checked)} />
        <label for="ban-ip">Also ban their address</label>
      </div>
      <button type="submit" class="btn btn-danger" disabled=${Boolean(block) || act.busy}>Ban</button>
    </div>
    <${ErrorText} text=${act.error} />
    ${done && html`<${Status} text=${done} />`}
  </form>`;
}

/**
 * How many messages a member has, counted page by page (up to a bound).
 * @param {string} userId
 * @returns {Promise<{count: number, more: boolean}>}
 */
async function countMessages(userId) {
  let count = 0;
  let before = "";
  for (let page = 0; page < 50; page++) {
    const q = `?limit=100${before ? "&before=" + encodeURIComponent(before) : ""}`;
    const list = (await api("GET", `/api/users/${encodeURIComponent(userId)}/messages${q}`)) ?? [];
    count += list.length;
    if (list.length < 100) return { count, more: false };
    before = list[list.length - 1].id;
  }
  return { count, more: true };
}

/** @param {{user: User, block: string | null}} props */
function BulkMessages({ user, block }) {
  const [asking, setAsking] = useState(/** @type {"hide" | "delete" | null} */ (null));
  const [count, setCount] = useState(/** @type {{count: number, more: boolean} | null} */ (null));
  const [done, setDone] = useState("");
  const act = useAction();
  const ask = async (/** @type {"hide" | "delete"} */ what) => {
    setDone("");
    setCount(null);
    if (can(Perm.ViewActivity)) {
      const ok = await act.run(async () => setCount(await countMessages(user.id)));
      if (!ok) return;
    }
    setAsking(what);
  };
  const n = count ? `${count.more ? "more than " : ""}${count.count} message${count.count === 1 && !count.more ? "" : "s"}` : "every message";
  return html`<div class="mod-form">
    <div class="actions">
      <button type="button" class="btn btn-secondary" disabled=${Boolean(block) || act.busy} onClick=${() => ask("hide")}>Hide all messages</button>
      <button type="button" class="btn btn-danger" disabled=${Boolean(block) || act.busy} onClick=${() => ask("delete")}>Delete all messages</button>
    </div>
    <${ErrorText} text=${act.error} />
    ${done && html`<${Status} text=${done} />`}
    ${asking &&
    html`<${Confirm}
      title=${asking === "hide" ? "Hide all messages" : "Delete all messages"}
      question=${asking === "hide"
        ? `Hide ${n} by ${nameOf(user)} in every channel?`
        : `Delete ${n} by ${nameOf(user)} in every channel? This cannot be undone.`}
      confirm=${asking === "hide" ? `Hide ${n}` : `Delete ${n}`}
      onClose=${() => setAsking(null)}
      onConfirm=${async () => {
        const path = `/api/users/${encodeURIComponent(user.id)}/messages`;
        if (asking === "hide") await api("PUT", path + "/hide");
        else await api("DELETE", path);
        setDone(asking === "hide" ? "Their messages are hidden." : "Their messages are deleted.");
      }}
    />`}
  </div>`;
}

/** @param {{user: User}} props */
function MemberActivity({ user }) {
  const id = encodeURIComponent(user.id);
  const activity = useLoad(() => api("GET", `/api/users/${id}/activity?limit=20`), [user.id]);
  const messages = useLoad(() => api("GET", `/api/users/${id}/messages?limit=20`), [user.id]);
  return html`<section class="card-section" aria-labelledby="activity-title">
    <h3 id="activity-title">Recent activity</h3>
    <${ErrorText} text=${activity.error} />
    ${activity.data &&
    (activity.data.length
      ? html`<ul class="activity-list">
          ${activity.data.map(
            (/** @type {any} */ a) => html`<li key=${a.id}>
              <time datetime=${a.created_at}>${formatTime(a.created_at)}</time> · ${actionLabel(a.action)} ·
              <span class="muted">${describeDetails(a)}</span>
            </li>`,
          )}
        </ul>`
      : html`<p class="muted">No recorded activity.</p>`)}
    <h3>Recent messages</h3>
    <${ErrorText} text=${messages.error} />
    ${messages.data &&
    (messages.data.length
      ? html`<ul class="activity-list">
          ${messages.data.map(
            (/** @type {any} */ m) => html`<li key=${m.id}>
              <time datetime=${m.created_at}>${formatTime(m.created_at)}</time> in #${m.channel_name}${m.is_hidden ? " (hidden)" : ""}:
              <span class="msg-text">${m.content}</span>
            </li>`,
          )}
        </ul>`
      : html`<p class="muted">No messages.</p>`)}
  </section>`;
}

/** @param {{tick: number, onChanged: () => void}} props */
function BansSection({ tick, onChanged }) {
  const bans = useLoad(() => api("GET", "/api/bans"), [tick]);
  const ips = useLoad(() => api("GET", "/api/bans/ips"), [tick]);
  const act = useAction();
  return html`<section class="admin-section" aria-labelledby="bans-title">
    <h3 id="bans-title">Bans</h3>
    <${ErrorText} text=${bans.error || act.error} />
    ${bans.data &&
    (bans.data.length
      ? html`<ul class="admin-rows">
          ${bans.data.map(
            (/** @type {any} */ b) => html`<li key=${b.id} class="admin-row">
              <span><strong>${b.display_name || b.username || b.user_id}</strong> <span class="muted">@${b.username}</span></span>
              <span>${b.reason ? `“${b.reason}”` : html`<span class="muted">no reason given</span>`}</span>
              <span class="muted">${formatTime(b.created_at)}</span>
              <button
                type="button"
                class="btn btn-secondary btn-small"
                disabled=${act.busy}
                onClick=${() =>
                  act.run(async () => {
                    await api("DELETE", `/api/bans/${encodeURIComponent(b.user_id)}`);
                    onChanged();
                  })}
              >
                Unban
              </button>
            </li>`,
          )}
        </ul>`
      : html`<p class="muted">Nobody is banned.</p>`)}
    <h3>Address bans</h3>
    <${ErrorText} text=${ips.error} />
    ${ips.data &&
    (ips.data.length
      ? html`<ul class="admin-rows">
          ${ips.data.map(
            (/** @type {any} */ b) => html`<li key=${b.ip} class="admin-row">
              <span class="mono">${b.ip}</span>
              <span>${b.related_username ? `with @${b.related_username}` : ""} ${b.reason ? `“${b.reason}”` : ""}</span>
              <span class="muted">${formatTime(b.created_at)}</span>
              <button
                type="button"
                class="btn btn-secondary btn-small"
                disabled=${act.busy}
                onClick=${() =>
                  act.run(async () => {
                    await api("DELETE", `/api/bans/ips/${encodeURIComponent(b.ip)}`);
                    onChanged();
                  })}
              >
                Remove address ban
              </button>
            </li>`,
          )}
        </ul>`
      : html`<p class="muted">No address is banned.</p>`)}
  </section>`;
}
