// Tells the user while the live connection is down; stays in the page as a
// polite live region so screen readers hear it come and go.
import { html } from "../html.js";
import { connection } from "../ws.js";

export function ConnectionBanner() {
  const down = connection.value === "reconnecting";
  return html`<div class=${"connection-banner" + (down ? " is-down" : "")} role="status" aria-live="polite"
    data-state=${connection.value}>
    ${down ? html`<span class="connection-banner-text">Reconnecting…</span>` : null}
  </div>`;
}
