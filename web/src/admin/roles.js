// Roles: the list in rank order (drag one onto another to swap their
// places, or move with the buttons), and an editor for a new or a chosen
// role with a labelled switch per permission bit.
import { useState } from "preact/hooks";
import { api } from "../api.js";
import { html } from "../html.js";
import { PERMISSIONS, Perm, RANK_REASON, can, isOwner, myMask, outranks, refreshRoles, roles, setRoles } from "./state.js";
import { Confirm, ErrorText, Status, Why, useAction } from "./ui.js";

/** @typedef {import("./state.js").Role} Role */

export function RolesPage() {
  const [selected, setSelected] = useState(/** @type {string | null} */ (null));
  const list = roles.value;
  const role = selected ? list.find((r) => r.id === selected) ?? null : null;
  const order = useAction();
  const [dragId, setDragId] = useState(/** @type {string | null} */ (null));

  /** @param {Role} a @param {Role} b */
  const swap = (a, b) =>
    order.run(async () => {
      const next = await api("POST", "/api/roles/swap", { role_id_1: a.id, role_id_2: b.id });
      setRoles(next);
    });

  return html`<div class="admin-page roles-page">
    <h2>Roles</h2>
    <p class="admin-lead">Members hold any number of roles. A role higher in the list outranks those below it; drag a role onto another to swap their places.</p>
    <div class="roles-layout">
      <div class="roles-list-wrap">
        <div class="admin-toolbar">
          <button type="button" class="btn btn-secondary" onClick=${() => setSelected(null)} aria-pressed=${selected === null ? "true" : "false"}>
            New role
          </button>
        </div>
        <ol class="roles-list" aria-label="Roles in rank order">
          ${list.map((r, i) => {
            const movable = outranks(r.position) && can(Perm.ManageRoles);
            const above = list[i - 1];
            const below = list[i + 1];
            return html`<li
              key=${r.id}
              class=${"role-item" + (r.id === selected ? " is-selected" : "") + (dragId && dragId !== r.id ? " drop-target" : "")}
              draggable=${movable ? "true" : "false"}
              onDragStart=${(/** @type {DragEvent} */ e) => {
                setDragId(r.id);
                e.dataTransfer?.setData("text/plain", r.id);
                if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
              }}
              onDragEnd=${() => setDragId(null)}
              onDragOver=${(/** @type {DragEvent} */ e) => {
                if (dragId && dragId !== r.id) e.preventDefault();
              }}
              onDrop=${(/** @type {DragEvent} */ e) => {
                e.preventDefault();
                const from = list.find((x) => x.id === (e.dataTransfer?.getData("text/plain") || dragId));
                setDragId(null);
                if (from && from.id !== r.id) swap(from, r);
              }}
            >
              <button type="button" class="role-name" aria-current=${r.id === selected ? "true" : undefined} onClick=${() => setSelected(r.id)}>
                ${r.name}
              </button>
              <span class="role-pos">${r.id === "everyone" ? "default" : "#" + r.position}</span>
              <span class="role-moves">
                <button
                  type="button"
                  class="btn btn-ghost btn-small"
                  aria-label=${`Move ${r.name} up`}
                  title=${movable ? "Swap with the role above" : RANK_REASON}
                  disabled=${!movable || !above || !outranks(above.position) || order.busy}
                  onClick=${() => swap(r, above)}
                >
                  ↑
                </button>
                <button
                  type="button"
                  class="btn btn-ghost btn-small"
                  aria-label=${`Move ${r.name} down`}
                  title=${movable ? "Swap with the role below" : RANK_REASON}
                  disabled=${!movable || !below || !outranks(below.position) || order.busy}
                  onClick=${() => swap(r, below)}
                >
                  ↓
                </button>
              </span>
            </li>`;
          })}
        </ol>
        <${ErrorText} text=${order.error} />
      </div>
      <div class="roles-editor">
        ${role
          ? html`<${RoleEditor} key=${role.id} role=${role} onDeleted=${() => setSelected(null)} />`
          : html`<${RoleEditor} key="new" role=${null} onCreated=${(/** @type {Role} */ r) => setSelected(r.id)} />`}
      </div>
    </div>
  </div>`;
}

/**
 * Why the caller may not set a bit, or null.
 * @param {number} bit
 */
function grantReason(bit) {
  if (isOwner.value) return null;
  const mask = myMask.value;
  if (mask & Perm.Administrator) return null;
  return mask & bit ? null : "You do not hold this permission, so you cannot grant it.";
}

/**
 * @param {{role: Role | null, onCreated?: (r: Role) => void, onDeleted?: () => void}} props
 */
function RoleEditor({ role, onCreated, onDeleted }) {
  const [name, setName] = useState(role ? role.name : "");
  const [mask, setMask] = useState(role ? role.permissions : 0);
  const [done, setDone] = useState("");
  const [confirming, setConfirming] = useState(false);
  const act = useAction();
  const rankReason = role && !outranks(role.position) ? RANK_REASON : null;
  const manage = can(Perm.ManageRoles) ? null : "You may not manage roles.";
  const locked = rankReason || manage;

  const submit = async (/** @type {Event} */ e) => {
    e.preventDefault();
    setDone("");
    await act.run(async () => {
      if (role) {
        /** @type {{name?: string, permissions?: number}} */
        const body = {};
        if (name !== role.name) body.name = name;
        if (mask !== role.permissions) body.permissions = mask;
        await api("PATCH", `/api/roles/${encodeURIComponent(role.id)}`, body);
        await refreshRoles();
        setDone("Saved.");
      } else {
        const made = await api("POST", "/api/roles", { name, permissions: mask });
        await refreshRoles();
        setName("");
        setMask(0);
        onCreated?.(made);
      }
    });
  };

  const deleteReason = role?.id === "everyone" ? "The default role cannot be deleted." : locked;
  return html`<form class="form role-form" onSubmit=${submit} aria-label=${role ? `Role ${role.name}` : "New role"}>
    <h3>${role ? role.name : "New role"}</h3>
    ${locked && html`<p class="admin-why" id="role-locked">${locked}</p>`}
    <div class="field">
      <label for="role-name">Role name</label>
      <input
        id="role-name"
        type="text"
        value=${name}
        required
        disabled=${Boolean(locked)}
        aria-describedby=${locked ? "role-locked" : undefined}
        onInput=${(/** @type {any} */ e) => setName(e.currentTarget.value)}
      />
    </div>
    <fieldset class="perm-list">
      <legend>Permissions</legend>
      ${PERMISSIONS.map((p) => {
        const id = "perm-" + p.bit;
        const reason = locked || grantReason(p.bit);
        return html`<div class="perm" key=${p.bit}>
          <input
            type="checkbox"
            id=${id}
            checked=${(mask & p.bit) !== 0}
            disabled=${Boolean(reason)}
            aria-describedby=${id + "-help"}
            onChange=${(/** @type {any} */ e) => setMask(e.currentTarget.checked ? mask | p.bit : mask & ~p.bit)}
          />
          <label for=${id}>${p.name}</label>
          <span class="perm-help" id=${id + "-help"}>${p.help}${reason && !locked ? " " + reason : ""}</span>
        </div>`;
      })}
    </fieldset>
    <${ErrorText} text=${act.error} />
    ${done && html`<${Status} text=${done} />`}
    <div class="actions">
      ${role
        ? html`<button type="submit" class="btn btn-primary" disabled=${Boolean(locked) || act.busy}>Save</button>
            <button type="button" class="btn btn-danger" disabled=${Boolean(deleteReason) || act.busy} onClick=${() => setConfirming(true)}>
              Delete role
            </button>
            <${Why} reason=${deleteReason && deleteReason !== locked ? deleteReason : null} />`
        : html`<button type="submit" class="btn btn-primary" disabled=${Boolean(manage) || act.busy}>Create role</button>`}
    </div>
    ${confirming &&
    role &&
    html`<${Confirm}
      title="Delete role"
      question=${`Delete the role ${role.name}? Everyone who holds it loses it.`}
      confirm="Delete role"
      onClose=${() => setConfirming(false)}
      onConfirm=${async () => {
        await api("DELETE", `/api/roles/${encodeURIComponent(role.id)}`);
        await refreshRoles();
        onDeleted?.();
      }}
    />`}
  </form>`;
}
