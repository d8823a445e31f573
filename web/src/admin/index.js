// The administration console: a "Server settings" button for members who
// may use at least one of its pages, and the view with its navigation.
import { signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { html } from "../html.js";
import * as state from "./state.js";
import { Dialog } from "./ui.js";
import { OverviewPage } from "./overview.js";
import { RolesPage } from "./roles.js";
import { MembersPage } from "./members.js";
import { InvitesPage } from "./invites.js";
import { WebhooksPage } from "./webhooks.js";
import { EmojiPage } from "./emoji.js";
import { AuditPage } from "./audit.js";
import { FilesPage } from "./files.js";
import { GalleryPage } from "./gallery.js";
import { GameServersPage } from "./gameservers.js";
import { LanPage } from "./lan.js";

/** Whether the console is open, and on which page. */
export const adminOpen = signal(false);
export const adminPage = signal("");

/** @type {Record<string, () => any>} */
const PAGES = {
  overview: OverviewPage,
  roles: RolesPage,
  members: MembersPage,
  invites: InvitesPage,
  webhooks: WebhooksPage,
  emoji: EmojiPage,
  audit: AuditPage,
  files: FilesPage,
  gallery: GalleryPage,
  games: GameServersPage,
  lan: LanPage,
};

/** Keeps the console's state current while mounted. */
function useAdminState() {
  useEffect(() => {
    state.start();
    return () => state.stop();
  }, []);
}

/**
 * The button that opens the console; renders nothing for members who may
 * use none of its pages. Opens the console as a full-screen dialog.
 */
export function AdminButton() {
  useAdminState();
  const allowed = state.allowedPages.value;
  useEffect(() => {
    if (adminOpen.value && !allowed.length) adminOpen.value = false;
  }, [allowed.length]);
  return html`${allowed.length > 0 &&
    html`<button type="button" class="admin-open btn btn-secondary" aria-haspopup="dialog" onClick=${() => (adminOpen.value = true)}>
      Server settings
    </button>`}
    ${adminOpen.value &&
    allowed.length > 0 &&
    html`<${Dialog} label="Server settings" wide onClose=${() => (adminOpen.value = false)}>
      <${AdminView} onClose=${() => (adminOpen.value = false)} />
    <//>`}`;
}

/**
 * The console itself: navigation on the side, the chosen page beside it.
 * @param {{onClose?: () => void}} props
 */
export function AdminView({ onClose }) {
  useAdminState();
  const allowed = state.allowedPages.value;
  const current = allowed.find((p) => p.id === adminPage.value) ?? allowed[0];
  const Page = current ? PAGES[current.id] : null;
  return html`<div class="admin">
    <div class="admin-side">
      <h1 class="admin-title">Server settings</h1>
      <nav aria-label="Server settings" class="admin-nav">
        <ul>
          ${allowed.map(
            (p) => html`<li key=${p.id}>
              <a
                href=${"#settings-" + p.id}
                aria-current=${current && p.id === current.id ? "page" : undefined}
                onClick=${(/** @type {MouseEvent} */ e) => {
                  e.preventDefault();
                  adminPage.value = p.id;
                }}
                >${p.label}</a
              >
            </li>`,
          )}
        </ul>
      </nav>
      ${onClose && html`<button type="button" class="btn btn-ghost admin-close" onClick=${onClose}>Close settings</button>`}
    </div>
    <section class="admin-main" aria-label=${current ? current.label : "Server settings"}>
      ${Page ? html`<${Page} key=${current.id} />` : html`<p>There is nothing here you may change.</p>`}
    </section>
  </div>`;
}
