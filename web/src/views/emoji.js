// The emoji picker: the server's custom emoji and common Unicode emoji, with
// a search box; arrow keys move through the grid.
import { useState, useRef, useEffect } from "preact/hooks";
import { html } from "../html.js";
import { emojis } from "../chat/state.js";
import { searchEmoji } from "../chat/emoji.js";
import { Modal } from "./ui.js";

/**
 * @param {{label: string, onPick: (emoji: string) => void, onClose: () => void, forText?: boolean}} props
 *   the picked emoji is its character, or ":name:" for a custom one
 */
export function EmojiPicker({ label, onPick, onClose }) {
  const [query, setQuery] = useState("");
  const search = useRef(/** @type {HTMLInputElement | null} */ (null));
  const grid = useRef(/** @type {HTMLDivElement | null} */ (null));
  useEffect(() => search.current?.focus(), []);
  const q = query.trim().toLowerCase();
  const custom = emojis.value.filter((e) => !q || e.name.toLowerCase().includes(q.replace(/:/g, "")));
  const unicode = searchEmoji(q);

  /** @param {KeyboardEvent} e */
  const onGridKey = (e) => {
    const buttons = /** @type {HTMLButtonElement[]} */ ([...(grid.current?.querySelectorAll("button") ?? [])]);
    const i = buttons.indexOf(/** @type {HTMLButtonElement} */ (document.activeElement));
    if (i < 0) return;
    const cols = Math.max(1, Math.round((grid.current?.clientWidth ?? 320) / (buttons[0]?.offsetWidth || 40)));
    const step = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: cols, ArrowUp: -cols }[e.key];
    if (!step) return;
    e.preventDefault();
    const j = Math.min(buttons.length - 1, Math.max(0, i + step));
    if (e.key === "ArrowUp" && i + step < 0) search.current?.focus();
    else buttons[j]?.focus();
  };

  return html`<${Modal} label=${label} class="emoji-modal" onClose=${onClose}>
    <h2 class="modal-title">${label}</h2>
    <input
      ref=${search}
      type="text"
      aria-label="Search emoji"
      placeholder="Search emoji"
      value=${query}
      onInput=${(/** @type {InputEvent} */ e) => setQuery(/** @type {HTMLInputElement} */ (e.target).value)}
      onKeyDown=${(/** @type {KeyboardEvent} */ e) => {
        if (e.key === "ArrowDown") {
          e.preventDefault();
          /** @type {HTMLButtonElement | null} */ (grid.current?.querySelector("button"))?.focus();
        } else if (e.key === "Enter") {
          e.preventDefault();
          const first = custom[0] ? ":" + custom[0].name + ":" : unicode[0]?.[0];
          if (first) onPick(first);
        }
      }}
    />
    <div class="emoji-grid" ref=${grid} onKeyDown=${onGridKey}>
      ${custom.length > 0 &&
      html`<h3 class="emoji-section">This server</h3>
        <div class="emoji-row">
          ${custom.map(
            (e) => html`<button type="button" key=${e.id} class="emoji-button" aria-label=${":" + e.name + ":"} title=${":" + e.name + ":"} onClick=${() => onPick(":" + e.name + ":")}>
              <img src=${e.url} alt="" />
            </button>`,
          )}
        </div>`}
      ${unicode.length > 0 &&
      html`<h3 class="emoji-section">Common</h3>
        <div class="emoji-row">
          ${unicode.map(
            ([e, name]) => html`<button type="button" key=${e} class="emoji-button" aria-label=${name} title=${name} onClick=${() => onPick(e)}>
              ${e}
            </button>`,
          )}
        </div>`}
      ${!custom.length && !unicode.length && html`<p class="empty">No emoji match.</p>`}
    </div>
    <div class="modal-actions"><button type="button" onClick=${onClose}>Close</button></div>
  <//>`;
}
