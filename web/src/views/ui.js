// State of the chat views themselves (what is open, being edited, replied
// to), shared between the list, the composer and the pop-ups.
import { signal } from "@preact/signals";
import { useLayoutEffect, useRef } from "preact/hooks";
import { html } from "../html.js";

/** @typedef {import("../chat/state.js").Message} Message */
/** @typedef {import("../chat/state.js").Attachment} Attachment */

/** @type {import("@preact/signals").Signal<Message | null>} */
export const replyTarget = signal(null);
/** @type {import("@preact/signals").Signal<string | null>} */
export const editingId = signal(null);
/** @type {import("@preact/signals").Signal<Message | null>} */
export const confirmDelete = signal(null);
/** @type {import("@preact/signals").Signal<string | null>} message whose reaction picker is open */
export const reactingTo = signal(null);
/** @type {import("@preact/signals").Signal<Attachment | null>} */
export const viewing = signal(null);
/** A failed action outside any form, in the server's words. */
export const notice = signal("");

/** @type {ReturnType<typeof setTimeout> | null} */
let noticeTimer = null;
/** @param {string} text */
export function showNotice(text) {
  notice.value = text;
  if (noticeTimer) clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => (notice.value = ""), 8000);
}

export function focusComposer() {
  const el = /** @type {HTMLTextAreaElement | null} */ (document.getElementById("composer-input"));
  el?.focus();
}

/**
 * A modal dialog on the native element: it traps focus, Escape closes it and
 * focus returns where it was.
 * @param {{label: string, onClose: () => void, class?: string, children?: any}} props
 */
export function Modal({ label, onClose, class: cls, children }) {
  const ref = useRef(/** @type {HTMLDialogElement | null} */ (null));
  const close = useRef(onClose);
  close.current = onClose;
  useLayoutEffect(() => {
    const d = ref.current;
    const before = /** @type {HTMLElement | null} */ (document.activeElement);
    if (d && !d.open) d.showModal();
    return () => {
      if (d?.open) d.close();
      if (before && before.isConnected) before.focus();
    };
  }, []);
  return html`<dialog
    ref=${ref}
    class=${"modal " + (cls ?? "")}
    aria-label=${label}
    onCancel=${(/** @type {Event} */ e) => {
      e.preventDefault();
      close.current();
    }}
    onClick=${(/** @type {MouseEvent} */ e) => {
      // A click on the backdrop lands on the dialog element itself.
      if (e.target === ref.current) close.current();
    }}
  >
    <div class="modal-body">${children}</div>
  </dialog>`;
}

// Formatters are made once: making one per message is slow.
const timeFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
const fullFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "full", timeStyle: "short" });
const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: "long", year: "numeric", month: "long", day: "numeric" });

/**
 * Formats a time of day.
 * @param {string} iso
 */
export function timeOfDay(iso) {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? "" : timeFormat.format(d);
}

/** @param {string} iso */
export function fullTime(iso) {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? "" : fullFormat.format(d);
}

/** @param {Date} d */
export function dayKey(d) {
  return d.getFullYear() * 10000 + d.getMonth() * 100 + d.getDate();
}

/** @param {string} iso */
export function dayLabel(iso) {
  const d = new Date(iso);
  const today = new Date();
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (dayKey(d) === dayKey(today)) return "Today";
  if (dayKey(d) === dayKey(yesterday)) return "Yesterday";
  return dayFormat.format(d);
}

/**
 * A member's picture, or their initial on a colour of their own.
 * @param {{name: string, url?: string, size?: "sm" | "md" | "lg"}} props
 */
export function Avatar({ name, url, size = "md" }) {
  if (url && url.startsWith("/api/uploads/")) {
    return html`<img class=${"avatar avatar-" + size} src=${url} alt="" />`;
  }
  let hash = 0;
  for (const c of name) hash = (hash * 31 + c.charCodeAt(0)) >>> 0;
  return html`<span class=${`avatar avatar-${size} avatar-letter hue-${hash % 8}`} aria-hidden="true"
    >${(name[0] ?? "?").toUpperCase()}</span
  >`;
}
