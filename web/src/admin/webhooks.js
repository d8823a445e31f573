// Webhooks: addresses through which outside services post into a channel.
// The address holds a secret token, shown once right after creation and
// masked everywhere afterwards.
import { useEffect, useState } from "preact/hooks";
import { api } from "../api.js";
import { html } from "../html.js";
import { on } from "../ws.js";
import { formatDate } from "./state.js";
import { Confirm, CopyButton, ErrorText, Status, useAction, useLoad } from "./ui.js";

/** @param {{id: string, token?: string}} w */
function hookUrl(w) {
  return `${location.origin}/api/webhooks/${encodeURIComponent(w.id)}/${w.token ?? ""}`;
}

/** @param {{id: string}} w */
function maskedUrl(w) {
  return `${location.origin}/api/webhooks/${w.id}/${"•".repeat(12)}`;
}

export function WebhooksPage() {
  const list = useLoad(() => api("GET", "/api/webhooks"), []);
  const channels = useLoad(async () => ((await api("GET", "/api/channels")) ?? []).filter((/** @type {any} */ c) => c.type !== "voice"), []);
  const [name, setName] = useState("");
  const [channel, setChannel] = useState("");
  const [fresh, setFresh] = useState(/** @type {any} */ (null));
  const create = useAction();

  useEffect(() => {
    const offs = [on("webhook.create", () => list.reload()), on("webhook.delete", () => list.reload())];
    return () => offs.forEach((off) => off());
  }, []);

  const chans = channels.data ?? [];
  const chosen = channel || chans[0]?.id || "";
  const chanName = (/** @type {string} */ id) => chans.find((/** @type {any} */ c) => c.id === id)?.name ?? "deleted channel";

  /** Shows a new webhook's address once. @param {any} w */
  const reveal = (w) => setFresh({ id: w.id, token: w.token, name: w.name });

  return html`<div class="admin-page webhooks-page">
    <h2>Webhooks</h2>
    <p class="admin-lead">Anyone who knows a webhook's address can post into its channel. The address is shown once, when the webhook is made.</p>
    <form
      class="form admin-form"
      aria-label="New webhook"
      onSubmit=${async (/** @type {Event} */ e) => {
        e.preventDefault();
        setFresh(null);
        await create.run(async () => {
          const w = await api("POST", "/api/webhooks", { channel_id: chosen, name });
          reveal(w);
          setName("");
          await list.reload();
        });
      }}
    >
      <div class="field-row">
        <div class="field grow">
          <label for="webhook-name">Webhook name</label>
          <input id="webhook-name" type="text" value=${name} onInput=${(/** @type {any} */ e) => setName(e.currentTarget.value)} />
        </div>
        <div class="field">
          <label for="webhook-channel">Channel</label>
          <select id="webhook-channel" value=${chosen} onChange=${(/** @type {any} */ e) => setChannel(e.currentTarget.value)}>
            ${chans.map((/** @type {any} */ c) => html`<option value=${c.id} key=${c.id}>#${c.name}</option>`)}
          </select>
        </div>
        <button type="submit" class="btn btn-primary" disabled=${create.busy || !chosen}>Create webhook</button>
      </div>
      <${ErrorText} text=${create.error || channels.error} />
    </form>
    ${fresh &&
    html`<div class="callout callout-warning webhook-secret" role="group" aria-label="New webhook address">
      <p><strong>Copy this address now.</strong> It will not be shown again; it lets anyone post as ${fresh.name}.</p>
      <p class="mono webhook-url">${hookUrl(fresh)}</p>
      <p><${CopyButton} text=${hookUrl(fresh)} label="Copy URL" /> <button type="button" class="btn btn-ghost btn-small" onClick=${() => setFresh(null)}>I have copied it</button></p>
    </div>`}
    <${ErrorText} text=${list.error} />
    <ul class="admin-rows webhook-list">
      ${(list.data ?? []).map(
        (/** @type {any} */ w) => html`<${WebhookRow}
          key=${w.id}
          hook=${w}
          channels=${chans}
          channelName=${chanName(w.channel_id)}
          onChanged=${() => list.reload()}
          onMoved=${(/** @type {any} */ made) => reveal(made)}
        />`,
      )}
    </ul>
    ${list.data && list.data.length === 0 && html`<p class="muted">No webhooks yet.</p>`}
  </div>`;
}

/**
 * @param {{hook: any, channels: any[], channelName: string, onChanged: () => void, onMoved: (w: any) => void}} props
 */
function WebhookRow({ hook, channels, channelName, onChanged, onMoved }) {
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(hook.name);
  const [target, setTarget] = useState(hook.channel_id);
  const [deleting, setDeleting] = useState(false);
  const [done, setDone] = useState("");
  const act = useAction();
  const save = (/** @type {Event} */ e) => {
    e.preventDefault();
    setDone("");
    act.run(async () => {
      if (target !== hook.channel_id) {
        // A webhook cannot change channel: a new one takes its place, with a
        // new address, and the old one is removed.
        const made = await api("POST", "/api/webhooks", { channel_id: target, name });
        if (hook.avatar_url) await api("PATCH", `/api/webhooks/${encodeURIComponent(made.id)}`, { name, avatar_url: hook.avatar_url });
        await api("DELETE", `/api/webhooks/${encodeURIComponent(hook.id)}`);
        onMoved(made);
      } else if (name !== hook.name) {
        await api("PATCH", `/api/webhooks/${encodeURIComponent(hook.id)}`, { name, avatar_url: hook.avatar_url ?? "" });
        setDone("Saved.");
      }
      setEditing(false);
      onChanged();
    });
  };
  return html`<li class="admin-row webhook">
    ${editing
      ? html`<form class="field-row grow" onSubmit=${save} aria-label=${`Edit webhook ${hook.name}`}>
          <div class="field grow">
            <label for=${"wh-name-" + hook.id}>Webhook name</label>
            <input id=${"wh-name-" + hook.id} type="text" value=${name} onInput=${(/** @type {any} */ e) => setName(e.currentTarget.value)} />
          </div>
          <div class="field">
            <label for=${"wh-chan-" + hook.id}>Channel</label>
            <select id=${"wh-chan-" + hook.id} value=${target} onChange=${(/** @type {any} */ e) => setTarget(e.currentTarget.value)}>
              ${channels.map((c) => html`<option value=${c.id} key=${c.id}>#${c.name}</option>`)}
            </select>
          </div>
          <button type="submit" class="btn btn-primary btn-small" disabled=${act.busy}>Save</button>
          <button type="button" class="btn btn-ghost btn-small" onClick=${() => setEditing(false)}>Cancel</button>
          ${target !== hook.channel_id && html`<p class="field-hint">Moving gives the webhook a new address; the old one stops working.</p>`}
        </form>`
      : html`<span class="grow">
            <strong>${hook.name}</strong> <span class="muted">→ #${channelName} · since ${formatDate(hook.created_at)}</span>
            <span class="mono masked" aria-label="Address, hidden">${maskedUrl(hook)}</span>
          </span>
          <button type="button" class="btn btn-secondary btn-small" onClick=${() => setEditing(true)} aria-label=${`Edit webhook ${hook.name}`}>Edit</button>
          <button type="button" class="btn btn-ghost btn-small" onClick=${() => setDeleting(true)} aria-label=${`Delete webhook ${hook.name}`}>Delete</button>`}
    <${ErrorText} text=${act.error} />
    ${done && html`<${Status} text=${done} />`}
    ${deleting &&
    html`<${Confirm}
      title="Delete webhook"
      question=${`Delete the webhook ${hook.name}? Services posting to it will be refused.`}
      confirm="Delete webhook"
      onClose=${() => setDeleting(false)}
      onConfirm=${async () => {
        await api("DELETE", `/api/webhooks/${encodeURIComponent(hook.id)}`);
        onChanged();
      }}
    />`}
  </li>`;
}
