// Small pieces every console page uses: a refusal shown where the action
// was, a busy-aware action runner, confirmations, copying, and dialogs.
import { useEffect, useRef, useState } from "preact/hooks";
import { html } from "../html.js";
import { errorText } from "../api.js";
import { useAction } from "../views/hooks.js";

export { useAction };


/** The server's words for a refused action, announced. @param {{text: string, id?: string}} props */
export function ErrorText({ text, id }) {
  if (!text) return null;
  return html`<p class="form-error admin-error" role="alert" id=${id}>${text}</p>`;
}

/** A short success note, announced politely. @param {{text: string}} props */
export function Status({ text }) {
  return html`<p class="admin-status" role="status">${text}</p>`;
}

/**
 * Fetches on mount and when `deps` change; `reload` fetches again.
 * @template T
 * @param {() => Promise<T>} fn
 * @param {any[]} deps
 * @returns {{data: T | null, error: string, loading: boolean, reload: () => Promise<void>, set: (v: T) => void}}
 */
export function useLoad(fn, deps) {
  const [data, setData] = useState(/** @type {T | null} */ (null));
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(true);
  const seq = useRef(0);
  const reload = async () => {
    const n = ++seq.current;
    setLoading(true);
    try {
      const v = await fn();
      if (n !== seq.current) return;
      setData(v);
      setError("");
    } catch (e) {
      if (n === seq.current) setError(errorText(e));
    } finally {
      if (n === seq.current) setLoading(false);
    }
  };
  useEffect(() => {
    reload();
    return () => {
      seq.current++;
    };
  }, deps);
  return { data, error, loading, reload, set: setData };
}

/**
 * A modal dialog on the platform's <dialog>: focus stays inside, Escape
 * closes it, and focus returns to where it was.
 * @param {{label: string, onClose: () => void, children?: any, wide?: boolean}} props
 */
export function Dialog({ label, onClose, children, wide }) {
  const ref = useRef(/** @type {HTMLDialogElement | null} */ (null));
  useEffect(() => {
    const back = /** @type {HTMLElement | null} */ (document.activeElement);
    const d = ref.current;
    if (d && !d.open) d.showModal();
    return () => {
      if (d?.open) d.close();
      back?.focus?.();
    };
  }, []);
  return html`<dialog
    ref=${ref}
    class=${"admin-dialog" + (wide ? " admin-dialog-wide" : "")}
    aria-label=${label}
    onCancel=${(/** @type {Event} */ e) => {
      e.preventDefault();
      onClose();
    }}
  >
    ${children}
  </dialog>`;
}

/**
 * Asks before a destructive action; the question says what will happen.
 * @param {{title: string, question: any, confirm: string, onConfirm: () => Promise<any>, onClose: () => void}} props
 */
export function Confirm({ title, question, confirm, onConfirm, onClose }) {
  const act = useAction();
  return html`<${Dialog} label=${title} onClose=${onClose}>
    <h2 class="admin-dialog-title">${title}</h2>
    <p>${question}</p>
    <${ErrorText} text=${act.error} />
    <div class="actions">
      <button type="button" class="btn btn-secondary" onClick=${onClose}>Cancel</button>
      <button
        type="button"
        class="btn btn-danger"
        disabled=${act.busy}
        onClick=${async () => {
          if (await act.run(onConfirm)) onClose();
        }}
      >
        ${confirm}
      </button>
    </div>
  <//>`;
}

/**
 * Copies text; where the clipboard is refused the text is selected in a
 * field so the person can copy it by hand.
 * @param {{text: string, label?: string}} props
 */
export function CopyButton({ text, label = "Copy link" }) {
  const [state, setState] = useState("");
  const field = useRef(/** @type {HTMLInputElement | null} */ (null));
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setState("Copied.");
    } catch {
      setState("manual");
      requestAnimationFrame(() => field.current?.select());
    }
  };
  return html`<span class="copy">
    <button type="button" class="btn btn-secondary btn-small" onClick=${copy}>${label}</button>
    ${state === "manual"
      ? html`<input ref=${field} class="copy-field" readonly value=${text} aria-label="Text to copy" />
          <span role="status">Copying was refused here: press Ctrl+C (⌘C) to copy the selected text.</span>`
      : state && html`<span role="status" class="admin-status">${state}</span>`}
  </span>`;
}

/** A control that is disabled shows why. @param {{reason: string | null}} props */
export function Why({ reason }) {
  if (!reason) return null;
  return html`<span class="admin-why">${reason}</span>`;
}

/** The path of an uploaded file, only ever below our own /api/uploads/. @param {string} url */
export function uploadUrl(url) {
  return typeof url === "string" && url.startsWith("/api/uploads/") ? url : "";
}
