// Writing into the open channel: the text box (Enter sends, Shift+Enter
// starts a new line), the reply being written, files on their way, and who
// else is typing.
import { useState, useRef, useEffect } from "preact/hooks";
import { signal } from "@preact/signals";
import { html } from "../html.js";
import { me } from "../session.js";
import { Perm, can, postMessage, announceTyping, typingStopped, typing, displayName, errorText, getLog } from "../chat/state.js";
import { Upload, formatSize } from "../chat/upload.js";
import { plainText } from "../chat/markdown.js";
import { replyTarget, editingId, focusComposer } from "./ui.js";
import { EmojiPicker } from "./emoji.js";

/** @typedef {import("../chat/state.js").Channel} Channel */

// Unsent text per channel, kept while switching channels.
/** @type {Map<string, string>} */
const drafts = new Map();
/** Files being attached, per channel. */
/** @type {import("@preact/signals").Signal<Map<string, Upload[]>>} */
export const pendingUploads = signal(new Map());

/**
 * @param {string} channelId
 * @param {Upload[]} list
 */
function setUploads(channelId, list) {
  const next = new Map(pendingUploads.value);
  if (list.length) next.set(channelId, list);
  else next.delete(channelId);
  pendingUploads.value = next;
}

/**
 * Starts uploading files for the channel's next message.
 * @param {string} channelId
 * @param {Iterable<File>} files
 */
export function attachFiles(channelId, files) {
  const added = [...files].filter((f) => f && f.size >= 0).map((f) => new Upload(f));
  if (!added.length) return;
  setUploads(channelId, [...(pendingUploads.value.get(channelId) ?? []), ...added]);
}

/** @param {{channel: Channel}} props */
export function Composer({ channel }) {
  const [text, setText] = useState(drafts.get(channel.id) ?? "");
  const [error, setError] = useState("");
  const [sending, setSending] = useState(false);
  const [picker, setPicker] = useState(false);
  const input = useRef(/** @type {HTMLTextAreaElement | null} */ (null));
  const fileInput = useRef(/** @type {HTMLInputElement | null} */ (null));
  const uploads = pendingUploads.value.get(channel.id) ?? [];
  const reply = replyTarget.value && replyTarget.value.channel_id === channel.id ? replyTarget.value : null;
  const allowed = can(Perm.SendMessages);
  const mayUpload = can(Perm.UploadFiles);
  const label = "Message #" + channel.name;

  useEffect(() => {
    drafts.set(channel.id, text);
    const el = input.current;
    if (el) {
      // Grow with the text, up to a limit set in the style sheet.
      el.style.height = "auto";
      el.style.height = el.scrollHeight + "px";
    }
  }, [text, channel.id]);

  const send = async () => {
    if (sending) return;
    const content = text;
    const files = uploads.filter((u) => u.state.value !== "cancelled");
    if (!content.trim() && !files.length) return;
    setSending(true);
    setError("");
    try {
      const done = await Promise.all(files.map((u) => u.done));
      const attachments = done.map((a, i) => ({
        filename: files[i].name,
        url: a.url,
        mime_type: a.mime_type,
        size: a.size,
      }));
      setText("");
      await postMessage(channel.id, { content, reply_to_id: reply?.id, attachments });
      drafts.delete(channel.id);
      setUploads(channel.id, []);
      if (reply) replyTarget.value = null;
      typingStopped();
    } catch (e) {
      setText((now) => (now ? now : content));
      setError(errorText(e));
    } finally {
      setSending(false);
      input.current?.focus();
    }
  };

  /** @param {KeyboardEvent} e */
  const onKeyDown = (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      send();
    } else if (e.key === "Escape" && reply) {
      e.preventDefault();
      replyTarget.value = null;
    } else if (e.key === "ArrowUp" && !text && !e.altKey) {
      // Up in an empty box edits one's own last message.
      const mine = me.value?.id;
      const items = getLog(channel.id).items;
      for (let i = items.length - 1; i >= 0 && i >= items.length - 50; i--) {
        if (items[i].user_id === mine) {
          e.preventDefault();
          editingId.value = items[i].id;
          break;
        }
      }
    }
  };

  /** @param {ClipboardEvent} e */
  const onPaste = (e) => {
    const files = e.clipboardData?.files;
    if (files && files.length && mayUpload) {
      e.preventDefault();
      attachFiles(channel.id, files);
    }
  };

  /** @param {string} emoji */
  const insert = (emoji) => {
    const el = input.current;
    const at = el ? el.selectionStart : text.length;
    const end = el ? el.selectionEnd : text.length;
    const next = text.slice(0, at) + emoji + text.slice(end);
    setText(next);
    setPicker(false);
    requestAnimationFrame(() => {
      el?.focus();
      el?.setSelectionRange(at + emoji.length, at + emoji.length);
    });
  };

  const remove = (/** @type {Upload} */ u) => {
    u.cancel();
    setUploads(channel.id, uploads.filter((x) => x !== u));
  };

  return html`<div class="composer-wrap">
    ${reply &&
    html`<div class="reply-bar">
      <span>Replying to <strong>${displayName(reply.user_id, reply.author)}</strong></span>
      <span class="reply-bar-text">${plainText(reply.content).slice(0, 120)}</span>
      <button type="button" aria-label="Cancel reply" onClick=${() => (replyTarget.value = null)}>✕</button>
    </div>`}
    ${uploads.length > 0 &&
    html`<ul class="uploads" aria-label="Files to send">
      ${uploads.map((u) => html`<${UploadRow} key=${u.key} upload=${u} onRemove=${() => remove(u)} />`)}
    </ul>`}
    <form
      class="composer"
      onSubmit=${(/** @type {Event} */ e) => {
        e.preventDefault();
        send();
      }}
    >
      ${mayUpload &&
      html`<button type="button" class="icon-button" aria-label="Attach files" title="Attach files" onClick=${() => fileInput.current?.click()}>
          +
        </button>
        <input
          ref=${fileInput}
          type="file"
          multiple
          hidden
          tabindex="-1"
          aria-hidden="true"
          onChange=${(/** @type {Event} */ e) => {
            const el = /** @type {HTMLInputElement} */ (e.target);
            if (el.files) attachFiles(channel.id, el.files);
            el.value = "";
          }}
        />`}
      <textarea
        id="composer-input"
        ref=${input}
        rows="1"
        aria-label=${label}
        placeholder=${allowed ? label : "You may not send messages here"}
        disabled=${!allowed}
        value=${text}
        onInput=${(/** @type {InputEvent} */ e) => {
          setText(/** @type {HTMLTextAreaElement} */ (e.target).value);
          setError("");
          announceTyping();
        }}
        onKeyDown=${onKeyDown}
        onPaste=${onPaste}
      ></textarea>
      <button type="button" class="icon-button" aria-label="Emoji" title="Emoji" onClick=${() => setPicker(true)}>☺</button>
      <button type="submit" class="primary" disabled=${!allowed || sending}>Send</button>
    </form>
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
    <${Typing} channelId=${channel.id} />
    ${picker && html`<${EmojiPicker} label="Insert emoji" forText=${true} onPick=${insert} onClose=${() => setPicker(false)} />`}
  </div>`;
}

/**
 * One file on its way: name, size, a progress bar, and a way to drop it.
 * @param {{upload: Upload, onRemove: () => void}} props
 */
function UploadRow({ upload, onRemove }) {
  const state = upload.state.value;
  const sent = upload.sent.value;
  const pct = upload.size ? Math.floor((sent / upload.size) * 100) : state === "done" ? 100 : 0;
  const status =
    state === "done"
      ? "Uploaded"
      : state === "failed"
        ? upload.error.value
        : state === "waiting"
          ? "Connection lost, retrying…"
          : `${pct}%`;
  return html`<li class=${"upload upload-" + state}>
    <span class="upload-name">${upload.name}</span>
    <span class="upload-size">${formatSize(upload.size)}</span>
    <progress max="100" value=${pct} aria-label=${"Uploading " + upload.name}></progress>
    <span class="upload-status" role=${state === "failed" ? "alert" : undefined}>${status}</span>
    <button type="button" aria-label=${"Remove " + upload.name} onClick=${onRemove}>✕</button>
  </li>`;
}

/** @param {{channelId: string}} props */
function Typing({ channelId }) {
  const who = [...(typing.value.get(channelId)?.values() ?? [])].map((t) => t.name);
  let text = "";
  if (who.length === 1) text = `${who[0]} is typing…`;
  else if (who.length === 2) text = `${who[0]} and ${who[1]} are typing…`;
  else if (who.length > 2) text = "Several people are typing…";
  return html`<p class="typing" aria-live="polite">${text}</p>`;
}

export { focusComposer };
