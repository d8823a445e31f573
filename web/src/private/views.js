// The private side of the client: the "Direct messages" navigation (friends,
// conversations, groups), the friends page, a direct conversation and a group,
// each message sealed and opened in this browser.
import { useEffect, useRef, useState } from "preact/hooks";
import { createPortal } from "preact/compat";
import { signal } from "@preact/signals";
import { html } from "../html.js";
import * as s from "./state.js";
import { TEXT_LIMIT } from "./crypto.js";
import { MemberCallActions } from "../calls/views.js";

/** @typedef {import("./store.js").StoredMessage} StoredMessage */

/**
 * The one element the shell places in its sidebar: the navigation here, the
 * open private view over the shell's main area.
 */
export function PrivateSpace() {
  const ref = useRef(/** @type {HTMLElement | null} */ (null));
  const [host, setHost] = useState(/** @type {Element | null} */ (null));
  useEffect(() => {
    void s.startPrivate();
    setHost(ref.current?.closest(".shell") ?? document.body);
    // A channel chosen anywhere closes the private view.
    /** @param {MouseEvent} e */
    const onClick = (e) => {
      const t = /** @type {Element | null} */ (e.target instanceof Element ? e.target : null);
      if (s.view.value && t && t.closest('a[href^="/app/channels/"]')) void s.show(null);
    };
    const onPop = () => {
      if (s.view.value) void s.show(null);
    };
    document.addEventListener("click", onClick, true);
    window.addEventListener("popstate", onPop);
    return () => {
      document.removeEventListener("click", onClick, true);
      window.removeEventListener("popstate", onPop);
      s.stopPrivate();
    };
  }, []);
  const v = s.view.value;
  return html`<div class="private-space" ref=${ref}>
    <${PrivateNav} />
    ${host && v && createPortal(html`<${PrivateMain} view=${v} />`, host)}
    ${host && s.invite.value && createPortal(html`<${InviteDialog} />`, host)}
  </div>`;
}

function PrivateNav() {
  const v = s.view.value;
  const [creating, setCreating] = useState(false);
  const requests = s.incoming.value.length;
  const current = (/** @type {string} */ kind, /** @type {string} */ id) =>
    v && v.kind === kind && (kind === "friends" || /** @type {any} */ (v).id === id) ? "page" : undefined;
  return html`<nav class="private-nav" aria-label="Direct messages">
    <h2 class="private-nav-head">Direct messages</h2>
    <button type="button" class="private-nav-item" aria-current=${current("friends", "")} onClick=${() => s.show({ kind: "friends" })}>
      Friends${requests > 0 && html` <span class="private-badge" aria-label=${`${requests} friend request${requests === 1 ? "" : "s"}`}>${requests}</span>`}
    </button>
    ${s.loadError.value && html`<p class="private-error" role="alert">${s.loadError.value}</p>`}
    <ul class="private-list">
      ${s.conversations.value.map(
        (c) => html`<li key=${c.id}>
          <button type="button" class="private-nav-item" aria-current=${current("dm", c.id)} onClick=${() => s.show({ kind: "dm", id: c.id })}>
            <span class=${s.online.value.has(c.peerId) ? "presence presence-on" : "presence"} aria-hidden="true"></span>
            ${s.nameOf(c.peerId)}
            ${s.unread.value.has("dm:" + c.id) && html`<span class="private-dot" aria-label="unread messages"></span>`}
          </button>
        </li>`,
      )}
      ${s.groups.value.map(
        (g) => html`<li key=${g.id}>
          <button type="button" class="private-nav-item" aria-current=${current("group", g.id)} onClick=${() => s.show({ kind: "group", id: g.id })}>
            <span class="private-group-mark" aria-hidden="true">👥</span>
            ${g.name}
            ${s.unread.value.has("group:" + g.id) && html`<span class="private-dot" aria-label="unread messages"></span>`}
          </button>
        </li>`,
      )}
    </ul>
    ${creating
      ? html`<${CreateGroupForm} onDone=${() => setCreating(false)} />`
      : html`<button type="button" class="private-new-group" onClick=${() => setCreating(true)}>New group</button>`}
  </nav>`;
}

/** @param {{onDone: () => void}} props */
function CreateGroupForm({ onDone }) {
  const [name, setName] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const input = useRef(/** @type {HTMLInputElement | null} */ (null));
  useEffect(() => input.current?.focus(), []);
  /** @param {Event} e */
  const submit = async (e) => {
    e.preventDefault();
    const bytes = new TextEncoder().encode(name).length;
    if (bytes < 1 || bytes > 64) {
      setError("A group name has 1 to 64 bytes.");
      return;
    }
    setBusy(true);
    try {
      await s.createGroup(name);
      onDone();
    } catch (err) {
      setError(s.errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return html`<form class="private-create" onSubmit=${submit}>
    <label for="group-name">Group name</label>
    <input id="group-name" ref=${input} value=${name} maxlength="64" onInput=${(/** @type {any} */ e) => setName(e.currentTarget.value)} />
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
    <div class="private-row">
      <button type="submit" class="btn btn-primary" disabled=${busy}>Create group</button>
      <button type="button" class="btn btn-secondary" onClick=${onDone}>Cancel</button>
    </div>
  </form>`;
}

/** @param {{view: import("./state.js").View}} props */
function PrivateMain({ view }) {
  return html`<main class="private-main" aria-label=${mainLabel(view)}>
    <div class="private-back">
      <button type="button" class="btn btn-secondary" onClick=${() => s.show(null)}>Back to channels</button>
    </div>
    ${view.kind === "friends"
      ? html`<${FriendsView} />`
      : view.kind === "dm"
        ? html`<${DirectView} key=${view.id} id=${view.id} />`
        : html`<${GroupView} key=${view.id} id=${view.id} />`}
  </main>`;
}

/** @param {import("./state.js").View} v */
function mainLabel(v) {
  if (v.kind === "friends") return "Friends";
  if (v.kind === "dm") {
    const c = s.conversations.value.find((x) => x.id === v.id);
    return c ? "@" + s.usernameOf(c.peerId) : "Direct message";
  }
  return s.groups.value.find((g) => g.id === v.id)?.name ?? "Group";
}

// Friends

function FriendsView() {
  const [query, setQuery] = useState("");
  const [members, setMembers] = useState(/** @type {import("./state.js").User[] | null} */ (null));
  const [error, setError] = useState("");
  useEffect(() => {
    s.listMembers().then(setMembers, (e) => setError(s.errorText(e)));
  }, []);
  const q = query.trim().toLowerCase();
  const found =
    q && members
      ? members.filter((u) => u.id !== s.myId() && (u.username.toLowerCase().includes(q) || (u.display_name || "").toLowerCase().includes(q))).slice(0, 25)
      : [];
  return html`<section class="private-page" aria-labelledby="friends-title">
    <h2 id="friends-title">Friends</h2>
    <div class="private-search">
      <label for="member-search">Search members</label>
      <input id="member-search" type="text" value=${query} autocomplete="off" onInput=${(/** @type {any} */ e) => setQuery(e.currentTarget.value)} />
    </div>
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
    ${q &&
    html`<ul class="people" aria-label="Search results">
      ${found.length ? found.map((u) => html`<${PersonRow} key=${u.id} userId=${u.id} />`) : html`<li class="people-empty">No member matches “${query.trim()}”.</li>`}
    </ul>`}
    <${PeopleList} title="Friend requests" ids=${s.incoming.value.map((r) => r.from_user_id)} empty="No friend requests." />
    <${PeopleList} title="Sent requests" ids=${s.sent.value.map((r) => r.to_user_id)} empty="No requests waiting for an answer." />
    <${PeopleList} title="Your friends" ids=${s.friends.value.map((f) => f.id)} empty="No friends yet. Search for a member to add one." />
    <${PeopleList} title="Blocked" ids=${s.blocks.value.map((b) => b.id)} empty="Nobody is blocked." />
  </section>`;
}

/** @param {{title: string, ids: string[], empty: string}} props */
function PeopleList({ title, ids, empty }) {
  const id = "people-" + title.toLowerCase().replace(/\W+/g, "-");
  return html`<section class="people-section" aria-labelledby=${id}>
    <h3 id=${id}>${title} <span class="people-count">${ids.length}</span></h3>
    ${ids.length ? html`<ul class="people">${ids.map((u) => html`<${PersonRow} key=${u} userId=${u} />`)}</ul>` : html`<p class="people-empty">${empty}</p>`}
  </section>`;
}

/** One member with the actions their relation allows. @param {{userId: string}} props */
function PersonRow({ userId }) {
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const u = s.users.value.get(userId);
  const inReq = s.incoming.value.find((r) => r.from_user_id === userId);
  const outReq = s.sent.value.find((r) => r.to_user_id === userId);
  const isFriend = s.friends.value.some((f) => f.id === userId);
  const isBlocked = s.blocks.value.some((b) => b.id === userId);
  /** @param {() => Promise<unknown>} fn */
  const act = (fn) => async () => {
    setBusy(true);
    setError("");
    try {
      await fn();
    } catch (e) {
      setError(s.errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const name = u ? u.display_name || u.username : "Unknown member";
  return html`<li class="person" data-user=${u?.username ?? ""}>
    <span class="person-name">
      <strong>${name}</strong>
      ${u && html`<span class="person-handle">@${u.username}</span>`}
    </span>
    <span class="person-actions">
      ${isBlocked
        ? html`<button type="button" class="btn btn-secondary" disabled=${busy} onClick=${act(() => s.unblock(userId))}>Unblock</button>`
        : html`
            ${inReq &&
            html`<button type="button" class="btn btn-primary" disabled=${busy} onClick=${act(() => s.acceptRequest(inReq.id))}>Accept</button>
              <button type="button" class="btn btn-secondary" disabled=${busy} onClick=${act(() => s.declineRequest(inReq.id))}>Decline</button>`}
            ${outReq && html`<button type="button" class="btn btn-secondary" disabled=${busy} onClick=${act(() => s.declineRequest(outReq.id))}>Cancel request</button>`}
            ${!inReq && !outReq && !isFriend && html`<button type="button" class="btn btn-secondary" disabled=${busy} onClick=${act(() => s.addFriend(userId))}>Add friend</button>`}
            ${isFriend && html`<button type="button" class="btn btn-secondary" disabled=${busy} onClick=${act(() => s.removeFriend(userId))}>Remove friend</button>`}
            <button type="button" class="btn btn-secondary" disabled=${busy} onClick=${act(() => s.openDirect(userId))}>Send message</button>
            <button type="button" class="btn btn-danger" disabled=${busy} onClick=${act(() => s.block(userId))}>Block</button>
          `}
    </span>
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
  </li>`;
}

/**
 * "Send message" for a member card: opens the direct conversation.
 * @param {{userId: string, onOpen?: () => void, compact?: boolean}} props
 */
export function SendMessageButton({ userId, onOpen, compact }) {
  const [error, setError] = useState("");
  if (!userId || userId === s.myId()) return null;
  const open = () =>
    s.openDirect(userId).then(
      () => onOpen?.(),
      (e) => setError(s.errorText(e)),
    );
  return html`<span class=${compact ? "send-message send-message-compact" : "send-message"}>
    ${compact
      ? html`<button type="button" class="send-message-icon" aria-label="Send message" title="Send message" onClick=${open}>✉</button>`
      : html`<button type="button" class="btn btn-secondary" onClick=${open}>Send message</button>`}
    ${error && html`<span class="form-error" role="alert">${error}</span>`}
  </span>`;
}

export { openDirect } from "./state.js";

// Conversations

/** @param {{id: string}} props */
function DirectView({ id }) {
  const c = s.conversations.value.find((x) => x.id === id);
  const [confirm, setConfirm] = useState(false);
  const [error, setError] = useState("");
  if (!c) return html`<p class="private-empty">This conversation no longer exists.</p>`;
  const username = s.usernameOf(c.peerId);
  return html`<section class="conversation" aria-labelledby="conv-title">
    <header class="conversation-head">
      <h2 id="conv-title">@${username}</h2>
      <span class="conversation-sub">${s.online.value.has(c.peerId) ? "online" : "offline"} · end-to-end encrypted</span>
      ${s.online.value.has(c.peerId) && html`<${MemberCallActions} userId=${c.peerId} name=${"@" + username} />`}
      <button type="button" class="btn btn-danger" onClick=${() => setConfirm(true)}>Delete conversation</button>
    </header>
    ${confirm &&
    html`<div class="private-confirm" role="alertdialog" aria-label="Delete conversation">
      <p>Delete this conversation with @${username} for both of you? Its waiting messages go too.</p>
      ${error && html`<p class="form-error" role="alert">${error}</p>`}
      <div class="private-row">
        <button type="button" class="btn btn-danger" onClick=${() => s.deleteConversation(id).catch((e) => setError(s.errorText(e)))}>Delete</button>
        <button type="button" class="btn btn-secondary" onClick=${() => setConfirm(false)}>Keep it</button>
      </div>
    </div>`}
    <${KeyWarnings} ids=${[c.peerId]} />
    <${SafetyNumber} userId=${c.peerId} />
    <${History} kind="dm" id=${id} />
    <${Composer} kind="dm" id=${id} label=${"Message @" + username} />
  </section>`;
}

/** @param {{id: string}} props */
function GroupView({ id }) {
  const g = s.groups.value.find((x) => x.id === id);
  const [link, setLink] = useState("");
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  if (!g) return html`<p class="private-empty">You are not in this group any more.</p>`;
  const copy = async () => {
    setError("");
    try {
      const l = await s.inviteLink(id);
      setLink(l);
      try {
        await navigator.clipboard.writeText(l);
        setStatus("Invite link copied.");
      } catch {
        setStatus("Copy the invite link below.");
      }
    } catch (e) {
      setError(s.errorText(e));
    }
  };
  const leave = () => s.leaveGroup(id).catch((e) => setError(s.errorText(e)));
  const memberIds = g.members.map((m) => m.user_id);
  return html`<section class="conversation" aria-labelledby="conv-title">
    <header class="conversation-head">
      <h2 id="conv-title">${g.name}</h2>
      <span class="conversation-sub">${g.members.length} member${g.members.length === 1 ? "" : "s"} · end-to-end encrypted</span>
      <button type="button" class="btn btn-secondary" onClick=${copy}>Copy invite link</button>
      <button type="button" class="btn btn-danger" onClick=${leave}>Leave group</button>
    </header>
    ${status && html`<p class="private-status" role="status">${status}</p>`}
    ${link &&
    html`<p class="private-invite"><label for="invite-link">Invite link</label> <input id="invite-link" readonly value=${link} onFocus=${(/** @type {any} */ e) => e.currentTarget.select()} /></p>`}
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
    <${KeyWarnings} ids=${memberIds} />
    <details class="group-members">
      <summary>Members</summary>
      <ul aria-label="Members">
        ${g.members.map(
          (m) => html`<li key=${m.user_id}>
            <span class=${s.online.value.has(m.user_id) ? "presence presence-on" : "presence"} aria-hidden="true"></span>
            ${s.nameOf(m.user_id)} <span class="person-handle">@${s.usernameOf(m.user_id)}</span>
            ${m.user_id === g.creator_id && html` <span class="badge">creator</span>`}
            ${g.creator_id === s.myId() &&
            m.user_id !== s.myId() &&
            html` <button type="button" class="link-button" onClick=${() => s.leaveGroup(id, m.user_id).catch((e) => setError(s.errorText(e)))}>Remove @${s.usernameOf(m.user_id)}</button>`}
          </li>`,
        )}
      </ul>
    </details>
    <p class="private-note">Group messages are relayed and never stored: what is sent while you are offline does not reach you.</p>
    <${History} kind="group" id=${id} />
    <${Composer} kind="group" id=${id} label=${"Message " + g.name} />
  </section>`;
}

/** The loud warning of a changed key. @param {{ids: string[]}} props */
function KeyWarnings({ ids }) {
  const changed = s.keyChanges.value.filter((c) => ids.includes(c.userId));
  if (!changed.length) return null;
  return html`<div class="key-warning" role="alert">
    ${changed.map(
      (c) => html`<div key=${c.userId} class="key-warning-item">
        <strong>Warning: the key of @${s.usernameOf(c.userId)} has changed.</strong>
        <p>
          The server now gives a different key for this member than the one this browser pinned. Someone may be
          reading along, or they set up a new key. Messages to them are held until you compare the new safety number in
          person and accept it.
        </p>
        <button type="button" class="btn btn-secondary" onClick=${() => s.acceptKey(c.userId)}>Accept new key</button>
      </div>`,
    )}
  </div>`;
}

/** @param {{userId: string}} props */
function SafetyNumber({ userId }) {
  const [num, setNum] = useState("");
  const pinned = s.contacts.value.get(userId)?.publicKey;
  useEffect(() => {
    s.safetyNumberWith(userId).then(setNum, () => setNum(""));
  }, [userId, pinned]);
  return html`<section class="safety" role="region" aria-label="Safety number">
    <span class="safety-label">Safety number</span>
    <span class="safety-number">${num || "not known yet"}</span>
    <span class="private-note">Compare it with @${s.usernameOf(userId)} in person: when the digits match, nobody stands between your keys.</span>
  </section>`;
}

const PAGE = 200;

/** @param {{kind: "dm" | "group", id: string}} props */
function History({ kind, id }) {
  const all = s.history.value;
  // A long history shows its newest part; earlier pages on request.
  const [shown, setShown] = useState(PAGE);
  const list = all.length > shown ? all.slice(all.length - shown) : all;
  const end = useRef(/** @type {HTMLLIElement | null} */ (null));
  useEffect(() => {
    end.current?.scrollIntoView({ block: "end" });
  }, [all.length]);
  const byMid = new Map(all.map((m) => [m.mid, m]));
  return html`<div class="private-history">
    <p class="private-note">Your history is kept in this browser only; another browser does not see it.</p>
    ${all.length > shown &&
    html`<button type="button" class="link-button private-earlier" onClick=${() => setShown(shown + PAGE)}>Show earlier messages</button>`}
    <ol class="private-messages" aria-label="Messages">
      ${list.map((m) => html`<${MessageRow} key=${m.key} m=${m} kind=${kind} id=${id} replyTo=${m.reply ? byMid.get(m.reply) : undefined} />`)}
      <li ref=${end} class="private-end" aria-hidden="true"></li>
    </ol>
  </div>`;
}

// The message being answered, and the one being edited (its key).
const replying = signal(/** @type {StoredMessage | null} */ (null));
const editing = signal(/** @type {string} */ (""));

/** @param {{m: StoredMessage, kind: "dm" | "group", id: string, replyTo?: StoredMessage}} props */
function MessageRow({ m, kind, id, replyTo }) {
  const [error, setError] = useState("");
  const mine = m.from === s.myId();
  const when = new Date(m.at);
  const time = isNaN(when.getTime()) ? "" : when.toLocaleString();
  if (m.failed) {
    return html`<li class="private-msg private-msg-failed">
      <p class="private-msg-head"><strong>${s.nameOf(m.from)}</strong> <time datetime=${m.at}>${time}</time></p>
      <p class="private-msg-failed-text">Could not decrypt this message</p>
      <button type="button" class="link-button" onClick=${() => s.forgetMessage(m.key)}>Remove</button>
    </li>`;
  }
  return html`<li class=${"private-msg" + (mine ? " private-msg-mine" : "")}>
    <p class="private-msg-head"><strong>${s.nameOf(m.from)}</strong> <time datetime=${m.at}>${time}</time>${m.edited && html` <span class="private-edited">(edited)</span>`}</p>
    ${m.reply && html`<p class="private-reply">↪ ${replyTo ? `${s.nameOf(replyTo.from)}: ${(replyTo.text || "").slice(0, 80)}` : "an earlier message"}</p>`}
    ${editing.value === m.key ? html`<${EditForm} m=${m} kind=${kind} id=${id} />` : m.text && html`<p class="private-msg-text">${m.text}</p>`}
    ${(m.attachments ?? []).map((a, i) => html`<${Attachment} key=${i} a=${a} />`)}
    <span class="private-msg-actions">
      <button type="button" class="link-button" onClick=${() => (replying.value = m)}>Reply</button>
      ${mine && html`<button type="button" class="link-button" onClick=${() => (editing.value = m.key)}>Edit</button>`}
      ${mine
        ? html`<button type="button" class="link-button" onClick=${() => s.deleteOwnMessage(kind, id, m.mid).catch((e) => setError(s.errorText(e)))}>Delete message</button>`
        : html`<button type="button" class="link-button" onClick=${() => s.forgetMessage(m.key)}>Remove here</button>`}
    </span>
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
  </li>`;
}

/** @param {{m: StoredMessage, kind: "dm" | "group", id: string}} props */
function EditForm({ m, kind, id }) {
  const [text, setText] = useState(m.text || "");
  const [error, setError] = useState("");
  /** @param {Event} e */
  const submit = async (e) => {
    e.preventDefault();
    try {
      await s.editMessage(kind, id, m.mid, text);
      editing.value = "";
    } catch (err) {
      setError(s.errorText(err));
    }
  };
  return html`<form class="private-edit" onSubmit=${submit}>
    <label class="visually-hidden" for=${"edit-" + m.key}>Edit message</label>
    <textarea id=${"edit-" + m.key} value=${text} onInput=${(/** @type {any} */ e) => setText(e.currentTarget.value)}></textarea>
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
    <div class="private-row">
      <button type="submit" class="btn btn-primary">Save</button>
      <button type="button" class="btn btn-secondary" onClick=${() => (editing.value = "")}>Cancel</button>
    </div>
  </form>`;
}

/** @param {{a: any}} props */
function Attachment({ a }) {
  const [url, setUrl] = useState("");
  const [error, setError] = useState("");
  const image = /^image\/(png|jpeg|gif|webp)$/.test(a.type);
  useEffect(() => {
    let made = "";
    if (image) {
      s.openAttachment(a).then(
        (b) => setUrl((made = URL.createObjectURL(b))),
        () => setError("Could not decrypt this attachment"),
      );
    }
    return () => made && URL.revokeObjectURL(made);
  }, [a.url]);
  const download = async () => {
    try {
      const b = await s.openAttachment(a);
      const href = URL.createObjectURL(b);
      const link = document.createElement("a");
      link.href = href;
      link.download = a.name;
      link.click();
      setTimeout(() => URL.revokeObjectURL(href), 10000);
    } catch {
      setError("Could not decrypt this attachment");
    }
  };
  return html`<div class="private-attachment">
    ${url && html`<img src=${url} alt=${a.name} />`}
    <button type="button" class="link-button" onClick=${download}>Download ${a.name}</button>
    <span class="person-handle">${formatSize(a.size)}</span>
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
  </div>`;
}

/** @param {number} n */
function formatSize(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

/** @param {{kind: "dm" | "group", id: string, label: string}} props */
function Composer({ kind, id, label }) {
  const [text, setText] = useState("");
  const [files, setFiles] = useState(/** @type {File[]} */ ([]));
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const fileInput = useRef(/** @type {HTMLInputElement | null} */ (null));
  const reply = replying.value;
  const send = async () => {
    if (busy || (!text.trim() && !files.length)) return;
    setBusy(true);
    setError("");
    try {
      await s.sendMessage(kind, id, { text, reply: reply?.mid, files });
      setText("");
      setFiles([]);
      replying.value = null;
      if (fileInput.current) fileInput.current.value = "";
    } catch (e) {
      setError(s.errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const bytes = new TextEncoder().encode(text).length;
  return html`<form
    class="private-composer"
    onSubmit=${(/** @type {Event} */ e) => {
      e.preventDefault();
      void send();
    }}
  >
    ${reply &&
    html`<p class="private-replying">Replying to ${s.nameOf(reply.from)} <button type="button" class="link-button" onClick=${() => (replying.value = null)}>Cancel reply</button></p>`}
    ${files.length > 0 && html`<p class="private-files">${files.map((f) => f.name).join(", ")}</p>`}
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
    <div class="private-composer-row">
      <label class="private-attach">
        <span class="visually-hidden">Attach files</span>
        <span aria-hidden="true">+</span>
        <input ref=${fileInput} type="file" multiple onChange=${(/** @type {any} */ e) => setFiles([...(e.currentTarget.files ?? [])])} />
      </label>
      <textarea
        aria-label=${label}
        placeholder=${label}
        rows="1"
        value=${text}
        onInput=${(/** @type {any} */ e) => setText(e.currentTarget.value)}
        onKeyDown=${(/** @type {KeyboardEvent} */ e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
            e.preventDefault();
            void send();
          }
        }}
      ></textarea>
      <button type="submit" class="btn btn-primary" disabled=${busy}>Send</button>
    </div>
    ${bytes > TEXT_LIMIT * 0.9 && html`<p class="private-note">${bytes} of ${TEXT_LIMIT} bytes</p>`}
  </form>`;
}

function InviteDialog() {
  const inv = s.invite.value;
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  if (!inv) return null;
  const join = async () => {
    setBusy(true);
    try {
      await s.joinInvite();
    } catch (e) {
      setError(s.errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return html`<div class="private-overlay">
    <div class="private-dialog" role="dialog" aria-modal="true" aria-labelledby="invite-title">
      <h2 id="invite-title">${inv.error ? "This invite cannot be used" : `Join ${inv.name}?`}</h2>
      ${inv.error
        ? html`<p role="alert">${inv.error}</p>`
        : html`<p>You were invited to the group ${inv.name} (${inv.member_count} member${inv.member_count === 1 ? "" : "s"}). Its messages are end-to-end encrypted.</p>`}
      ${error && html`<p class="form-error" role="alert">${error}</p>`}
      <div class="private-row">
        ${!inv.error && html`<button type="button" class="btn btn-primary" disabled=${busy} onClick=${join}>Join group</button>`}
        <button type="button" class="btn btn-secondary" onClick=${() => s.finishInvite()}>${inv.error ? "Close" : "Not now"}</button>
      </div>
    </div>
  </div>`;
}
