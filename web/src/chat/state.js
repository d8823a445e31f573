// Chat state: channels, categories, members, presence, roles, emoji and the
// message history of the channels a person has open, kept current by the
// server's events. Views read signals; only this module writes them.
import { signal, computed, batch } from "@preact/signals";
import { api, errorText } from "../api.js";
import { on, onReconnect, send } from "../ws.js";
import { me, serverInfo } from "../session.js";
import { Perm, NO_ROLE_POSITION } from "../permissions.js";

/**
 * @typedef {{id: string, username: string, display_name: string, public_key?: string, avatar_url: string, is_owner?: boolean, created_at?: string}} User
 * @typedef {{id: string, name: string, topic: string, type: string, position: number, category_id: string | null, created_at?: string}} Channel
 * @typedef {{id: string, name: string, color: string, position: number, created_at?: string}} Category
 * @typedef {{id: string, name: string, permissions: number, position: number}} Role
 * @typedef {{id: string, name: string, url: string, mime_type?: string}} Emoji
 * @typedef {{id?: string, message_id?: string, filename: string, mime_type: string, size: number, url: string}} Attachment
 * @typedef {{message_id: string, emoji: string, count: number, user_ids: string[]}} Reaction
 * @typedef {{id: string, channel_id: string, user_id: string, content: string, reply_to_id?: string,
 *   created_at: string, updated_at?: string, author?: User, reply_to?: {id: string, content: string, author?: User},
 *   is_pinned: boolean, pinned_by?: string, is_hidden: boolean, hidden_by?: string, hidden_by_position: number,
 *   attachments?: Attachment[], reactions?: Reaction[]}} Message
 */

export const PAGE = 50;

/** @type {import("@preact/signals").Signal<Channel[]>} */
export const channels = signal([]);
/** @type {import("@preact/signals").Signal<Category[]>} */
export const categories = signal([]);
/** @type {import("@preact/signals").Signal<Map<string, User>>} */
export const members = signal(new Map());
/** @type {import("@preact/signals").Signal<Set<string>>} */
export const online = signal(new Set());
/** @type {import("@preact/signals").Signal<Role[]>} */
export const roles = signal([]);
/** user id → ids of the roles they hold */
/** @type {import("@preact/signals").Signal<Map<string, string[]>>} */
export const memberRoles = signal(new Map());
/** @type {import("@preact/signals").Signal<Emoji[]>} */
export const emojis = signal([]);
/** channel id → user ids in that voice channel */
/** @type {import("@preact/signals").Signal<Record<string, string[]>>} */
export const voiceState = signal({});
/** channel id → (user id → {name, until}) */
/** @type {import("@preact/signals").Signal<Map<string, Map<string, {name: string, until: number}>>>} */
export const typing = signal(new Map());
/** @type {import("@preact/signals").Signal<Set<string>>} */
export const unread = signal(new Set());
/** @type {import("@preact/signals").Signal<string | null>} */
export const currentChannelId = signal(null);
export const loadError = signal("");
export const ready = signal(false);

const roleById = computed(() => new Map(roles.value.map((r) => [r.id, r])));

/** Channels in list order: position, then name. */
export const sortedChannels = computed(() =>
  [...channels.value].sort((a, b) => a.position - b.position || cmp(a.name, b.name)),
);
export const sortedCategories = computed(() =>
  [...categories.value].sort((a, b) => a.position - b.position || cmp(a.name, b.name)),
);

/** Channels as the navigation shows them: uncategorised first, then each category. */
export const channelTree = computed(() => {
  const cats = sortedCategories.value;
  const known = new Set(cats.map((c) => c.id));
  /** @type {Array<{category: Category | null, channels: Channel[]}>} */
  const groups = [{ category: null, channels: [] }];
  const byCat = new Map(cats.map((c) => [c.id, /** @type {Channel[]} */ ([])]));
  for (const ch of sortedChannels.value) {
    if (ch.category_id && known.has(ch.category_id)) byCat.get(ch.category_id).push(ch);
    else groups[0].channels.push(ch);
  }
  for (const c of cats) groups.push({ category: c, channels: byCat.get(c.id) });
  return groups;
});

/** Channels in the order the navigation lists them. */
export const channelsInNavOrder = computed(() => channelTree.value.flatMap((g) => g.channels));

export const emojiByName = computed(() => new Map(emojis.value.map((e) => [e.name, e.url])));

/**
 * The effective permission mask of a member: every held role's bits, plus the
 * default role's unless a held role ranks below it.
 * @param {string} userId
 */
function maskOf(userId) {
  const everyone = roleById.value.get("everyone");
  const held = (memberRoles.value.get(userId) ?? []).map((id) => roleById.value.get(id)).filter(Boolean);
  let mask = 0;
  let restricted = false;
  for (const r of held) {
    mask |= r.permissions;
    if (everyone && r.position > everyone.position) restricted = true;
  }
  if (!restricted && everyone) mask |= everyone.permissions;
  return mask;
}

/**
 * A member's rank: -1 for the owner, else their best role position.
 * @param {string} userId
 */
export function positionOf(userId) {
  const u = userId === me.value?.id ? me.value : members.value.get(userId);
  if (u?.is_owner) return -1;
  let best = NO_ROLE_POSITION;
  for (const id of memberRoles.value.get(userId) ?? []) {
    const r = roleById.value.get(id);
    if (r && r.position < best) best = r.position;
  }
  return best;
}

export const myMask = computed(() => (me.value ? maskOf(me.value.id) : 0));
export const myPosition = computed(() => (me.value ? positionOf(me.value.id) : NO_ROLE_POSITION));

/**
 * Whether the signed-in member holds a permission bit.
 * @param {number} bit
 */
export function can(bit) {
  if (!me.value) return false;
  if (me.value.is_owner) return true;
  const mask = myMask.value;
  return (mask & Perm.Administrator) !== 0 || (mask & bit) !== 0;
}

/**
 * Whether the signed-in member outranks another (moderating their messages).
 * @param {string} userId
 */
export function outranks(userId) {
  if (!me.value) return false;
  if (me.value.is_owner) return true;
  const target = members.value.get(userId);
  if (target?.is_owner) return false;
  return myPosition.value < positionOf(userId);
}

/** @param {string} a @param {string} b */
function cmp(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

/**
 * The name to show for a member.
 * @param {string} userId
 * @param {User} [fallback] the author record a message carries
 */
export function displayName(userId, fallback) {
  const u = members.value.get(userId) ?? fallback;
  if (!u) return "unknown member";
  return u.display_name || u.username;
}

/** @param {string} userId @param {User} [fallback] */
export function avatarOf(userId, fallback) {
  return (members.value.get(userId) ?? fallback)?.avatar_url || "";
}

// ---------------------------------------------------------------- messages

/**
 * Sort key of a message as the server orders history: the second it was
 * created, then the identifier.
 * @param {Message} m
 * @returns {[number, string]}
 */
function keyOf(m) {
  const t = Date.parse(m.created_at);
  return [Number.isFinite(t) ? Math.floor(t / 1000) : 0, m.id];
}

/** @param {[number, string]} a @param {[number, string]} b */
function cmpKey(a, b) {
  return a[0] - b[0] || cmp(a[1], b[1]);
}

// A live channel keeps at most this many messages once its reader is at the
// bottom; older ones are fetched again on scroll.
const KEEP_LIVE = 600;
const TRIM_AT = 1000;

/** One channel's loaded history, oldest first. */
export class Log {
  /** @param {string} channelId */
  constructor(channelId) {
    this.channelId = channelId;
    /** @type {Message[]} */
    this.items = [];
    /** @type {Map<string, Message>} */
    this.byId = new Map();
    this.hasOlder = true;
    this.loaded = false;
    this.loading = false;
    /** @type {Promise<void> | null} */
    this.loadingOlder = null;
    this.error = signal("");
    /** bumped (at most once per tick) whenever items change */
    this.version = signal(0);
    /** set by the view: whether the reader sits at the newest message */
    this.live = true;
    this.pendingBump = false;
    /** @type {Message[]} messages that arrived while the first page loaded */
    this.early = [];
  }

  /** Tells the views, once per frame however many changes came in. */
  bump() {
    if (this.pendingBump) return;
    this.pendingBump = true;
    const fire = () => {
      if (!this.pendingBump) return;
      this.pendingBump = false;
      clearTimeout(timer);
      this.version.value++;
    };
    // Frames stop in a hidden tab; the timer still lets the views catch up.
    const timer = setTimeout(fire, 200);
    requestAnimationFrame(fire);
  }

  /** @param {string} id */
  indexOf(id) {
    const m = this.byId.get(id);
    if (!m) return -1;
    return this.search(keyOf(m));
  }

  /**
   * Index of the key if present, else -(insertion point) - 1.
   * @param {[number, string]} key
   */
  search(key) {
    let lo = 0;
    let hi = this.items.length - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      const c = cmpKey(keyOf(this.items[mid]), key);
      if (c === 0) return mid;
      if (c < 0) lo = mid + 1;
      else hi = mid - 1;
    }
    return -lo - 1;
  }

  /**
   * Adds or replaces a message.
   * @param {Message} m
   */
  put(m) {
    if (!visible(m)) {
      this.remove(m.id);
      return;
    }
    const old = this.byId.get(m.id);
    if (old) {
      const i = this.search(keyOf(old));
      this.items[i] = m;
    } else {
      const key = keyOf(m);
      const last = this.items[this.items.length - 1];
      if (!last || cmpKey(keyOf(last), key) < 0) this.items.push(m);
      else {
        const i = this.search(key);
        this.items.splice(i < 0 ? -i - 1 : i, 0, m);
      }
    }
    this.byId.set(m.id, m);
    messageChannel.set(m.id, this.channelId);
    if (m.author) learnAuthor(m.author);
    this.trim();
    this.bump();
  }

  /** @param {string} id @param {(m: Message) => Message} fn */
  update(id, fn) {
    const m = this.byId.get(id);
    if (m) this.put(fn(m));
  }

  /** @param {string} id */
  remove(id) {
    const m = this.byId.get(id);
    if (!m) return;
    const i = this.search(keyOf(m));
    if (i >= 0) this.items.splice(i, 1);
    this.byId.delete(id);
    messageChannel.delete(id);
    this.bump();
  }

  trim() {
    if (!this.live || this.items.length <= TRIM_AT) return;
    const drop = this.items.splice(0, this.items.length - KEEP_LIVE);
    for (const m of drop) {
      this.byId.delete(m.id);
      messageChannel.delete(m.id);
    }
    this.hasOlder = true;
  }

  clear() {
    for (const m of this.items) messageChannel.delete(m.id);
    this.items = [];
    this.byId.clear();
    this.hasOlder = true;
    this.loaded = false;
    this.bump();
  }
}

/**
 * Display names change without an event; the author records that messages
 * carry are read from the users table when sent, so they keep the member
 * list current.
 * @param {User} a
 */
function learnAuthor(a) {
  const known = members.value.get(a.id);
  if (!known || isWebhookAuthor(a) || known.username !== a.username) return;
  if (known.display_name === a.display_name && known.avatar_url === a.avatar_url) return;
  const next = new Map(members.value);
  next.set(a.id, { ...known, display_name: a.display_name, avatar_url: a.avatar_url });
  members.value = next;
}

/**
 * A message posted through a webhook carries, live, an author of its own:
 * the creator's id with the hook's name and "[webhook]" as display name.
 * @param {User | undefined} a
 */
export function isWebhookAuthor(a) {
  return !!a && a.display_name === "[webhook]";
}

/** @type {Map<string, Log>} */
const logs = new Map();
/** message id → channel id, for events that name only the message */
const messageChannel = new Map();

/** @param {string} channelId */
export function getLog(channelId) {
  let log = logs.get(channelId);
  if (!log) {
    log = new Log(channelId);
    logs.set(channelId, log);
  }
  return log;
}

/** @param {string} messageId */
function logOfMessage(messageId) {
  const ch = messageChannel.get(messageId);
  return ch ? logs.get(ch) : undefined;
}

/**
 * Whether the signed-in member sees a message: hidden ones only when they
 * outrank whoever hid it.
 * @param {Message} m
 */
export function visible(m) {
  return !m.is_hidden || myPosition.value < m.hidden_by_position;
}

/**
 * @param {string} channelId
 * @param {string} [before]
 * @param {number} [limit]
 * @returns {Promise<Message[]>}
 */
function fetchPage(channelId, before, limit = PAGE) {
  const q = new URLSearchParams({ limit: String(limit) });
  if (before) q.set("before", before);
  return api("GET", `/api/channels/${encodeURIComponent(channelId)}/messages?${q}`);
}

/**
 * Loads the newest page of a channel the first time it is opened.
 * @param {Log} log
 */
export async function loadLatest(log) {
  if (log.loaded || log.loading) return;
  log.loading = true;
  log.error.value = "";
  try {
    const page = await fetchPage(log.channelId);
    for (const m of page) log.put(m);
    log.hasOlder = page.length >= PAGE;
    log.loaded = true;
    for (const m of log.early) log.put(m);
    log.early = [];
    log.bump();
  } catch (e) {
    log.error.value = errorText(e);
    log.early = [];
  } finally {
    log.loading = false;
  }
}

/**
 * Loads the page before the oldest loaded message. The cursor is the oldest
 * message itself, so pages join without gap or overlap.
 * @param {Log} log
 */
export function loadOlder(log) {
  if (!log.hasOlder || !log.loaded) return Promise.resolve();
  if (log.loadingOlder) return log.loadingOlder;
  const oldest = log.items[0];
  log.loadingOlder = (async () => {
    try {
      const page = await fetchPage(log.channelId, oldest?.id);
      for (const m of page) log.put(m);
      if (page.length < PAGE) log.hasOlder = false;
      log.bump();
    } catch (e) {
      log.error.value = errorText(e);
    } finally {
      log.loadingOlder = null;
    }
  })();
  return log.loadingOlder;
}

/**
 * After a reconnect: fetches pages from the newest back until they meet what
 * is already loaded, and drops loaded messages that the fetched span no
 * longer holds (deleted or hidden meanwhile).
 * @param {Log} log
 */
export async function catchUp(log) {
  if (!log.loaded) {
    await loadLatest(log);
    return;
  }
  const newest = log.items[log.items.length - 1];
  /** @type {Message[]} */
  const fetched = [];
  let before = "";
  let met = !newest;
  for (let pages = 0; pages < 20 && !met; pages++) {
    const page = await fetchPage(log.channelId, before, 100);
    fetched.push(...page);
    if (page.length < 100) {
      met = true;
      break;
    }
    const last = page[page.length - 1];
    if (cmpKey(keyOf(last), keyOf(newest)) <= 0) met = true;
    before = last.id;
  }
  batch(() => {
    if (!met) {
      // Too much happened meanwhile: start over from the newest messages.
      log.clear();
      log.loaded = true;
    }
    if (fetched.length) {
      const span = keyOf(fetched[fetched.length - 1]);
      const seen = new Set(fetched.map((m) => m.id));
      for (const m of [...log.items]) if (cmpKey(keyOf(m), span) >= 0 && !seen.has(m.id)) log.remove(m.id);
    }
    for (const m of fetched) log.put(m);
    log.bump();
  });
}

// ---------------------------------------------------------------- actions

/** @param {unknown} e */

/**
 * @param {string} channelId
 * @param {{content: string, reply_to_id?: string, attachments?: Attachment[]}} body
 * @returns {Promise<Message>}
 */
export async function postMessage(channelId, body) {
  /** @type {Record<string, unknown>} */
  const req = { content: body.content };
  if (body.reply_to_id) req.reply_to_id = body.reply_to_id;
  if (body.attachments?.length) req.attachments = body.attachments;
  const m = await api("POST", `/api/channels/${encodeURIComponent(channelId)}/messages`, req);
  if (m && m.id) {
    const log = logs.get(channelId);
    if (log?.loaded && !log.byId.has(m.id)) log.put(m);
  }
  return m;
}

/** @param {string} id @param {string} content */
export async function editMessage(id, content) {
  await api("PATCH", `/api/messages/${encodeURIComponent(id)}`, { content });
  applyEdit(id, content);
}

/** @param {string} id */
export async function deleteMessage(id) {
  await api("DELETE", `/api/messages/${encodeURIComponent(id)}`);
  applyDelete(id);
}

/** @param {string} id @param {string} emoji */
export async function toggleReaction(id, emoji) {
  await api("PUT", `/api/messages/${encodeURIComponent(id)}/reactions`, { emoji });
}

/** @param {string} id @param {boolean} pinned */
export async function setPinned(id, pinned) {
  await api("PUT", `/api/messages/${encodeURIComponent(id)}/pin`, { pinned });
}

/** @param {string} id @param {boolean} hidden */
export async function setHidden(id, hidden) {
  await api("PUT", `/api/messages/${encodeURIComponent(id)}/hide`, { hidden });
}

/** @param {string} channelId @returns {Promise<Message[]>} */
export function listPins(channelId) {
  return api("GET", `/api/channels/${encodeURIComponent(channelId)}/pins`);
}

let lastTyping = 0;
/** Tells the others that the signed-in member is typing, at most every 3 s. */
export function announceTyping() {
  const ch = currentChannelId.value;
  const now = Date.now();
  if (!ch || !me.value || now - lastTyping < 3000) return;
  lastTyping = now;
  send("typing.start", { channel_id: ch, user_id: me.value.id, username: me.value.username });
}
export function typingStopped() {
  lastTyping = 0;
}

// ---------------------------------------------------------------- events

/** @param {string} id @param {string} content */
function applyEdit(id, content) {
  logOfMessage(id)?.update(id, (m) => ({ ...m, content, updated_at: new Date().toISOString() }));
}

/** @param {string} id */
function applyDelete(id) {
  const log = logOfMessage(id);
  if (!log) return;
  log.remove(id);
  // Replies lose their quote, as the server's history shows them.
  for (const m of log.items) {
    if (m.reply_to_id === id) log.update(m.id, ({ reply_to_id: _a, reply_to: _b, ...rest }) => /** @type {Message} */ (rest));
  }
}

/**
 * @param {string} messageId
 * @param {string} userId
 * @param {string} emoji
 * @param {boolean} add
 */
function applyReaction(messageId, userId, emoji, add) {
  logOfMessage(messageId)?.update(messageId, (m) => {
    const list = [...(m.reactions ?? [])];
    const i = list.findIndex((r) => r.emoji === emoji);
    if (add) {
      if (i < 0) list.push({ message_id: messageId, emoji, count: 1, user_ids: [userId] });
      else if (!list[i].user_ids.includes(userId)) {
        list[i] = { ...list[i], count: list[i].count + 1, user_ids: [...list[i].user_ids, userId] };
      }
    } else if (i >= 0 && list[i].user_ids.includes(userId)) {
      const ids = list[i].user_ids.filter((u) => u !== userId);
      if (ids.length) list[i] = { ...list[i], count: ids.length, user_ids: ids };
      else list.splice(i, 1);
    }
    return { ...m, reactions: list };
  });
}

/** @template T @param {T[]} list @param {T & {id: string}} item */
function upsert(list, item) {
  const i = list.findIndex((x) => /** @type {any} */ (x).id === item.id);
  if (i < 0) return [...list, item];
  const out = [...list];
  out[i] = item;
  return out;
}

/** @param {string} channelId @param {string} userId */
function stopTyping(channelId, userId) {
  const chMap = typing.value.get(channelId);
  if (!chMap?.has(userId)) return;
  const next = new Map(typing.value);
  const inner = new Map(chMap);
  inner.delete(userId);
  next.set(channelId, inner);
  typing.value = next;
}

// The list of who is online is the first event of every connection, which
// may arrive before the chat views start: it is followed from the start.
on("presence.update", (/** @type {{online?: string[], user_id?: string, status?: string}} */ p) => {
  if (Array.isArray(p?.online)) {
    online.value = new Set(p.online);
    return;
  }
  if (!p?.user_id) return;
  const next = new Set(online.value);
  if (p.status === "online") next.add(p.user_id);
  else next.delete(p.user_id);
  online.value = next;
});

/** @type {Array<() => void>} */
let subscriptions = [];
/** @type {ReturnType<typeof setInterval> | null} */
let typingTimer = null;
/** @type {ReturnType<typeof setInterval> | null} */
let rolesTimer = null;
// Roles change without an event (in the console, by another moderator): one's
// own are read again now and then, and when the page comes back into view.
const ROLES_EVERY = 60000;
const onVisible = () => {
  if (document.visibilityState === "visible") refreshRoles();
};

const handlers = {
  /** @param {Message} m */
  "message.new"(m) {
    if (!m?.id) return;
    const log = logs.get(m.channel_id);
    if (log?.loaded) log.put(m);
    else if (log?.loading) log.early.push(m);
    stopTyping(m.channel_id, m.user_id);
    if (m.channel_id !== currentChannelId.value && m.user_id !== me.value?.id) {
      const next = new Set(unread.value);
      next.add(m.channel_id);
      unread.value = next;
    }
  },
  /** @param {{id: string, content: string}} p */
  "message.edit"(p) {
    applyEdit(p.id, p.content);
  },
  /** @param {{id: string}} p */
  "message.delete"(p) {
    applyDelete(p.id);
  },
  /** @param {{id: string, is_pinned: boolean, pinned_by: string}} p */
  "message.pin"(p) {
    logOfMessage(p.id)?.update(p.id, (m) => ({ ...m, is_pinned: p.is_pinned, pinned_by: p.pinned_by }));
  },
  /** @param {{id: string, is_pinned: boolean}} p */
  "message.unpin"(p) {
    logOfMessage(p.id)?.update(p.id, ({ pinned_by: _p, ...m }) => ({ ...m, is_pinned: false }));
  },
  /** @param {{id: string, channel_id: string, is_hidden: boolean, hidden_by_position: number}} p */
  "message.hide"(p) {
    const log = logOfMessage(p.id);
    if (log) {
      log.update(p.id, (m) => ({ ...m, is_hidden: p.is_hidden, hidden_by_position: p.is_hidden ? p.hidden_by_position : 0 }));
    } else if (!p.is_hidden) {
      // A message shown again that this reader never had: fetch what is recent.
      const open = logs.get(p.channel_id);
      if (open?.loaded) catchUp(open).catch(() => {});
    }
  },
  /** @param {{user_id: string, hidden_by_position: number}} p */
  "messages.hide"(p) {
    for (const log of logs.values()) {
      for (const m of [...log.items]) {
        if (m.user_id === p.user_id) log.put({ ...m, is_hidden: true, hidden_by_position: p.hidden_by_position });
      }
    }
  },
  /** @param {{user_id: string}} p */
  "messages.bulk_delete"(p) {
    for (const log of logs.values()) for (const m of [...log.items]) if (m.user_id === p.user_id) applyDelete(m.id);
  },
  /** @param {{message_id: string, user_id: string, emoji: string}} p */
  "reaction.add"(p) {
    applyReaction(p.message_id, p.user_id, p.emoji, true);
  },
  /** @param {{message_id: string, user_id: string, emoji: string}} p */
  "reaction.remove"(p) {
    applyReaction(p.message_id, p.user_id, p.emoji, false);
  },
  /** @param {Channel} c */
  "channel.create"(c) {
    channels.value = upsert(channels.value, c);
  },
  /** @param {Channel} c */
  "channel.update"(c) {
    channels.value = upsert(channels.value, c);
  },
  /** @param {{id: string}} p */
  "channel.delete"(p) {
    channels.value = channels.value.filter((c) => c.id !== p.id);
    logs.get(p.id)?.clear();
    logs.delete(p.id);
    if (currentChannelId.value === p.id) currentChannelId.value = firstTextChannel();
  },
  /** @param {Category} c */
  "category.create"(c) {
    categories.value = upsert(categories.value, c);
  },
  /** @param {Category} c */
  "category.update"(c) {
    categories.value = upsert(categories.value, c);
  },
  /** @param {{id: string}} p */
  "category.delete"(p) {
    batch(() => {
      categories.value = categories.value.filter((c) => c.id !== p.id);
      channels.value = channels.value.map((c) => (c.category_id === p.id ? { ...c, category_id: null } : c));
    });
  },
  /** @param {{channel_id: string, user_id: string, username: string}} p */
  "typing.start"(p) {
    if (!p?.channel_id || p.user_id === me.value?.id) return;
    const next = new Map(typing.value);
    const inner = new Map(next.get(p.channel_id) ?? []);
    inner.set(p.user_id, { name: displayName(p.user_id, /** @type {User} */ ({ username: p.username })), until: Date.now() + 6000 });
    next.set(p.channel_id, inner);
    typing.value = next;
  },
  /** @param {User} u */
  "member.join"(u) {
    const next = new Map(members.value);
    next.set(u.id, u);
    members.value = next;
    if (!memberRoles.value.has(u.id)) {
      const r = new Map(memberRoles.value);
      r.set(u.id, ["everyone"]);
      memberRoles.value = r;
    }
  },
  /** @param {User} u */
  "member.update"(u) {
    const next = new Map(members.value);
    next.set(u.id, { ...next.get(u.id), ...u });
    members.value = next;
    if (u.id === me.value?.id) me.value = { ...me.value, ...u };
  },
  /** @param {{id: string}} p */
  "member.leave"(p) {
    const next = new Map(members.value);
    next.delete(p.id);
    members.value = next;
  },
  /** @param {Emoji} e */
  "emoji.create"(e) {
    emojis.value = upsert(emojis.value, e);
  },
  /** @param {{id: string}} p */
  "emoji.delete"(p) {
    emojis.value = emojis.value.filter((e) => e.id !== p.id);
  },
  /** @param {{name?: string, description?: string, icon_url?: string}} p */
  "server.update"(p) {
    serverInfo.value = { ...(serverInfo.value ?? {}), ...p };
  },
  /** @param {{channel_id: string, users: string[] | null}} p */
  "voice.state"(p) {
    const next = { ...voiceState.value };
    const users = p.users ?? [];
    // A member is in one voice channel at a time, and the channel they left
    // is not announced: whoever is listed here has left every other one.
    for (const [id, list] of Object.entries(next)) {
      if (id === p.channel_id) continue;
      const kept = list.filter((u) => !users.includes(u));
      if (kept.length) next[id] = kept;
      else delete next[id];
    }
    if (users.length) next[p.channel_id] = users;
    else delete next[p.channel_id];
    voiceState.value = next;
  },
};

function firstTextChannel() {
  return channelsInNavOrder.value.find((c) => c.type !== "voice")?.id ?? null;
}

/** Loads everything the chat shows that is not history, and one's own roles. */
async function loadDirectory() {
  const mine = me.value?.id;
  const [chs, cats, users, roleList, emojiList, voice, myRoles] = await Promise.all([
    api("GET", "/api/channels"),
    api("GET", "/api/categories"),
    api("GET", "/api/users"),
    api("GET", "/api/roles"),
    api("GET", "/api/emojis"),
    api("GET", "/api/voice/state").catch(() => null),
    mine ? api("GET", `/api/users/${encodeURIComponent(mine)}/roles`) : Promise.resolve([]),
  ]);
  batch(() => {
    channels.value = chs ?? [];
    categories.value = cats ?? [];
    members.value = new Map((users ?? []).map((/** @type {User} */ u) => [u.id, u]));
    roles.value = roleList ?? [];
    emojis.value = emojiList ?? [];
    voiceState.value = voice?.channels ?? {};
    if (mine) {
      const next = new Map(memberRoles.value);
      next.set(mine, (myRoles ?? []).map((/** @type {Role} */ r) => r.id));
      memberRoles.value = next;
    }
  });
}

// Other members' roles are only shown in the member list and used to offer
// moderation controls, so they are read in the background, online members
// first, one at a time and paced: the server limits requests per address,
// and what a person does must not wait behind these.
const MAX_ROLE_LOOKUPS = 200;
const ROLE_LOOKUP_GAP = 300;
let roleLookup = 0;

async function loadOtherRoles() {
  const run = ++roleLookup;
  const mine = me.value?.id;
  const on = online.value;
  const ids = [...members.value.keys()]
    .filter((id) => id !== mine)
    .sort((a, b) => Number(on.has(b)) - Number(on.has(a)))
    .slice(0, MAX_ROLE_LOOKUPS);
  for (const id of ids) {
    if (run !== roleLookup) return;
    try {
      const list = await api("GET", `/api/users/${encodeURIComponent(id)}/roles`);
      if (run !== roleLookup) return;
      const next = new Map(memberRoles.value);
      next.set(id, (list ?? []).map((/** @type {Role} */ r) => r.id));
      memberRoles.value = next;
    } catch {
      // The member list shows no role for this one; nothing else depends on it.
    }
    await new Promise((r) => setTimeout(r, ROLE_LOOKUP_GAP));
  }
}

/** Re-reads roles (they change without events), e.g. after a refusal. */
export async function refreshRoles() {
  try {
    const mine = me.value?.id;
    const [list, myRoles] = await Promise.all([
      api("GET", "/api/roles"),
      mine ? api("GET", `/api/users/${encodeURIComponent(mine)}/roles`) : Promise.resolve([]),
    ]);
    batch(() => {
      roles.value = list ?? [];
      if (mine) {
        const next = new Map(memberRoles.value);
        next.set(mine, (myRoles ?? []).map((/** @type {Role} */ r) => r.id));
        memberRoles.value = next;
      }
    });
  } catch {
    // Keep what is known.
  }
}

/** Starts the chat for the signed-in member: subscriptions, then the first load. */
export async function startChat() {
  if (subscriptions.length) return;
  for (const [type, fn] of Object.entries(handlers)) subscriptions.push(on(type, (p) => fn(/** @type {any} */ (p))));
  subscriptions.push(
    onReconnect(() => {
      resync().catch(() => {});
    }),
  );
  rolesTimer = setInterval(() => {
    if (document.visibilityState === "visible") refreshRoles();
  }, ROLES_EVERY);
  document.addEventListener("visibilitychange", onVisible);
  typingTimer = setInterval(() => {
    const now = Date.now();
    let changed = false;
    const next = new Map();
    for (const [ch, inner] of typing.value) {
      const kept = new Map([...inner].filter(([, v]) => v.until > now));
      if (kept.size !== inner.size) changed = true;
      if (kept.size) next.set(ch, kept);
    }
    if (changed) typing.value = next;
  }, 1000);
  const run = subscriptions;
  for (let attempt = 0; run === subscriptions; attempt++) {
    try {
      await loadDirectory();
      loadError.value = "";
      if (!currentChannelId.value || !channels.value.some((c) => c.id === currentChannelId.value)) {
        currentChannelId.value = firstTextChannel();
      }
      ready.value = true;
      loadOtherRoles();
      return;
    } catch (e) {
      loadError.value = errorText(e);
      // Try again, less and less often, until it works or the person leaves.
      await new Promise((r) => setTimeout(r, Math.min(15000, 1000 * 2 ** attempt)));
    }
  }
}

/** What a reconnect missed: the directory again, and the open channels' news. */
async function resync() {
  await loadDirectory();
  loadError.value = "";
  ready.value = true;
  for (const [id, log] of logs) {
    if (id === currentChannelId.value) await catchUp(log);
    else {
      // Closed channels load afresh when opened.
      log.clear();
      logs.delete(id);
    }
  }
}

/** Drops everything (sign-out). */
export function stopChat() {
  for (const off of subscriptions) off();
  subscriptions = [];
  roleLookup++;
  if (typingTimer) clearInterval(typingTimer);
  typingTimer = null;
  if (rolesTimer) clearInterval(rolesTimer);
  rolesTimer = null;
  document.removeEventListener("visibilitychange", onVisible);
  for (const log of logs.values()) log.clear();
  logs.clear();
  messageChannel.clear();
  batch(() => {
    channels.value = [];
    categories.value = [];
    members.value = new Map();
    roles.value = [];
    memberRoles.value = new Map();
    emojis.value = [];
    voiceState.value = {};
    typing.value = new Map();
    unread.value = new Set();
    currentChannelId.value = null;
    ready.value = false;
    loadError.value = "";
  });
}

/**
 * Opens a channel.
 * @param {string | null} id
 */
export function openChannel(id) {
  if (!id) return;
  currentChannelId.value = id;
  if (unread.value.has(id)) {
    const next = new Set(unread.value);
    next.delete(id);
    unread.value = next;
  }
}

/**
 * Reorders a list by moving one item by delta places and answers the new
 * order of ids, or null when it cannot move.
 * @param {Array<{id: string}>} list
 * @param {string} id
 * @param {number} delta
 */
export function moved(list, id, delta) {
  const i = list.findIndex((x) => x.id === id);
  const j = i + delta;
  if (i < 0 || j < 0 || j >= list.length) return null;
  const ids = list.map((x) => x.id);
  [ids[i], ids[j]] = [ids[j], ids[i]];
  return ids;
}

export { Perm };

export { errorText };
