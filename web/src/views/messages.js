// The open channel's history. Only a window of it is in the page at a time
// (at most WINDOW_MAX messages): the window follows the newest messages while
// the reader sits at the bottom and slides over the loaded history, fetching
// older pages, when they scroll up.
import { Component, createRef } from "preact";
import { useState, useRef, useEffect } from "preact/hooks";
import { html } from "../html.js";
import { me } from "../session.js";
import {
  Perm,
  can,
  outranks,
  getLog,
  loadLatest,
  loadOlder,
  members,
  emojiByName,
  displayName,
  avatarOf,
  editMessage,
  setPinned,
  setHidden,
  toggleReaction,
  errorText,
  refreshRoles,
  isWebhookAuthor,
} from "../chat/state.js";
import { renderMarkdown, plainText } from "../chat/markdown.js";
import { formatSize } from "../chat/upload.js";
import { emojiLabel } from "../chat/emoji.js";
import {
  replyTarget,
  editingId,
  confirmDelete,
  reactingTo,
  viewing,
  showNotice,
  focusComposer,
  timeOfDay,
  fullTime,
  dayKey,
  dayLabel,
  Avatar,
} from "./ui.js";

/** @typedef {import("../chat/state.js").Message} Message */
/** @typedef {import("../chat/state.js").Channel} Channel */
/** @typedef {import("../chat/state.js").Attachment} Attachment */
/** @typedef {import("../chat/state.js").User} User */

const WINDOW_MAX = 150;
const WINDOW_START = 60;
const STEP = 30;
// At most this many messages are added to the page in one go while following
// the newest.
const BURST = 30;
// Distance in pixels from either end of the list at which the window moves.
const EDGE = 800;
// Messages of one author within this many seconds are shown as one group.
const GROUP_SECONDS = 7 * 60;

let firstShown = false;

/**
 * @typedef {{channel: Channel}} ListProps
 * @typedef {{id: string, top: number} | {live: true} | null} Snapshot
 */

/** @extends {Component<ListProps>} */
export class MessageList extends Component {
  /** @param {ListProps} props */
  constructor(props) {
    super(props);
    this.scroller = createRef();
    /** id of the last message in the window; null follows the newest */
    this.endId = /** @type {string | null} */ (null);
    this.count = WINDOW_START;
    this.live = true;
    this.filling = false;
    /** @type {string | null} the newest message on the page at the last render */
    this.lastShown = null;
    this.onScroll = this.onScroll.bind(this);
    this.onMediaLoad = this.onMediaLoad.bind(this);
    this.jumpToLatest = this.jumpToLatest.bind(this);
    this.onAction = this.onAction.bind(this);
    this.onKeyDown = this.onKeyDown.bind(this);
  }

  /**
   * Arrow keys move between messages; Tab then reaches a message's buttons.
   * @param {KeyboardEvent} e
   */
  onKeyDown(e) {
    if ((e.key !== "ArrowUp" && e.key !== "ArrowDown") || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const target = /** @type {HTMLElement} */ (e.target);
    if (target.closest("textarea, input, select, video")) return;
    const el = this.scroller.current;
    if (!el) return;
    const all = /** @type {HTMLElement[]} */ ([...el.querySelectorAll("article[data-id]")]);
    if (!all.length) return;
    const current = target.closest("article");
    let i = current ? all.indexOf(/** @type {HTMLElement} */ (current)) : all.length;
    i += e.key === "ArrowUp" ? -1 : 1;
    if (i < 0 || i >= all.length) return;
    e.preventDefault();
    all[i].focus();
    all[i].scrollIntoView({ block: "nearest" });
  }

  log() {
    return getLog(this.props.channel.id);
  }

  componentDidMount() {
    const log = this.log();
    log.live = true;
    loadLatest(log);
    const el = this.scroller.current;
    // Pictures change the height as they load; a reader at the bottom stays there.
    el?.addEventListener("load", this.onMediaLoad, true);
    el?.addEventListener("loadedmetadata", this.onMediaLoad, true);
    this.restore({ live: true });
  }

  componentWillUnmount() {
    const el = this.scroller.current;
    el?.removeEventListener("load", this.onMediaLoad, true);
    el?.removeEventListener("loadedmetadata", this.onMediaLoad, true);
    this.log().live = true;
  }

  onMediaLoad() {
    if (this.live) this.restore({ live: true });
  }

  /** @returns {[number, number]} */
  range() {
    const log = this.log();
    let end = log.items.length;
    if (this.endId) {
      const i = log.indexOf(this.endId);
      if (i >= 0) end = i + 1;
      else this.endId = null;
    }
    return [Math.max(0, end - this.count), end];
  }

  /** @returns {Snapshot} */
  getSnapshotBeforeUpdate() {
    const el = this.scroller.current;
    if (!el) return null;
    if (this.live) return { live: true };
    const top = el.getBoundingClientRect().top;
    for (const a of el.querySelectorAll("article[data-id]")) {
      const r = a.getBoundingClientRect();
      if (r.bottom > top) return { id: /** @type {HTMLElement} */ (a).dataset.id ?? "", top: r.top - top };
    }
    return null;
  }

  /** @param {any} _p @param {any} _s @param {Snapshot} snap */
  componentDidUpdate(_p, _s, snap) {
    this.restore(snap);
    this.fill();
    if (!firstShown && this.log().loaded) {
      // For measuring: when a person first sees a channel's messages.
      firstShown = true;
      performance.mark("chat-messages-shown");
    }
  }

  /** Keeps the reader's place across a change of the window. @param {Snapshot} snap */
  restore(snap) {
    const el = this.scroller.current;
    if (!el || !snap) return;
    if ("live" in snap) {
      if (this.live) el.scrollTop = el.scrollHeight;
      return;
    }
    const a = el.querySelector(`article[data-id="${CSS.escape(snap.id)}"]`);
    if (!a) return;
    const delta = a.getBoundingClientRect().top - el.getBoundingClientRect().top - snap.top;
    if (Math.abs(delta) >= 1) el.scrollTop += delta;
  }

  /** Loads older messages while they would not even fill the view. */
  fill() {
    const el = this.scroller.current;
    const log = this.log();
    if (!el || !log.loaded || this.filling) return;
    // Following the newest, the view only needs to be full; reading back, a
    // margin above keeps scrolling smooth.
    if (el.scrollHeight - el.clientHeight > (this.live ? 0 : EDGE)) return;
    const [start] = this.range();
    if (start > 0) {
      this.grow();
    } else if (log.hasOlder) {
      this.older();
    }
  }

  grow() {
    const log = this.log();
    const [, end] = this.range();
    this.count += STEP;
    if (this.count > WINDOW_MAX) {
      const newEnd = end - (this.count - WINDOW_MAX);
      this.endId = log.items[newEnd - 1]?.id ?? null;
      this.count = WINDOW_MAX;
      this.live = false;
      log.live = false;
    }
    this.forceUpdate();
  }

  older() {
    const log = this.log();
    const before = log.items.length;
    this.filling = true;
    loadOlder(log).then(() => {
      this.filling = false;
      const added = log.items.length - before;
      if (added > 0) {
        this.count += added;
        if (this.count > WINDOW_MAX) {
          const [, end] = this.range();
          const newEnd = end - (this.count - WINDOW_MAX);
          this.endId = log.items[Math.max(newEnd, 1) - 1]?.id ?? null;
          this.count = WINDOW_MAX;
          this.live = false;
          log.live = false;
        }
      }
      this.forceUpdate();
    });
  }

  onScroll() {
    const el = this.scroller.current;
    if (!el) return;
    const log = this.log();
    const fromBottom = el.scrollHeight - el.scrollTop - el.clientHeight;
    const [start, end] = this.range();
    const wasLive = this.live;
    this.live = this.endId === null && fromBottom < 60;
    log.live = this.live;
    if (!this.live && this.endId === null && end > 0) {
      // Reading back: new messages must not slide the window away.
      this.endId = log.items[end - 1].id;
    }
    if (el.scrollTop < EDGE) {
      if (start > 0) return this.grow();
      if (log.hasOlder && !this.filling) return this.older();
    }
    if (fromBottom < EDGE && this.endId !== null) {
      const newEnd = Math.min(log.items.length, end + STEP);
      this.endId = newEnd >= log.items.length ? null : log.items[newEnd - 1].id;
      return this.forceUpdate();
    }
    if (wasLive !== this.live) this.forceUpdate();
  }

  jumpToLatest() {
    this.endId = null;
    this.count = WINDOW_START;
    this.live = true;
    this.log().live = true;
    this.forceUpdate();
    focusComposer();
  }

  /**
   * Brings a loaded message into the window and shows it.
   * @param {string} id
   */
  async reveal(id) {
    const log = this.log();
    for (let pages = 0; log.indexOf(id) < 0 && log.hasOlder && pages < 10; pages++) await loadOlder(log);
    const i = log.indexOf(id);
    if (i < 0) {
      showNotice("That message is no longer there.");
      return;
    }
    const end = Math.min(log.items.length, i + 20);
    this.endId = end >= log.items.length ? null : log.items[end - 1].id;
    this.count = Math.min(WINDOW_MAX, 60);
    this.live = false;
    log.live = false;
    this.forceUpdate();
    requestAnimationFrame(() => {
      const a = /** @type {HTMLElement | null} */ (
        this.scroller.current?.querySelector(`article[data-id="${CSS.escape(id)}"]`)
      );
      if (!a) return;
      a.scrollIntoView({ block: "center" });
      a.classList.add("msg-flash");
      a.focus({ preventScroll: true });
      setTimeout(() => a.classList.remove("msg-flash"), 1600);
    });
  }

  /**
   * @param {string} kind
   * @param {Message} m
   * @param {any} [arg]
   */
  onAction(kind, m, arg) {
    /** @param {Promise<unknown>} p */
    const report = (p) =>
      p.catch((e) => {
        showNotice(errorText(e));
        // A refusal may mean the roles changed: read them again.
        if (e?.status === 403) refreshRoles();
      });
    switch (kind) {
      case "reply":
        replyTarget.value = m;
        editingId.value = null;
        focusComposer();
        break;
      case "edit":
        editingId.value = m.id;
        break;
      case "delete":
        confirmDelete.value = m;
        break;
      case "react":
        reactingTo.value = m.id;
        break;
      case "toggle":
        report(toggleReaction(m.id, arg));
        break;
      case "pin":
        report(setPinned(m.id, !m.is_pinned));
        break;
      case "hide":
        report(setHidden(m.id, !m.is_hidden));
        break;
      case "view":
        viewing.value = arg;
        break;
      case "jump":
        this.reveal(arg);
        break;
    }
  }

  render() {
    const { channel } = this.props;
    const log = this.log();
    log.version.value; // re-render on every change of the history
    const error = log.error.value;
    const editing = editingId.value;
    const memberMap = members.value;
    const emoji = emojiByName.value;
    const myId = me.value?.id ?? "";
    const manage = can(Perm.ManageMessages);
    const items = log.items;
    if (this.live && this.lastShown) {
      // A flood of new messages would replace the whole window at once, a
      // long task; show the newest few now and let the window grow back.
      const i = log.indexOf(this.lastShown);
      const fresh = i < 0 ? items.length : items.length - 1 - i;
      // Enough to fill the view even with one-line messages, so that the
      // window need not grow again in the same task.
      const burst = Math.max(BURST, Math.ceil((this.scroller.current?.clientHeight ?? 0) / 22) + 4);
      if (fresh > burst) this.count = Math.min(this.count, burst);
    }
    const [start, end] = this.range();
    this.lastShown = end > 0 ? items[end - 1].id : null;
    const rows = [];
    if (start === 0 && log.loaded && !log.hasOlder) {
      rows.push(html`<div class="log-start" key="start">
        <h2>Welcome to #${channel.name}</h2>
        <p>This is the start of the channel.</p>
      </div>`);
    } else if (start === 0 && (log.loadingOlder || log.loading || !log.loaded)) {
      rows.push(html`<div class="log-loading" key="loading" role="status">Loading messages…</div>`);
    }
    let prev = start > 0 ? items[start - 1] : null;
    for (let i = start; i < end; i++) {
      const m = items[i];
      const t = new Date(m.created_at);
      const newDay = !prev || dayKey(new Date(prev.created_at)) !== dayKey(t);
      if (newDay && (prev || !log.hasOlder)) {
        rows.push(html`<div class="day-sep" role="separator" key=${"d" + m.id}><span>${dayLabel(m.created_at)}</span></div>`);
      }
      const grouped =
        !!prev &&
        !newDay &&
        prev.user_id === m.user_id &&
        isWebhookAuthor(prev.author) === isWebhookAuthor(m.author) &&
        (!isWebhookAuthor(m.author) || prev.author.username === m.author.username) &&
        !m.reply_to &&
        (t.getTime() - new Date(prev.created_at).getTime()) / 1000 < GROUP_SECONDS;
      const mine = m.user_id === myId;
      const moderate = manage && (mine || outranks(m.user_id));
      rows.push(
        html`<${MessageItem}
          key=${m.id}
          m=${m}
          author=${isWebhookAuthor(m.author) ? m.author : (memberMap.get(m.user_id) ?? m.author)}
          replyAuthor=${m.reply_to ? (memberMap.get(m.reply_to.author?.id ?? "") ?? m.reply_to.author) : null}
          grouped=${grouped}
          mine=${mine}
          moderate=${moderate}
          editing=${editing === m.id}
          emoji=${emoji}
          myId=${myId}
          onAction=${this.onAction}
        />`,
      );
      prev = m;
    }
    const behind = this.endId !== null;
    return html`<div class="log-wrap">
      ${error &&
      html`<p class="log-error" role="alert">
        ${error}
        <button
          type="button"
          onClick=${() => {
            log.error.value = "";
            if (log.loaded) this.older();
            else loadLatest(log).then(() => this.forceUpdate());
          }}
        >
          Try again
        </button>
      </p>`}
      <div
        class="log"
        role="log"
        aria-label="Messages"
        tabindex="0"
        ref=${this.scroller}
        onScroll=${this.onScroll}
        onKeyDown=${this.onKeyDown}
      >
        ${rows}
      </div>
      ${behind &&
      html`<button type="button" class="jump-latest" onClick=${this.jumpToLatest}>Jump to newest messages</button>`}
    </div>`;
  }
}

/**
 * @typedef {{m: Message, author: User | undefined, replyAuthor: User | null | undefined, grouped: boolean, mine: boolean,
 *   moderate: boolean, editing: boolean, emoji: Map<string, string>, myId: string,
 *   onAction: (kind: string, m: Message, arg?: any) => void}} ItemProps
 */

/**
 * One message. Re-renders only when one of its own inputs changes.
 * @extends {Component<ItemProps>}
 */
class MessageItem extends Component {
  /** @param {ItemProps} props */
  constructor(props) {
    super(props);
    // Only the message that holds the focus has its buttons in the Tab order;
    // arrow keys move between messages.
    this.state = { focused: false };
    this.onFocusIn = () => this.state.focused || this.setState({ focused: true });
    this.onFocusOut = (/** @type {FocusEvent} */ e) => {
      const el = /** @type {HTMLElement} */ (e.currentTarget);
      if (e.relatedTarget && el.contains(/** @type {Node} */ (e.relatedTarget))) return;
      this.setState({ focused: false });
    };
  }

  /** @param {ItemProps} next @param {{focused: boolean}} state */
  shouldComponentUpdate(next, state) {
    if (state.focused !== this.state.focused) return true;
    const p = /** @type {Record<string, unknown>} */ (/** @type {unknown} */ (this.props));
    for (const k in next) if (/** @type {Record<string, unknown>} */ (/** @type {unknown} */ (next))[k] !== p[k]) return true;
    return false;
  }

  render() {
    const { m, author, replyAuthor, grouped, mine, moderate, editing, emoji, myId, onAction } = this.props;
    const hook = isWebhookAuthor(author);
    const name = hook ? author.username : displayName(m.user_id, author);

    const headId = "mh-" + m.id;
    const cls = ["msg", grouped ? "msg-grouped" : "msg-head", m.is_hidden ? "msg-hidden" : "", m.is_pinned ? "msg-pinned" : ""]
      .filter(Boolean)
      .join(" ");
    const tab = this.state.focused ? "0" : "-1";
    const ctx = {
      has: (/** @type {string} */ n) => emoji.has(n),
      emojiUrl: (/** @type {string} */ n) => emoji.get(n),
      linkTabIndex: tab,
    };
    return html`<article
      class=${cls}
      data-id=${m.id}
      aria-labelledby=${headId}
      tabindex="-1"
      onFocusIn=${this.onFocusIn}
      onFocusOut=${this.onFocusOut}
    >
      ${m.reply_to &&
      html`<button type="button" tabindex=${tab} class="msg-reply" onClick=${() => onAction("jump", m, m.reply_to.id)}>
        <span class="msg-reply-label">Reply to</span>
        <strong>${displayName(replyAuthor?.id ?? "", replyAuthor ?? undefined)}</strong>
        <span class="msg-reply-text">${plainText(m.reply_to.content).slice(0, 160) || "(attachment)"}</span>
      </button>`}
      <div class="msg-row">
        <div class="msg-gutter">
          ${grouped
            ? html`<time class="msg-time-short" datetime=${m.created_at} title=${fullTime(m.created_at)}>${timeOfDay(m.created_at)}</time>`
            : html`<${Avatar} name=${name} url=${hook ? author.avatar_url : avatarOf(m.user_id, author)} />`}
        </div>
        <div class="msg-main">
          <h3 class=${grouped ? "msg-author visually-hidden" : "msg-author"} id=${headId}>
            <span class="msg-name">${name}</span>
            ${hook && html` <span class="badge">Webhook</span>`}
            ${!grouped &&
            html` <time class="msg-time" datetime=${m.created_at} title=${fullTime(m.created_at)}>${timeOfDay(m.created_at)}</time>`}
          </h3>
          ${editing
            ? html`<${EditBox} m=${m} />`
            : html`<div class="msg-body">
                ${renderMarkdown(m.content, ctx)}
                ${m.updated_at && html`<span class="msg-edited" title=${"Edited " + fullTime(m.updated_at)}>(edited)</span>`}
              </div>`}
          ${m.is_hidden && html`<p class="msg-flag">Hidden by a moderator</p>`}
          ${m.is_pinned && html`<p class="msg-flag msg-flag-pin">Pinned</p>`}
          ${m.attachments?.length ? html`<${Attachments} list=${m.attachments} onView=${(/** @type {Attachment} */ a) => onAction("view", m, a)} tab=${tab} />` : null}
          ${m.reactions?.length
            ? html`<div class="reactions" role="group" aria-label="Reactions">
                ${m.reactions.map((r) => {
                  const pressed = r.user_ids.includes(myId);
                  const custom = /^:([A-Za-z0-9_]{2,32}):$/.exec(r.emoji);
                  const url = custom ? emoji.get(custom[1]) : undefined;
                  return html`<button
                    type="button"
                    tabindex=${tab}
                    key=${r.emoji}
                    class=${pressed ? "reaction reaction-mine" : "reaction"}
                    aria-pressed=${pressed ? "true" : "false"}
                    aria-label=${`${custom ? r.emoji : emojiLabel(r.emoji)}: ${r.count}`}
                    onClick=${() => onAction("toggle", m, r.emoji)}
                  >
                    ${url ? html`<img class="md-emoji" src=${url} alt=${r.emoji} />` : html`<span aria-hidden="true">${r.emoji}</span>`}
                    <span class="reaction-count" aria-hidden="true">${r.count}</span>
                  </button>`;
                })}
              </div>`
            : null}
        </div>
        ${html`<div class="msg-actions" role="toolbar" aria-label=${"Actions for the message by " + name}>
          <button type="button" tabindex=${tab} aria-label="Reply" title="Reply" onClick=${() => onAction("reply", m)}>↩</button>
          <button type="button" tabindex=${tab} aria-label="Add reaction" title="Add reaction" onClick=${() => onAction("react", m)}>☺</button>
          ${mine && html`<button type="button" tabindex=${tab} aria-label="Edit" title="Edit" onClick=${() => onAction("edit", m)}>✎</button>`}
          ${moderate &&
          html`<button type="button" tabindex=${tab} aria-label=${m.is_pinned ? "Unpin" : "Pin"} title=${m.is_pinned ? "Unpin" : "Pin"} onClick=${() => onAction("pin", m)}>
            ${m.is_pinned ? "⊘" : "📌"}
          </button>`}
          ${moderate &&
          html`<button type="button" tabindex=${tab} aria-label=${m.is_hidden ? "Unhide" : "Hide"} title=${m.is_hidden ? "Unhide" : "Hide"} onClick=${() => onAction("hide", m)}>
            ${m.is_hidden ? "◉" : "◌"}
          </button>`}
          ${(mine || moderate) &&
          html`<button type="button" tabindex=${tab} class="danger" aria-label="Delete" title="Delete" onClick=${() => onAction("delete", m)}>✕</button>`}
        </div>`}
      </div>
    </article>`;
  }
}

/**
 * Editing one's own message in place: Enter saves, Escape cancels.
 * @param {{m: Message}} props
 */
function EditBox({ m }) {
  const [text, setText] = useState(m.content);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const ref = useRef(/** @type {HTMLTextAreaElement | null} */ (null));
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  }, []);
  const cancel = () => {
    editingId.value = null;
    focusComposer();
  };
  const save = async () => {
    if (busy) return;
    if (text === m.content) return cancel();
    setBusy(true);
    setError("");
    try {
      await editMessage(m.id, text);
      editingId.value = null;
      focusComposer();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return html`<form
    class="edit-box"
    onSubmit=${(/** @type {Event} */ e) => {
      e.preventDefault();
      save();
    }}
  >
    <textarea
      ref=${ref}
      aria-label="Edit message"
      rows="2"
      value=${text}
      onInput=${(/** @type {InputEvent} */ e) => setText(/** @type {HTMLTextAreaElement} */ (e.target).value)}
      onKeyDown=${(/** @type {KeyboardEvent} */ e) => {
        if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
          e.preventDefault();
          save();
        } else if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          cancel();
        }
      }}
    ></textarea>
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
    <div class="edit-actions">
      <span class="hint">Escape to cancel, Enter to save</span>
      <button type="button" onClick=${cancel}>Cancel</button>
      <button type="submit" class="primary" disabled=${busy}>Save</button>
    </div>
  </form>`;
}

/**
 * Only files the server stores are linked or shown; anything else a client
 * might have put into an attachment stays plain text.
 * @param {string} url
 */
export function uploadUrl(url) {
  return typeof url === "string" && url.startsWith("/api/uploads/") && !url.includes("..") && !url.includes("//", 1)
    ? url
    : "";
}

/** @param {Attachment} a */
export function attachmentKind(a) {
  const t = (a.mime_type || "").toLowerCase();
  if (t.startsWith("image/")) return "image";
  if (t.startsWith("video/")) return "video";
  return "file";
}

/** @param {Attachment} a */
export function downloadUrl(a) {
  const url = uploadUrl(a.url);
  return url ? url + "?name=" + encodeURIComponent(a.filename || "file") : "";
}

/**
 * Pictures and videos inline, other files as a card.
 * @param {{list: Attachment[], onView: (a: Attachment) => void, tab: string}} props
 */
function Attachments({ list, onView, tab }) {
  return html`<div class="attachments">
    ${list.map((a, i) => {
      const url = uploadUrl(a.url);
      const kind = url ? attachmentKind(a) : "file";
      const key = a.id ?? a.url + i;
      if (kind === "image") {
        return html`<button type="button" tabindex=${tab} class="att-media" key=${key} aria-label=${"View full size: " + a.filename} onClick=${() => onView(a)}>
          <img src=${url} alt=${a.filename} loading="lazy" decoding="async" />
        </button>`;
      }
      if (kind === "video") {
        return html`<div class="att-media att-video" key=${key}>
          <video src=${url} controls preload="metadata" tabindex=${tab} aria-label=${a.filename}></video>
          <button type="button" tabindex=${tab} class="att-expand" onClick=${() => onView(a)}>View full size</button>
        </div>`;
      }
      return html`<div class="att-file" key=${key}>
        <span class="att-icon" aria-hidden="true">📄</span>
        <span class="att-meta">
          ${url
            ? html`<a href=${downloadUrl(a)} download=${a.filename} tabindex=${tab} class="att-name">${a.filename}</a>`
            : html`<span class="att-name">${a.filename}</span>`}
          <span class="att-size">${formatSize(a.size)}</span>
        </span>
      </div>`;
    })}
  </div>`;
}
