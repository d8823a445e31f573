// The server's own settings (owner only): name, description, icon, open
// registration, largest upload, the game-server switch; and what the server
// stores, by kind, with the size and history limits.
import { useEffect, useState } from "preact/hooks";
import { api } from "../api.js";
import { html } from "../html.js";
import { serverInfo } from "../session.js";
import { formatBytes } from "./state.js";
import { ErrorText, Status, useAction, useLoad, uploadUrl } from "./ui.js";

export function OverviewPage() {
  const settings = useLoad(() => api("GET", "/api/server/settings"), []);
  return html`<div class="admin-page overview-page">
    <h2>Overview</h2>
    <${ErrorText} text=${settings.error} />
    ${settings.data && html`<${SettingsForm} initial=${settings.data} onSaved=${settings.set} />`}
    ${settings.data && html`<${IconForm} url=${settings.data.icon_url} onChanged=${(/** @type {string} */ icon_url) => settings.set({ ...settings.data, icon_url })} />`}
    <${StorageSection} />
  </div>`;
}

/** @param {{initial: any, onSaved: (s: any) => void}} props */
function SettingsForm({ initial, onSaved }) {
  const [name, setName] = useState(initial.server_name);
  const [desc, setDesc] = useState(initial.server_description);
  const [maxMb, setMaxMb] = useState(String(initial.max_upload_size_mb));
  const [open, setOpen] = useState(Boolean(initial.open_registration));
  const [games, setGames] = useState(Boolean(initial.game_servers_enabled));
  const [done, setDone] = useState("");
  const act = useAction();
  const bytes = new TextEncoder().encode(name).length;
  const submit = async (/** @type {Event} */ e) => {
    e.preventDefault();
    setDone("");
    await act.run(async () => {
      const next = await api("PATCH", "/api/server/settings", {
        server_name: name,
        server_description: desc,
        max_upload_size_mb: Math.trunc(Number(maxMb)),
        open_registration: open,
        game_servers_enabled: games,
      });
      onSaved(next);
      if (serverInfo.value) {
        serverInfo.value = { ...serverInfo.value, name: next.server_name, description: next.server_description, game_servers_enabled: next.game_servers_enabled };
      }
      setDone("Saved.");
    });
  };
  return html`<form class="form admin-form" aria-label="Server" onSubmit=${submit}>
    <h3>Server</h3>
    <div class="field">
      <label for="server-name">Server name</label>
      <input id="server-name" type="text" value=${name} aria-describedby="server-name-hint" onInput=${(/** @type {any} */ e) => setName(e.currentTarget.value)} />
      <span class="field-hint" id="server-name-hint">1 to 64 bytes (${bytes} now).</span>
    </div>
    <div class="field">
      <label for="server-desc">Description</label>
      <textarea id="server-desc" rows="3" value=${desc} onInput=${(/** @type {any} */ e) => setDesc(e.currentTarget.value)}></textarea>
    </div>
    <div class="field">
      <label for="server-upload">Largest upload (MiB)</label>
      <input id="server-upload" type="number" min="1" max="100" step="1" value=${maxMb} onInput=${(/** @type {any} */ e) => setMaxMb(e.currentTarget.value)} />
    </div>
    <div class="field field-check">
      <input id="server-open" type="checkbox" checked=${open} onChange=${(/** @type {any} */ e) => setOpen(e.currentTarget.checked)} />
      <label for="server-open">Open registration</label>
      <span class="field-hint">Anyone may create an account without an invite.</span>
    </div>
    <div class="field field-check">
      <input id="server-games" type="checkbox" checked=${games} onChange=${(/** @type {any} */ e) => setGames(e.currentTarget.checked)} />
      <label for="server-games">Game servers</label>
      <span class="field-hint">Administrators may run game servers on this host.</span>
    </div>
    <${ErrorText} text=${act.error} />
    ${done && html`<${Status} text=${done} />`}
    <div class="actions"><button type="submit" class="btn btn-primary" disabled=${act.busy}>Save</button></div>
  </form>`;
}

/** @param {{url: string, onChanged: (url: string) => void}} props */
function IconForm({ url, onChanged }) {
  const act = useAction();
  const [key, setKey] = useState(0);
  const upload = (/** @type {File} */ file) =>
    act.run(async () => {
      const form = new FormData();
      form.append("file", file, file.name);
      const res = await api("POST", "/api/server/icon", form);
      onChanged(res.icon_url);
      setKey((k) => k + 1);
    });
  const icon = uploadUrl(url);
  return html`<section class="admin-section" aria-labelledby="icon-title">
    <h3 id="icon-title">Icon</h3>
    <div class="field-row">
      ${icon ? html`<img class="server-icon-preview" src=${icon + "?v=" + key} alt="Current server icon" width="64" height="64" />` : html`<span class="muted">No icon.</span>`}
      <div class="field">
        <label for="icon-file">New icon</label>
        <input key=${key} id="icon-file" type="file" accept="image/*" onChange=${(/** @type {any} */ e) => e.currentTarget.files?.[0] && upload(e.currentTarget.files[0])} />
      </div>
      ${icon &&
      html`<button
        type="button"
        class="btn btn-secondary"
        disabled=${act.busy}
        onClick=${() =>
          act.run(async () => {
            await api("DELETE", "/api/server/icon");
            onChanged("");
          })}
      >
        Remove icon
      </button>`}
    </div>
    <${ErrorText} text=${act.error} />
  </section>`;
}

const KINDS = [
  { key: "attachments_bytes", label: "Attachments and files" },
  { key: "emojis_bytes", label: "Emoji" },
  { key: "avatars_bytes", label: "Avatars" },
  { key: "icon_bytes", label: "Server icon" },
  { key: "db_bytes", label: "Database" },
];

function StorageSection() {
  const info = useLoad(() => api("GET", "/api/server/storage"), []);
  const [maxMb, setMaxMb] = useState("");
  const [history, setHistory] = useState("");
  const [done, setDone] = useState("");
  const act = useAction();
  useEffect(() => {
    if (!info.data) return;
    setMaxMb(String(info.data.max_mb));
    setHistory(String(info.data.channel_history_limit));
  }, [info.data]);
  const d = info.data;
  return html`<section class="admin-section" aria-labelledby="storage-title">
    <h3 id="storage-title">Storage</h3>
    <${ErrorText} text=${info.error} />
    ${d && html`<${StorageChart} info=${d} />`}
    ${d &&
    html`<form
      class="form admin-form"
      aria-label="Storage limits"
      onSubmit=${async (/** @type {Event} */ e) => {
        e.preventDefault();
        setDone("");
        await act.run(async () => {
          await api("PATCH", "/api/server/storage", { max_mb: Math.trunc(Number(maxMb)), channel_history_limit: Math.trunc(Number(history)) });
          await info.reload();
          setDone("Limits saved.");
        });
      }}
    >
      <div class="field-row">
        <div class="field">
          <label for="storage-max">Size limit of uploads (MiB)</label>
          <input id="storage-max" type="number" min="0" step="1" value=${maxMb} aria-describedby="storage-max-hint" onInput=${(/** @type {any} */ e) => setMaxMb(e.currentTarget.value)} />
          <span class="field-hint" id="storage-max-hint">0 means no limit; above it the oldest messages with attachments go, once an hour.</span>
        </div>
        <div class="field">
          <label for="storage-history">Messages kept per channel</label>
          <input id="storage-history" type="number" min="0" step="1" value=${history} aria-describedby="storage-history-hint" onInput=${(/** @type {any} */ e) => setHistory(e.currentTarget.value)} />
          <span class="field-hint" id="storage-history-hint">0 keeps every message; pinned ones are never removed.</span>
        </div>
      </div>
      <${ErrorText} text=${act.error} />
      ${done && html`<${Status} text=${done} />`}
      <div class="actions"><button type="submit" class="btn btn-primary" disabled=${act.busy}>Save limits</button></div>
    </form>`}
  </section>`;
}

/**
 * Horizontal bars, one per kind of stored data, drawn as SVG (no inline
 * styles), with the size limit marked when there is one.
 * @param {{info: any}} props
 */
function StorageChart({ info }) {
  const limit = info.max_mb > 0 ? info.max_mb * 1048576 : 0;
  const top = Math.max(1, limit, ...KINDS.map((k) => info[k.key] || 0));
  const rowH = 28;
  const labelW = 170;
  const barW = 360;
  const h = KINDS.length * rowH + 8;
  return html`<figure class="storage-chart">
    <svg viewBox=${`0 0 ${labelW + barW + 110} ${h}`} role="img" aria-labelledby="storage-chart-title storage-chart-desc" class="bar-chart">
      <title id="storage-chart-title">Storage use by kind</title>
      <desc id="storage-chart-desc">${KINDS.map((k) => `${k.label}: ${formatBytes(info[k.key] || 0)}`).join("; ")}</desc>
      ${KINDS.map((k, i) => {
        const v = info[k.key] || 0;
        const w = Math.max(v > 0 ? 2 : 0, Math.round((v / top) * barW));
        const y = i * rowH + 4;
        return html`<g key=${k.key}>
          <text x="0" y=${y + 17} class="bar-label">${k.label}</text>
          <rect x=${labelW} y=${y} width=${barW} height="20" rx="3" class="bar-track" />
          <rect x=${labelW} y=${y} width=${w} height="20" rx="3" class=${"bar bar-" + i} />
          <text x=${labelW + barW + 8} y=${y + 17} class="bar-value">${formatBytes(v)}</text>
        </g>`;
      })}
      ${limit > 0 && html`<line x1=${labelW + barW * (limit / top)} x2=${labelW + barW * (limit / top)} y1="0" y2=${h} class="bar-limit" />`}
    </svg>
    <figcaption>
      ${info.total_files} files, ${formatBytes(info.uploads_bytes)} in uploads${limit > 0 ? `, limit ${formatBytes(limit)}` : ", no size limit"};
      ${info.channel_history_limit > 0 ? ` ${info.channel_history_limit} messages kept per channel.` : " every message kept."}
    </figcaption>
  </figure>`;
}
