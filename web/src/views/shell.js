import { html } from "../html.js";

// The signed-in layout: channels, the open channel, members.
export function Shell() {
  return html`<div class="shell"></div>`;
}
