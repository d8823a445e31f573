// What the administration console knows of the signed-in member: the roles
// of the server, the member's own roles and so their permissions and rank,
// which optional features the server runs, and who is online. Roles change
// without events, so they are read again while the page is in view, when it
// comes back into view and after a reconnect.
import { signal, computed, batch } from "@preact/signals";
import { ApiError, api, errorText } from "../api.js";
import { on, onReconnect } from "../ws.js";
import { me, serverInfo } from "../session.js";
import { refreshRoles as refreshChatRoles } from "../chat/state.js";
import { Perm, NO_ROLE_POSITION } from "../permissions.js";

/**
 * @typedef {{id: string, name: string, permissions: number, position: number, created_at?: string}} Role
 * @typedef {{id: string, username: string, display_name: string, public_key?: string, avatar_url: string, is_owner?: boolean, invited_by?: string, created_at?: string}} User
 */


/** The permission bits in bit order, with what each one allows. */
export const PERMISSIONS = [
  { bit: Perm.SendMessages, name: "Send messages", help: "Post messages in channels." },
  { bit: Perm.ReadContent, name: "Read content", help: "Read pinned messages, the gallery and the file store." },
  { bit: Perm.ManageMessages, name: "Manage messages", help: "Edit, delete, pin and hide anyone's messages; hide or delete all of a member's messages." },
  { bit: Perm.ManageChannels, name: "Manage channels", help: "Create, change, reorder and delete channels and categories; manage webhooks." },
  { bit: Perm.ManageRoles, name: "Manage roles", help: "Create, change, reorder and delete roles below their own; give and take them." },
  { bit: Perm.ManageInvites, name: "Manage invites", help: "Create, list and delete invite links." },
  { bit: Perm.KickMembers, name: "Kick members", help: "Time out lower-ranked members; move members between voice channels." },
  { bit: Perm.BanMembers, name: "Ban members", help: "Ban and unban lower-ranked members, with or without their address." },
  { bit: Perm.UploadFiles, name: "Upload files", help: "Attach files to messages and change the shared file store." },
  { bit: Perm.Administrator, name: "Administrator", help: "Passes every permission check; runs game servers and creates LAN parties." },
  { bit: Perm.ManageEmojis, name: "Manage emoji", help: "Upload and delete custom emoji." },
  { bit: Perm.ViewActivity, name: "View activity", help: "Read the audit trail and messages of lower-ranked members." },
];

const POLL_MS = 8000;

/** @type {import("@preact/signals").Signal<Role[]>} roles in rank order */
export const roles = signal([]);
/** @type {import("@preact/signals").Signal<string[]>} ids of the roles the signed-in member holds */
export const myRoleIds = signal([]);
/** Whether this server runs LAN parties (its routes answer 404 otherwise). */
export const lanEnabled = signal(false);
/** @type {import("@preact/signals").Signal<Set<string>>} */
export const online = signal(new Set());
/** @type {import("@preact/signals").Signal<Map<string, number>>} user id → when we saw them go offline */
export const lastSeen = signal(new Map());
export const loaded = signal(false);

export const roleById = computed(() => new Map(roles.value.map((r) => [r.id, r])));

/**
 * The effective mask of a set of held roles: their bits, plus the default
 * role's unless one of them ranks below it (a restricting role).
 * @param {string[]} held
 */
export function maskOfRoles(held) {
  const byId = roleById.value;
  const everyone = byId.get("everyone");
  let mask = 0;
  let restricted = false;
  for (const id of held) {
    const r = byId.get(id);
    if (!r) continue;
    mask |= r.permissions;
    if (everyone && r.position > everyone.position) restricted = true;
  }
  if (!restricted && everyone) mask |= everyone.permissions;
  return mask;
}

/** @param {string[]} held @param {boolean} [owner] */
export function rankOfRoles(held, owner) {
  if (owner) return -1;
  let best = NO_ROLE_POSITION;
  for (const id of held) {
    const r = roleById.value.get(id);
    if (r && r.position < best) best = r.position;
  }
  return best;
}

export const isOwner = computed(() => Boolean(me.value?.is_owner));
export const myMask = computed(() => maskOfRoles(myRoleIds.value));
export const myRank = computed(() => rankOfRoles(myRoleIds.value, isOwner.value));

/** Whether the signed-in member passes the server's check for a bit. @param {number} bit */
export function can(bit) {
  if (!me.value) return false;
  if (isOwner.value) return true;
  const mask = myMask.value;
  return (mask & Perm.Administrator) !== 0 || (mask & bit) !== 0;
}

/** Whether the signed-in member outranks a role or member at `position`. @param {number} position */
export function outranks(position) {
  return isOwner.value || myRank.value < position;
}

/** The reason shown on an action the caller's rank forbids. */
export const RANK_REASON = "Your highest role does not rank above this one.";

/**
 * The console's pages, in navigation order, with whether the signed-in
 * member may see each one.
 */
export const pages = computed(() => {
  // Read every input so the computation tracks them all.
  const owner = isOwner.value;
  myMask.value;
  const games = Boolean(serverInfo.value?.game_servers_enabled);
  return [
    { id: "overview", label: "Overview", allowed: owner },
    { id: "roles", label: "Roles", allowed: can(Perm.ManageRoles) },
    {
      id: "members",
      label: "Members",
      allowed:
        can(Perm.KickMembers) || can(Perm.BanMembers) || can(Perm.ManageMessages) || can(Perm.ViewActivity) || can(Perm.ManageRoles),
    },
    { id: "invites", label: "Invites", allowed: can(Perm.ManageInvites) },
    { id: "webhooks", label: "Webhooks", allowed: can(Perm.ManageChannels) },
    { id: "emoji", label: "Emoji", allowed: can(Perm.ManageEmojis) },
    { id: "audit", label: "Audit log", allowed: can(Perm.ViewActivity) },
    { id: "files", label: "Files", allowed: can(Perm.ReadContent) },
    { id: "gallery", label: "Gallery", allowed: can(Perm.ReadContent) },
    { id: "games", label: "Game servers", allowed: games && can(Perm.Administrator) },
    { id: "lan", label: "LAN parties", allowed: lanEnabled.value },
  ];
});

export const allowedPages = computed(() => pages.value.filter((p) => p.allowed));

/** The server's words for a failure. @param {unknown} e */

/** @param {Role[]} list */
function sortRoles(list) {
  return [...list].sort((a, b) => a.position - b.position || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

/** Sets the role list (after a change answered with it). @param {Role[]} list */
export function setRoles(list) {
  roles.value = sortRoles(list ?? []);
}

/** Reads the roles and the signed-in member's own roles again. */
export async function refreshRoles() {
  const mine = me.value?.id;
  if (!mine) return;
  const [list, held] = await Promise.all([
    api("GET", "/api/roles"),
    api("GET", `/api/users/${encodeURIComponent(mine)}/roles`),
  ]);
  const ids = (held ?? []).map((/** @type {Role} */ r) => r.id);
  const sorted = sortRoles(list ?? []);
  const rolesChanged = JSON.stringify(sorted) !== JSON.stringify(roles.value);
  const mineChanged = ids.join() !== myRoleIds.value.join();
  const first = !loaded.value;
  batch(() => {
    if (rolesChanged) roles.value = sorted;
    if (mineChanged) myRoleIds.value = ids;
    loaded.value = true;
  });
  // The chat reads roles on its own, less often: tell it at once, so its
  // moderation controls change with the console's.
  if (!first && (rolesChanged || mineChanged)) refreshChatRoles().catch(() => {});
}

async function probeLan() {
  try {
    await api("GET", "/api/lan");
    lanEnabled.value = true;
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) lanEnabled.value = false;
  }
}

let users = 0;
/** @type {ReturnType<typeof setInterval> | undefined} */
let timer;
/** @type {Array<() => void>} */
let offs = [];

function poll() {
  if (document.visibilityState !== "visible") return;
  refreshRoles().catch(() => {});
}

/** Starts keeping the state current; every start is paired with a stop. */
export function start() {
  if (users++ > 0) return;
  refreshRoles().catch(() => {});
  probeLan();
  timer = setInterval(poll, POLL_MS);
  document.addEventListener("visibilitychange", poll);
  window.addEventListener("focus", poll);
  offs = [
    onReconnect(() => {
      poll();
      probeLan();
    }),
  ];
}

export function stop() {
  if (--users > 0) return;
  clearInterval(timer);
  document.removeEventListener("visibilitychange", poll);
  window.removeEventListener("focus", poll);
  for (const off of offs) off();
  offs = [];
  batch(() => {
    roles.value = [];
    myRoleIds.value = [];
    loaded.value = false;
  });
}

// Presence is followed from the start: the first event of a connection is
// the list of who is online, sent before any view has mounted.
on("presence.update", (p) => {
  if (!p) return;
  if (Array.isArray(p.online)) {
    online.value = new Set(p.online);
    return;
  }
  if (typeof p.user_id !== "string") return;
  const next = new Set(online.value);
  if (p.status === "online") next.add(p.user_id);
  else {
    next.delete(p.user_id);
    const seen = new Map(lastSeen.value);
    seen.set(p.user_id, Date.now());
    lastSeen.value = seen;
  }
  online.value = next;
});

/** Bytes as people read them. @param {number} n */
export function formatBytes(n) {
  if (!Number.isFinite(n) || n < 0) return "–";
  const units = ["bytes", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} bytes` : `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

const dateFmt = new Intl.DateTimeFormat(undefined, { dateStyle: "medium" });
const timeFmt = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

/** @param {string | number | undefined | null} t */
export function formatDate(t) {
  const d = new Date(t ?? "");
  return Number.isFinite(d.getTime()) && d.getFullYear() > 1 ? dateFmt.format(d) : "–";
}

/** @param {string | number | undefined | null} t */
export function formatTime(t) {
  const d = new Date(t ?? "");
  return Number.isFinite(d.getTime()) && d.getFullYear() > 1 ? timeFmt.format(d) : "–";
}

/** @param {User | undefined | null} u */
export function nameOf(u) {
  return u ? u.display_name || u.username : "unknown member";
}

export { Perm, NO_ROLE_POSITION };

export { errorText };
