// Friends, blocks, direct conversations and groups: what the server lists,
// kept live by its events, and the decrypted history from this browser's
// own store. Every message is sealed and opened by crypto.js.
import { signal, computed, batch } from "@preact/signals";
import { api, ApiError, errorText } from "../api.js";
import * as idb from "../idb.js";
import * as ws from "../ws.js";
import { me, pendingGroupInvite } from "../session.js";
import * as e2ee from "./crypto.js";
import * as store from "./store.js";

/** @typedef {import("./store.js").StoredMessage} StoredMessage */
/** @typedef {import("./store.js").Contact} Contact */
/** @typedef {{id: string, username: string, display_name?: string, public_key: string, avatar_url?: string}} User */
/** @typedef {{id: string, from_user_id: string, to_user_id: string, created_at: string, from_user?: User, to_user?: User}} FriendRequest */
/** @typedef {{id: string, peerId: string}} Conversation */
/** @typedef {{group_id: string, user_id: string, public_key: string}} GroupMember */
/** @typedef {{id: string, name: string, creator_id: string, created_at: string, members: GroupMember[]}} Group */
/** @typedef {{kind: "friends"} | {kind: "dm", id: string} | {kind: "group", id: string}} View */

export const ready = signal(false);
export const loadError = signal("");
/** @type {import("@preact/signals").Signal<User[]>} */
export const friends = signal([]);
/** @type {import("@preact/signals").Signal<FriendRequest[]>} */
export const incoming = signal([]);
/** @type {import("@preact/signals").Signal<FriendRequest[]>} */
export const sent = signal([]);
/** @type {import("@preact/signals").Signal<User[]>} */
export const blocks = signal([]);
/** @type {import("@preact/signals").Signal<Conversation[]>} */
export const conversations = signal([]);
/** @type {import("@preact/signals").Signal<Group[]>} */
export const groups = signal([]);
/** Users by id, as far as they are known. @type {import("@preact/signals").Signal<Map<string, User>>} */
export const users = signal(new Map());
/** @type {import("@preact/signals").Signal<Set<string>>} */
export const online = signal(new Set());
/** Pinned keys by user id. @type {import("@preact/signals").Signal<Map<string, Contact>>} */
export const contacts = signal(new Map());
/** The open private view, or null when a channel is shown. @type {import("@preact/signals").Signal<View | null>} */
export const view = signal(null);
/** Decrypted history of the open conversation. @type {import("@preact/signals").Signal<StoredMessage[]>} */
export const history = signal([]);
/** Conversations with messages not yet seen. @type {import("@preact/signals").Signal<Set<string>>} */
export const unread = signal(new Set());
/** A group invite link being joined: its group, or the reason it cannot be. */
export const invite = signal(/** @type {{code: string, group_id?: string, name?: string, member_count?: number, error?: string} | null} */ (null));

/** Users whose key changed since it was pinned. */
export const keyChanges = computed(() => [...contacts.value.values()].filter((c) => c.offered));

/** @type {{userId: string, signKey: CryptoKey, publicKey: string, dhKey: CryptoKey, dhPublicKey: string} | null} */
let self = null;
let started = false;


/** @param {string} id */
export function nameOf(id) {
  const u = users.value.get(id);
  return u ? u.display_name || u.username : "Unknown member";
}

/** @param {string} id */
export function usernameOf(id) {
  return users.value.get(id)?.username ?? "unknown";
}

/** @param {User | undefined | null} u */
function learnUser(u) {
  if (!u || !u.id) return;
  const old = users.value.get(u.id);
  if (old && old.username === u.username && old.display_name === u.display_name && old.avatar_url === u.avatar_url) {
    if (u.public_key) void observeKey(u.id, u.public_key);
    return;
  }
  const next = new Map(users.value);
  next.set(u.id, { ...old, ...u });
  users.value = next;
  if (u.public_key) void observeKey(u.id, u.public_key);
}

/** @param {string} id */
async function userById(id) {
  const known = users.value.get(id);
  if (known && known.public_key) return known;
  const u = await api("GET", `/api/users/${encodeURIComponent(id)}`);
  learnUser(u);
  return u;
}

// Trust on first use: the first key seen for a user is pinned; another one
// later is held as "offered" until the person accepts it.
/**
 * @param {string} userId
 * @param {string} key
 */
async function observeKey(userId, key) {
  if (!self || !key || userId === self.userId) return;
  const known = contacts.value.get(userId);
  if (known && (known.publicKey === key || known.offered === key)) return;
  /** @type {Contact} */
  const next = known ? { ...known, offered: key } : { userId, publicKey: key };
  setContact(next);
  await store.putContact(next);
}

/** @param {Contact} c */
function setContact(c) {
  const map = new Map(contacts.value);
  map.set(c.userId, c);
  contacts.value = map;
}

/** The key to verify and encrypt with: the pinned one. @param {string} userId */
function pinnedKey(userId) {
  if (self && userId === self.userId) return self.publicKey;
  return contacts.value.get(userId)?.publicKey ?? "";
}

/** Accepts a changed key: re-pins it and tries that user's unopened messages again. @param {string} userId */
export async function acceptKey(userId) {
  const c = contacts.value.get(userId);
  if (!c || !c.offered) return;
  const next = { userId, publicKey: c.offered };
  setContact(next);
  await store.putContact(next);
  for (const m of await store.failedMessages()) {
    if (m.from !== userId || !m.envelope) continue;
    const [kind, id] = splitConv(m.conv);
    await store.deleteMessage(m.key);
    await receive(kind, id, { id: m.serverId, sender_id: m.from, encrypted_content: m.envelope, created_at: m.at });
  }
  await reloadHistory();
}

/** @param {string} conv @returns {["dm" | "group", string]} */
function splitConv(conv) {
  const i = conv.indexOf(":");
  return [/** @type {"dm" | "group"} */ (conv.slice(0, i)), conv.slice(i + 1)];
}

/** The safety number between the signed-in user and another. @param {string} userId */
export async function safetyNumberWith(userId) {
  if (!self) return "";
  const key = pinnedKey(userId);
  return key ? e2ee.safetyNumber(self.publicKey, key) : "";
}

export function myId() {
  return self?.userId ?? me.value?.id ?? "";
}

// Start and stop with the signed-in shell.

/** Loads everything once signed in; waiting messages are fetched and stored. */
export async function startPrivate() {
  if (started) return;
  started = true;
  try {
    const stored = await idb.get("identity", "self");
    if (!stored || !stored.userId) throw new Error("This browser holds no key for direct messages.");
    self = {
      userId: stored.userId,
      signKey: stored.signKey,
      publicKey: stored.publicKey,
      dhKey: stored.dhKey,
      dhPublicKey: stored.dhPublicKey,
    };
    await store.openStore(self.publicKey);
    const map = new Map();
    for (const c of await store.allContacts()) map.set(c.userId, c);
    contacts.value = map;
    await refreshAll();
    ready.value = true;
    if (pendingGroupInvite.value) void lookUpInvite(pendingGroupInvite.value);
  } catch (e) {
    started = false;
    loadError.value = errorText(e);
  }
}

export function stopPrivate() {
  started = false;
  self = null;
  batch(() => {
    ready.value = false;
    view.value = null;
    friends.value = [];
    incoming.value = [];
    sent.value = [];
    blocks.value = [];
    conversations.value = [];
    groups.value = [];
    history.value = [];
    unread.value = new Set();
    contacts.value = new Map();
  });
}

async function refreshAll() {
  const [f, reqs, b, dms, gs] = await Promise.all([
    api("GET", "/api/friends"),
    api("GET", "/api/friends/requests"),
    api("GET", "/api/blocks"),
    api("GET", "/api/dm"),
    api("GET", "/api/groups"),
  ]);
  batch(() => {
    friends.value = f ?? [];
    incoming.value = reqs?.incoming ?? [];
    sent.value = reqs?.sent ?? [];
    blocks.value = b ?? [];
  });
  for (const u of friends.value) learnUser(u);
  for (const u of blocks.value) learnUser(u);
  for (const r of [...incoming.value, ...sent.value]) {
    learnUser(r.from_user);
    learnUser(r.to_user);
  }
  /** @type {Conversation[]} */
  const convs = [];
  for (const c of dms ?? []) {
    const peer = (c.participants ?? []).find((/** @type {any} */ p) => p.user_id !== myId());
    if (!peer) continue;
    convs.push({ id: c.id, peerId: peer.user_id });
    void observeKey(peer.user_id, peer.public_key);
  }
  conversations.value = convs;
  groups.value = (gs ?? []).map(normalGroup);
  for (const g of groups.value) for (const m of g.members) void observeKey(m.user_id, m.public_key);
  await Promise.all(
    [...new Set([...convs.map((c) => c.peerId), ...groups.value.flatMap((g) => g.members.map((m) => m.user_id))])]
      .filter((id) => !users.value.has(id))
      .map((id) => userById(id).catch(() => null)),
  );
  for (const c of convs) await fetchWaiting(c.id);
  await reloadHistory();
}

/** @param {any} g @returns {Group} */
function normalGroup(g) {
  return { id: g.id, name: g.name, creator_id: g.creator_id, created_at: g.created_at, members: g.members ?? [] };
}

/** Fetches a conversation's waiting messages; they are stored before they are shown. @param {string} id */
async function fetchWaiting(id) {
  /** @type {any[]} */
  const list = (await api("GET", `/api/dm/${encodeURIComponent(id)}/pending`)) ?? [];
  for (const m of list) {
    learnUser(m.author);
    await receive("dm", id, m);
  }
}

// Receiving.

/**
 * Opens one envelope from the server and applies it to the history.
 * @param {"dm" | "group"} kind
 * @param {string} id conversation or group
 * @param {{id: string, sender_id: string, encrypted_content: string, created_at: string}} rec
 */
async function receive(kind, id, rec) {
  if (!self) return;
  const conv = `${kind}:${id}`;
  if (await store.getMessage(`${conv}/x-${rec.id}`)) return;
  let key = pinnedKey(rec.sender_id);
  if (!key) {
    try {
      await userById(rec.sender_id);
    } catch {
      // An unknown sender's message cannot be verified: it fails below.
    }
    key = pinnedKey(rec.sender_id);
  }
  /** @type {{mid: string, ts: number, body: any} | null} */
  let opened = null;
  try {
    opened = await e2ee.open({
      text: rec.encrypted_content,
      kind,
      conv: id,
      senderId: rec.sender_id,
      senderPublicKey: key,
      me: { userId: self.userId, dhKey: self.dhKey, dhPublicKey: self.dhPublicKey },
    });
  } catch {
    opened = null;
  }
  if (!opened) {
    await store.putMessage({
      key: `${conv}/x-${rec.id}`,
      conv,
      mid: "",
      from: rec.sender_id,
      at: rec.created_at,
      serverId: rec.id,
      failed: true,
      envelope: typeof rec.encrypted_content === "string" ? rec.encrypted_content.slice(0, e2ee.GROUP_LIMIT) : "",
    });
    markUnread(conv);
    await refreshIfOpen(conv);
    return;
  }
  await apply(conv, rec.sender_id, rec.id, rec.created_at, opened.mid, opened.body);
}

/**
 * @param {string} conv
 * @param {string} from
 * @param {string} serverId
 * @param {string} at
 * @param {string} mid
 * @param {any} body
 */
async function apply(conv, from, serverId, at, mid, body) {
  if ("delete" in body || "edit" in body) {
    const targetKey = `${conv}/${"delete" in body ? body.delete : body.edit}`;
    const target = await store.getMessage(targetKey);
    if (target && target.from !== from) return;
    if ("delete" in body) {
      await store.putMessage({ key: targetKey, conv, mid: body.delete, from, at, serverId: "", deleted: true });
    } else if (target && !target.deleted) {
      await store.putMessage({ ...target, text: body.text, edited: true });
    }
    await refreshIfOpen(conv);
    return;
  }
  const key = `${conv}/${mid}`;
  const existing = await store.getMessage(key);
  // The echo, a fetched copy of a relayed one, a replay, or deleted before it
  // came; a delete by anyone else does not hold back the sender's message.
  if (existing && (!existing.deleted || existing.from === from)) return;
  /** @type {StoredMessage} */
  const rec = { key, conv, mid, from, at, serverId, text: body.text };
  if (body.reply) rec.reply = body.reply;
  if (Array.isArray(body.attachments) && body.attachments.length) rec.attachments = body.attachments;
  await store.putMessage(rec);
  if (from !== myId()) markUnread(conv);
  await refreshIfOpen(conv);
}

/** @param {string} conv */
function markUnread(conv) {
  const v = view.value;
  if (v && v.kind !== "friends" && `${v.kind}:${v.id}` === conv && document.visibilityState === "visible") return;
  const next = new Set(unread.value);
  next.add(conv);
  unread.value = next;
}

/** @param {string} conv */
async function refreshIfOpen(conv) {
  const v = view.value;
  if (v && v.kind !== "friends" && `${v.kind}:${v.id}` === conv) await reloadHistory();
}

async function reloadHistory() {
  const v = view.value;
  if (!v || v.kind === "friends") {
    history.value = [];
    return;
  }
  const list = await store.messagesOf(`${v.kind}:${v.id}`);
  list.sort((a, b) => (a.at < b.at ? -1 : a.at > b.at ? 1 : a.key < b.key ? -1 : 1));
  history.value = list.filter((m) => !m.deleted);
}

/** Shows a private view (null: back to the channels). @param {View | null} next */
export async function show(next) {
  view.value = next;
  if (next && next.kind !== "friends") {
    const conv = `${next.kind}:${next.id}`;
    if (unread.value.has(conv)) {
      const u = new Set(unread.value);
      u.delete(conv);
      unread.value = u;
    }
  }
  await reloadHistory();
}

// Sending.

/** The recipients of a conversation with the keys pinned for them. @param {"dm" | "group"} kind @param {string} id */
function recipientsOf(kind, id) {
  if (!self) throw new Error("Not signed in.");
  /** @type {string[]} */
  let ids;
  if (kind === "dm") {
    const c = conversations.value.find((x) => x.id === id);
    if (!c) throw new Error("This conversation no longer exists.");
    ids = [self.userId, c.peerId];
  } else {
    const g = groups.value.find((x) => x.id === id);
    if (!g) throw new Error("This group no longer exists.");
    ids = [...new Set([self.userId, ...g.members.map((m) => m.user_id)])];
  }
  const changed = ids.filter((u) => contacts.value.get(u)?.offered);
  if (changed.length) {
    throw new Error(`The key of ${changed.map((u) => "@" + usernameOf(u)).join(", ")} has changed. Compare the safety number and accept the new key first.`);
  }
  return ids.map((u) => {
    const publicKey = pinnedKey(u);
    if (!publicKey) throw new Error(`The key of @${usernameOf(u)} is not known yet.`);
    return { userId: u, publicKey };
  });
}

/**
 * Seals a body for a conversation and checks it fits the server's bound.
 * @param {"dm" | "group"} kind
 * @param {string} id
 * @param {object} body
 */
async function sealFor(kind, id, body) {
  if (!self) throw new Error("Not signed in.");
  const sealed = await e2ee.seal({
    kind,
    conv: id,
    sender: { userId: self.userId, signKey: self.signKey },
    recipients: recipientsOf(kind, id),
    body,
  });
  const limit = kind === "dm" ? e2ee.DM_LIMIT : e2ee.GROUP_LIMIT;
  if (new TextEncoder().encode(sealed.text).length > limit) {
    throw new Error(kind === "dm" ? "This message is too long." : "This message is too long for a group of this size.");
  }
  return sealed;
}

/** @param {"dm" | "group"} kind @param {string} id @param {string} text */
function post(kind, id, text) {
  const path = kind === "dm" ? `/api/dm/${encodeURIComponent(id)}/messages` : `/api/groups/${encodeURIComponent(id)}/messages`;
  return api("POST", path, { encrypted_content: text });
}

/**
 * Sends a message with optional reply and files (encrypted here first).
 * @param {"dm" | "group"} kind
 * @param {string} id
 * @param {{text: string, reply?: string, files?: File[]}} m
 */
export async function sendMessage(kind, id, m) {
  if (new TextEncoder().encode(m.text).length > e2ee.TEXT_LIMIT) throw new Error("This message is too long (4,000 bytes at most).");
  const attachments = [];
  for (const f of m.files ?? []) attachments.push(await uploadEncrypted(f));
  /** @type {any} */
  const body = { text: m.text };
  if (m.reply) body.reply = m.reply;
  if (attachments.length) body.attachments = attachments;
  const sealed = await sealFor(kind, id, body);
  const rec = await post(kind, id, sealed.text);
  await apply(`${kind}:${id}`, myId(), rec.id, rec.created_at, sealed.mid, body);
}

/** @param {"dm" | "group"} kind @param {string} id @param {string} mid @param {string} text */
export async function editMessage(kind, id, mid, text) {
  const body = { edit: mid, text };
  const sealed = await sealFor(kind, id, body);
  const rec = await post(kind, id, sealed.text);
  await apply(`${kind}:${id}`, myId(), rec.id, rec.created_at, sealed.mid, body);
}

/**
 * Deletes one's own message for everyone. In a direct conversation the
 * delete is relayed to the peer's and one's own browsers, and also left
 * waiting when the peer is offline; in a group it is a group message.
 * @param {"dm" | "group"} kind
 * @param {string} id
 * @param {string} mid
 */
export async function deleteOwnMessage(kind, id, mid) {
  const body = { delete: mid };
  const sealed = await sealFor(kind, id, body);
  if (kind === "group") {
    const rec = await post(kind, id, sealed.text);
    await apply(`group:${id}`, myId(), rec.id, rec.created_at, sealed.mid, body);
    return;
  }
  const c = conversations.value.find((x) => x.id === id);
  const payload = { conversation_id: id, message_id: mid, encrypted_content: sealed.text };
  ws.send("dm.message.delete", { ...payload, to: c.peerId });
  ws.send("dm.message.delete", { ...payload, to: myId() });
  if (!online.value.has(c.peerId) || ws.connection.value !== "open") await post("dm", id, sealed.text);
  await apply(`dm:${id}`, myId(), "", new Date().toISOString(), sealed.mid, body);
}

/** Deletes a message from this browser's history only. @param {string} key */
export async function forgetMessage(key) {
  await store.deleteMessage(key);
  await reloadHistory();
}

// Files: encrypted before upload, opened after download.

/** @param {File} file */
async function uploadEncrypted(file) {
  const data = new Uint8Array(await file.arrayBuffer());
  const sealed = await e2ee.encryptFile(data);
  const form = new FormData();
  form.append("file", new Blob([sealed.body], { type: "application/octet-stream" }), "attachment.bin");
  const up = await api("POST", "/api/upload", form);
  return { url: up.url, name: file.name, type: file.type || "application/octet-stream", size: file.size, key: sealed.key, iv: sealed.iv };
}

/** @param {{url: string, type: string, key: string, iv: string}} a @returns {Promise<Blob>} */
export async function openAttachment(a) {
  const res = await fetch(a.url);
  if (!res.ok) throw new Error(`The file could not be downloaded (${res.status}).`);
  const plain = await e2ee.decryptFile(new Uint8Array(await res.arrayBuffer()), a);
  return new Blob([plain], { type: a.type });
}

// Direct conversations.

/** Opens (or creates) the direct conversation with a member and shows it. @param {string} userId */
export async function openDirect(userId) {
  const c = await api("POST", "/api/dm", { user_id: userId });
  const u = await userById(userId);
  await observeKey(userId, u.public_key);
  if (!conversations.value.some((x) => x.id === c.id)) {
    conversations.value = [{ id: c.id, peerId: userId }, ...conversations.value];
  }
  await show({ kind: "dm", id: c.id });
}

/** @param {string} id */
export async function deleteConversation(id) {
  await api("DELETE", `/api/dm/${encodeURIComponent(id)}`);
  await forgetConversation(id);
}

/** @param {string} id */
async function forgetConversation(id) {
  conversations.value = conversations.value.filter((c) => c.id !== id);
  await store.deleteConversation(`dm:${id}`);
  const v = view.value;
  if (v && v.kind === "dm" && v.id === id) await show(null);
}

// Friends and blocks.

/** @param {string} userId */
export async function addFriend(userId) {
  const r = await api("POST", "/api/friends/requests", { user_id: userId });
  learnUser(r.to_user);
  if (!sent.value.some((x) => x.id === r.id)) sent.value = [r, ...sent.value];
}
/** @param {string} id */
export async function acceptRequest(id) {
  await api("POST", `/api/friends/requests/${encodeURIComponent(id)}/accept`);
  dropRequest(id);
}
/** Declines an incoming request or withdraws a sent one. @param {string} id */
export async function declineRequest(id) {
  await api("POST", `/api/friends/requests/${encodeURIComponent(id)}/decline`);
  dropRequest(id);
}
/** @param {string} userId */
export async function removeFriend(userId) {
  await api("DELETE", `/api/friends/${encodeURIComponent(userId)}`);
  friends.value = friends.value.filter((f) => f.id !== userId);
}
/** @param {string} userId */
export async function block(userId) {
  await api("POST", "/api/blocks", { user_id: userId });
  // The server drops the requests between the two without an event.
  incoming.value = incoming.value.filter((r) => r.from_user_id !== userId);
  sent.value = sent.value.filter((r) => r.to_user_id !== userId);
}
/** @param {string} userId */
export async function unblock(userId) {
  await api("DELETE", `/api/blocks/${encodeURIComponent(userId)}`);
  blocks.value = blocks.value.filter((b) => b.id !== userId);
}

/** @param {string} id */
function dropRequest(id) {
  incoming.value = incoming.value.filter((r) => r.id !== id);
  sent.value = sent.value.filter((r) => r.id !== id);
}

/** Every member, for the search box. */
export async function listMembers() {
  /** @type {User[]} */
  const all = (await api("GET", "/api/users")) ?? [];
  for (const u of all) learnUser(u);
  return all;
}

// Groups.

/** @param {string} name */
export async function createGroup(name) {
  const g = await api("POST", "/api/groups", { name });
  await reloadGroup(g.id);
  await show({ kind: "group", id: g.id });
  return g;
}

/** @param {string} id */
async function reloadGroup(id) {
  const g = normalGroup(await api("GET", `/api/groups/${encodeURIComponent(id)}`));
  for (const m of g.members) void observeKey(m.user_id, m.public_key);
  await Promise.all(g.members.filter((m) => !users.value.has(m.user_id)).map((m) => userById(m.user_id).catch(() => null)));
  const others = groups.value.filter((x) => x.id !== id);
  groups.value = [g, ...others];
}

/** The invite link to copy: the server's host/g/code, with this page's scheme. @param {string} id */
export async function inviteLink(id) {
  const inv = await api("POST", `/api/groups/${encodeURIComponent(id)}/invites`, { max_uses: 0, expires_in: 0 });
  return `${location.protocol}//${inv.link}`;
}

/** @param {string} code */
async function lookUpInvite(code) {
  try {
    const info = await api("GET", `/api/group-invites/${encodeURIComponent(code)}`);
    if (info.is_member) {
      finishInvite();
      await reloadGroup(info.group_id);
      await show({ kind: "group", id: info.group_id });
      return;
    }
    invite.value = { code, ...info };
  } catch (e) {
    invite.value = { code, error: errorText(e) };
  }
}

export async function joinInvite() {
  const inv = invite.value;
  if (!inv || !inv.group_id) return;
  await api("POST", `/api/groups/${encodeURIComponent(inv.group_id)}/members`, { invite_code: inv.code });
  finishInvite();
  await reloadGroup(inv.group_id);
  await show({ kind: "group", id: inv.group_id });
}

/** Closes the invite and drops it from the address. */
export function finishInvite() {
  invite.value = null;
  pendingGroupInvite.value = "";
  const url = new URL(location.href);
  if (url.searchParams.has("group_invite")) {
    url.searchParams.delete("group_invite");
    history_replace(url);
  }
}

/** @param {URL} url */
function history_replace(url) {
  globalThis.history.replaceState(globalThis.history.state, "", url.pathname + url.search + url.hash);
}

/** Leaves a group (the creator may also remove others). @param {string} id @param {string} [userId] */
export async function leaveGroup(id, userId = myId()) {
  await api("DELETE", `/api/groups/${encodeURIComponent(id)}/members/${encodeURIComponent(userId)}`);
  if (userId === myId()) await forgetGroup(id);
}

/** @param {string} id */
async function forgetGroup(id) {
  groups.value = groups.value.filter((g) => g.id !== id);
  const v = view.value;
  if (v && v.kind === "group" && v.id === id) await show(null);
}

// Live events.

ws.on("presence.update", (p) => {
  if (!p) return;
  if (Array.isArray(p.online)) {
    online.value = new Set(p.online);
    return;
  }
  const next = new Set(online.value);
  if (p.status === "online") next.add(p.user_id);
  else if (p.status === "offline") next.delete(p.user_id);
  online.value = next;
});
ws.on("friend.request", (r) => {
  if (!r || !started) return;
  learnUser(r.from_user);
  learnUser(r.to_user);
  if (r.to_user_id === myId() && !incoming.value.some((x) => x.id === r.id)) incoming.value = [r, ...incoming.value];
  else if (r.from_user_id === myId() && !sent.value.some((x) => x.id === r.id)) sent.value = [r, ...sent.value];
});
ws.on("friend.request.accept", (p) => p && dropRequest(p.id));
ws.on("friend.request.decline", (p) => p && dropRequest(p.id));
ws.on("friend.add", (u) => {
  if (!u || !started) return;
  learnUser(u);
  if (!friends.value.some((f) => f.id === u.id)) {
    friends.value = [...friends.value, u].sort((a, b) => (a.username < b.username ? -1 : 1));
  }
});
ws.on("friend.remove", (p) => {
  if (p) friends.value = friends.value.filter((f) => f.id !== p.user_id);
});
ws.on("block.add", (u) => {
  if (!u || !started) return;
  learnUser(u);
  if (!blocks.value.some((b) => b.id === u.id)) blocks.value = [u, ...blocks.value];
  incoming.value = incoming.value.filter((r) => r.from_user_id !== u.id);
  sent.value = sent.value.filter((r) => r.to_user_id !== u.id);
});
ws.on("block.remove", (p) => {
  if (p) blocks.value = blocks.value.filter((b) => b.id !== p.user_id);
});
ws.on("dm.message", (m) => {
  if (!m || !started || !self) return;
  learnUser(m.author);
  if (!conversations.value.some((c) => c.id === m.conversation_id)) {
    const peerId = m.sender_id === myId() ? null : m.sender_id;
    if (peerId) conversations.value = [{ id: m.conversation_id, peerId }, ...conversations.value];
  }
  void receive("dm", m.conversation_id, m);
});
ws.on("dm.message.delete", (p) => {
  if (!p || !started || typeof p.conversation_id !== "string" || typeof p.encrypted_content !== "string") return;
  if (!conversations.value.some((c) => c.id === p.conversation_id)) return;
  // The relay stamps "from"; the envelope inside says the rest and is checked.
  void receive("dm", p.conversation_id, {
    id: `relay-${p.message_id}`,
    sender_id: p.from,
    encrypted_content: p.encrypted_content,
    created_at: new Date().toISOString(),
  });
});
ws.on("dm.delete", (p) => {
  if (p) void forgetConversation(p.conversation_id);
});
ws.on("group.message", (m) => {
  if (!m || !started) return;
  learnUser(m.author);
  void receive("group", m.group_id, m);
});
ws.on("group.member.join", (p) => {
  if (!p || !started) return;
  void observeKey(p.user_id, p.public_key);
  const g = groups.value.find((x) => x.id === p.group_id);
  if (!g) {
    void reloadGroup(p.group_id).catch(() => {});
    return;
  }
  if (!g.members.some((m) => m.user_id === p.user_id)) {
    const members = [...g.members, { group_id: p.group_id, user_id: p.user_id, public_key: p.public_key }];
    groups.value = groups.value.map((x) => (x.id === g.id ? { ...g, members } : x));
  }
  if (!users.value.has(p.user_id)) void userById(p.user_id).catch(() => {});
});
ws.on("group.member.leave", (p) => {
  if (!p || !started) return;
  if (p.user_id === myId()) {
    void forgetGroup(p.group_id);
    return;
  }
  groups.value = groups.value.map((g) =>
    g.id === p.group_id ? { ...g, members: g.members.filter((m) => m.user_id !== p.user_id) } : g,
  );
});
ws.on("group.delete", (p) => {
  if (p) void forgetGroup(p.group_id);
});
ws.onReconnect(() => {
  if (started) refreshAll().catch((e) => (loadError.value = errorText(e)));
});

export { errorText };
