// Game servers (administrators): Docker's state and its installation, the
// list with live status, creation from a preset, start, stop, restart, live
// resource use, a file manager with a text editor for server.toml and the
// rest, and the console: the live log with a command line, over the log
// socket.
import { useEffect, useRef, useState } from "preact/hooks";
import { accessToken, api } from "../api.js";
import { html } from "../html.js";
import { on } from "../ws.js";
import { isOwner } from "./state.js";
import { Confirm, ErrorText, useAction, useLoad } from "./ui.js";

const STATUS_TEXT = { stopped: "Stopped", starting: "Starting", running: "Running", error: "Failed" };
const MAX_LINES = 1000;

export function GameServersPage() {
  const list = useLoad(() => api("GET", "/api/gameservers"), []);
  const presets = useLoad(() => api("GET", "/api/gameservers/presets"), []);
  const [name, setName] = useState("");
  const [preset, setPreset] = useState("");
  const [selected, setSelected] = useState(/** @type {string | null} */ (null));
  const create = useAction();

  useEffect(() => {
    /** @param {any} gs */
    const upsert = (gs) => {
      if (!gs || !gs.id) return;
      list.set((/** @type {any} */ cur) => {
        const l = cur ?? [];
        return l.some((/** @type {any} */ x) => x.id === gs.id) ? l.map((/** @type {any} */ x) => (x.id === gs.id ? gs : x)) : [...l, gs];
      });
    };
    const offs = [
      on("gameserver.create", upsert),
      on("gameserver.status", upsert),
      on("gameserver.stop", upsert),
      on("gameserver.delete", (p) => list.set((/** @type {any} */ cur) => (cur ?? []).filter((/** @type {any} */ x) => x.id !== p?.id))),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  const servers = list.data ?? [];
  const current = servers.find((/** @type {any} */ s) => s.id === selected) ?? null;
  const chosenPreset = preset || (presets.data ?? []).find((/** @type {any} */ p) => p.name === "minecraft")?.name || presets.data?.[0]?.name || "";

  return html`<div class="admin-page games-page">
    <h2>Game servers</h2>
    ${isOwner.value && html`<${DockerStatus} />`}
    <form
      class="form admin-form"
      aria-label="New game server"
      onSubmit=${async (/** @type {Event} */ e) => {
        e.preventDefault();
        await create.run(async () => {
          const gs = await api("POST", "/api/gameservers", { name, preset: chosenPreset });
          setName("");
          list.set((/** @type {any} */ cur) => ((cur ?? []).some((/** @type {any} */ x) => x.id === gs.id) ? cur : [...(cur ?? []), gs]));
          setSelected(gs.id);
        });
      }}
    >
      <div class="field-row">
        <div class="field grow">
          <label for="gs-name">Game server name</label>
          <input id="gs-name" type="text" value=${name} onInput=${(/** @type {any} */ e) => setName(e.currentTarget.value)} />
        </div>
        <div class="field">
          <label for="gs-preset">Preset</label>
          <select id="gs-preset" value=${chosenPreset} onChange=${(/** @type {any} */ e) => setPreset(e.currentTarget.value)}>
            ${(presets.data ?? []).map((/** @type {any} */ p) => html`<option value=${p.name} key=${p.name}>${p.name}</option>`)}
          </select>
        </div>
        <button type="submit" class="btn btn-primary" disabled=${create.busy}>Create game server</button>
      </div>
      <${ErrorText} text=${create.error || presets.error} />
    </form>
    <${ErrorText} text=${list.error} />
    <ul class="admin-rows" aria-label="Game servers">
      ${servers.map(
        (/** @type {any} */ s) => html`<li key=${s.id} class=${"admin-row" + (s.id === selected ? " is-selected" : "")}>
          <button type="button" class="link-button grow" aria-current=${s.id === selected ? "true" : undefined} onClick=${() => setSelected(s.id)}>
            <strong>${s.name}</strong>
          </button>
          <span class=${"status status-" + s.status}>${STATUS_TEXT[s.status] ?? s.status}</span>
        </li>`,
      )}
    </ul>
    ${servers.length === 0 && list.data && html`<p class="muted">No game servers yet.</p>`}
    ${current && html`<${ServerPanel} key=${current.id} gs=${current} onDeleted=${() => setSelected(null)} />`}
  </div>`;
}

function DockerStatus() {
  const status = useLoad(() => api("GET", "/api/gameservers/docker-status"), []);
  const act = useAction();
  const s = status.data;
  useEffect(() => {
    // No event announces the installation's progress: ask while it runs.
    if (!s || !s.installing) return;
    const t = setTimeout(() => status.reload(), 2000);
    return () => clearTimeout(t);
  }, [s]);
  return html`<section class="admin-section docker-status" aria-labelledby="docker-title">
    <h3 id="docker-title">Docker</h3>
    <${ErrorText} text=${status.error || act.error} />
    ${s &&
    html`<p role="status">
      ${s.available ? "Docker is available on this host." : s.installing ? "Docker is being installed…" : "Docker is not available on this host."}
    </p>`}
    ${s && !s.available && !s.installing && html`<button type="button" class="btn btn-secondary" disabled=${act.busy} onClick=${() => act.run(async () => {
      await api("POST", "/api/gameservers/install-docker");
      await status.reload();
    })}>Install Docker</button>`}
    ${s && s.install_done && s.install_error && html`<p class="form-error">The installation failed: ${s.install_error}</p>`}
    ${s && (s.installing || s.install_done) && s.install_log && html`<pre class="install-log" tabindex="0" aria-label="Installation output">${s.install_log}</pre>`}
  </section>`;
}

/** @param {{gs: any, onDeleted: () => void}} props */
function ServerPanel({ gs, onDeleted }) {
  const act = useAction();
  const [deleting, setDeleting] = useState(false);
  const id = encodeURIComponent(gs.id);
  const running = gs.status === "running";
  const busy = gs.status === "starting";
  return html`<section class="admin-section gs-panel" aria-label=${`Game server ${gs.name}`}>
    <h3>${gs.name}</h3>
    <p>
      Status: <strong class=${"status status-" + gs.status}>${STATUS_TEXT[gs.status] ?? gs.status}</strong>
      ${gs.error_msg && html` <span class="form-error">${gs.error_msg}</span>`}
    </p>
    <div class="actions">
      <button type="button" class="btn btn-primary" disabled=${act.busy || running || busy} onClick=${() => act.run(() => api("POST", `/api/gameservers/${id}/start`))}>Start</button>
      <button type="button" class="btn btn-secondary" disabled=${act.busy || gs.status === "stopped"} onClick=${() => act.run(() => api("POST", `/api/gameservers/${id}/stop`))}>Stop</button>
      <button type="button" class="btn btn-secondary" disabled=${act.busy} onClick=${() => act.run(() => api("POST", `/api/gameservers/${id}/restart`))}>Restart</button>
      <button type="button" class="btn btn-danger" disabled=${act.busy} onClick=${() => setDeleting(true)}>Delete game server</button>
    </div>
    <${ErrorText} text=${act.error} />
    ${running && html`<${Stats} id=${gs.id} />`}
    <${Console} gs=${gs} />
    <${FileManager} id=${gs.id} />
    ${deleting &&
    html`<${Confirm}
      title="Delete game server"
      question=${`Delete ${gs.name}? Its container stops and its files are removed.`}
      confirm="Delete game server"
      onClose=${() => setDeleting(false)}
      onConfirm=${async () => {
        await api("DELETE", `/api/gameservers/${id}`);
        onDeleted();
      }}
    />`}
  </section>`;
}

/** Resource use, asked for every few seconds while running. @param {{id: string}} props */
function Stats({ id }) {
  const [stats, setStats] = useState(/** @type {any} */ (null));
  const [error, setError] = useState("");
  useEffect(() => {
    let stopped = false;
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    let t;
    const tick = async () => {
      try {
        const s = await api("GET", `/api/gameservers/${encodeURIComponent(id)}/stats`);
        if (!stopped) {
          setStats(s);
          setError("");
        }
      } catch (e) {
        if (!stopped) setError(e.message);
      }
      if (!stopped) t = setTimeout(tick, 3000);
    };
    tick();
    return () => {
      stopped = true;
      clearTimeout(t);
    };
  }, [id]);
  return html`<div class="gs-stats">
    <${ErrorText} text=${error} />
    ${stats &&
    html`<dl class="stats-list">
      <div><dt>CPU</dt><dd class="gs-cpu">${stats.cpu_percent}</dd></div>
      <div><dt>Memory</dt><dd class="gs-mem">${stats.mem_usage}${stats.mem_limit ? " of " + stats.mem_limit : ""}</dd></div>
      <div><dt>Network</dt><dd>${stats.net_io}</dd></div>
      <div><dt>Started</dt><dd>${stats.uptime}</dd></div>
    </dl>`}
  </div>`;
}

/**
 * The live log and the command line, over the log socket; it is open while
 * the game server runs.
 * @param {{gs: any}} props
 */
function Console({ gs }) {
  const [lines, setLines] = useState(/** @type {string[]} */ ([]));
  const [state, setState] = useState("closed");
  const [command, setCommand] = useState("");
  const [attempt, setAttempt] = useState(0);
  const sock = useRef(/** @type {WebSocket | null} */ (null));
  const logRef = useRef(/** @type {HTMLDivElement | null} */ (null));
  const running = gs.status === "running";

  useEffect(() => {
    if (!running) return;
    let stopped = false;
    /** @type {WebSocket | null} */
    let ws = null;
    (async () => {
      let token;
      try {
        token = await accessToken();
      } catch {
        return;
      }
      if (stopped) return;
      const scheme = location.protocol === "https:" ? "wss:" : "ws:";
      ws = new WebSocket(`${scheme}//${location.host}/api/gameservers/${encodeURIComponent(gs.id)}/logs?token=${encodeURIComponent(token)}`);
      sock.current = ws;
      setLines([]);
      setState("connecting");
      ws.onopen = () => setState("open");
      ws.onmessage = (e) => {
        if (typeof e.data !== "string") return;
        setLines((l) => {
          const next = l.length >= MAX_LINES ? l.slice(l.length - MAX_LINES + 1) : l.slice();
          next.push(e.data);
          return next;
        });
      };
      ws.onclose = () => {
        if (sock.current === ws) sock.current = null;
        if (!stopped) setState("closed");
      };
    })();
    return () => {
      stopped = true;
      ws?.close(1000);
    };
  }, [gs.id, running, gs.container_id, attempt]);

  useEffect(() => {
    const el = logRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [lines]);

  return html`<div class="gs-console">
    <h4 id=${"console-" + gs.id}>Console</h4>
    <div ref=${logRef} class="console-log" role="log" aria-label="Console" aria-live="polite" tabindex="0">
      ${lines.map((l, i) => html`<div key=${i} class="console-line">${l}</div>`)}
    </div>
    <p class="muted console-state">
      ${running ? (state === "open" ? "Connected to the game server's output." : state === "connecting" ? "Connecting…" : "The output stream ended.") : "The console opens while the game server runs."}
      ${running && state === "closed" && html` <button type="button" class="btn btn-ghost btn-small" onClick=${() => setAttempt((n) => n + 1)}>Reconnect console</button>`}
    </p>
    <form
      class="field-row"
      onSubmit=${(/** @type {Event} */ e) => {
        e.preventDefault();
        const ws = sock.current;
        if (!command.trim() || !ws || ws.readyState !== WebSocket.OPEN) return;
        ws.send(command);
        setCommand("");
      }}
    >
      <div class="field grow">
        <label for=${"cmd-" + gs.id}>Console command</label>
        <input id=${"cmd-" + gs.id} type="text" class="mono" value=${command} disabled=${state !== "open"} onInput=${(/** @type {any} */ e) => setCommand(e.currentTarget.value)} />
      </div>
      <button type="submit" class="btn btn-secondary" disabled=${state !== "open"}>Send</button>
    </form>
  </div>`;
}

/** @param {string} dir @param {string} name */
function join(dir, name) {
  return dir ? `${dir}/${name}` : name;
}

/** The game server's files: browse, open and save text, upload, delete, make folders. @param {{id: string}} props */
function FileManager({ id }) {
  const base = `/api/gameservers/${encodeURIComponent(id)}`;
  const [dir, setDir] = useState("");
  const listing = useLoad(() => api("GET", `${base}/files?path=${encodeURIComponent(dir)}`), [id, dir]);
  const [open, setOpen] = useState(/** @type {{path: string, content: string} | null} */ (null));
  const [saved, setSaved] = useState("");
  const [folder, setFolder] = useState("");
  const [deleting, setDeleting] = useState(/** @type {string | null} */ (null));
  const act = useAction();
  const [uploadKey, setUploadKey] = useState(0);

  const openFile = (/** @type {string} */ path) =>
    act.run(async () => {
      const res = await api("GET", `${base}/files/content?path=${encodeURIComponent(path)}`);
      setSaved("");
      setOpen({ path, content: res.content });
    });

  const entries = [...(listing.data ?? [])].sort((a, b) => Number(b.is_dir) - Number(a.is_dir) || (a.name < b.name ? -1 : 1));
  const parts = dir ? dir.split("/") : [];

  return html`<div class="gs-files">
    <h4>Files</h4>
    <nav aria-label="Game server folder" class="crumbs">
      <button type="button" class="link-button" onClick=${() => setDir("")}>${"server"}</button>
      ${parts.map((p, i) => html`<span aria-hidden="true"> / </span><button type="button" class="link-button" onClick=${() => setDir(parts.slice(0, i + 1).join("/"))}>${p}</button>`)}
    </nav>
    <${ErrorText} text=${listing.error || act.error} />
    <ul class="admin-rows gs-file-list">
      ${entries.map(
        (f) => html`<li key=${f.name} class="admin-row">
          ${f.is_dir
            ? html`<button type="button" class="link-button grow" onClick=${() => setDir(join(dir, f.name))}><span aria-hidden="true">📁 </span>${f.name}</button>`
            : html`<button type="button" class="link-button grow" onClick=${() => openFile(join(dir, f.name))}>${f.name}</button>`}
          <span class="muted">${f.is_dir ? "folder" : `${f.size} bytes`}</span>
          <button type="button" class="btn btn-ghost btn-small" aria-label=${`Delete ${f.name}`} onClick=${() => setDeleting(join(dir, f.name))}>Delete</button>
        </li>`,
      )}
    </ul>
    ${listing.data === null && !listing.loading && !listing.error && html`<p class="muted">This folder is empty.</p>`}
    <div class="admin-toolbar">
      <form
        class="field-row"
        onSubmit=${async (/** @type {Event} */ e) => {
          e.preventDefault();
          if (await act.run(() => api("POST", `${base}/files/mkdir`, { path: join(dir, folder) }))) {
            setFolder("");
            listing.reload();
          }
        }}
      >
        <div class="field">
          <label for=${"gs-folder-" + id}>Folder name</label>
          <input id=${"gs-folder-" + id} type="text" value=${folder} onInput=${(/** @type {any} */ e) => setFolder(e.currentTarget.value)} />
        </div>
        <button type="submit" class="btn btn-secondary">New folder</button>
      </form>
      <div class="field">
        <label for=${"gs-upload-" + id}>Upload file</label>
        <input
          key=${uploadKey}
          id=${"gs-upload-" + id}
          type="file"
          onChange=${(/** @type {any} */ e) => {
            const file = e.currentTarget.files?.[0];
            if (!file) return;
            act.run(async () => {
              const form = new FormData();
              form.append("file", file, file.name);
              await api("POST", `${base}/files/upload?path=${encodeURIComponent(dir)}`, form);
              setUploadKey((k) => k + 1);
              await listing.reload();
            });
          }}
        />
      </div>
    </div>
    ${open &&
    html`<form
      class="form gs-editor"
      aria-label=${`Editing ${open.path}`}
      onSubmit=${async (/** @type {Event} */ e) => {
        e.preventDefault();
        setSaved("");
        if (await act.run(() => api("PUT", `${base}/files/content`, { path: open.path, content: open.content }))) {
          setSaved(`${open.path} saved.`);
          listing.reload();
        }
      }}
    >
      <div class="field">
        <label for=${"gs-editor-" + id}>File content</label>
        <span class="field-hint">${open.path}</span>
        <textarea
          id=${"gs-editor-" + id}
          class="mono"
          rows="16"
          spellcheck="false"
          value=${open.content}
          onInput=${(/** @type {any} */ e) => setOpen({ path: open.path, content: e.currentTarget.value })}
        ></textarea>
      </div>
      ${saved && html`<p class="admin-status" role="status">${saved}</p>`}
      <div class="actions">
        <button type="submit" class="btn btn-primary" disabled=${act.busy}>Save</button>
        <button type="button" class="btn btn-secondary" onClick=${() => setOpen(null)}>Close file</button>
      </div>
    </form>`}
    ${deleting &&
    html`<${Confirm}
      title="Delete"
      question=${`Delete ${deleting}${entries.find((f) => join(dir, f.name) === deleting)?.is_dir ? " and everything in it" : ""}?`}
      confirm="Delete"
      onClose=${() => setDeleting(null)}
      onConfirm=${async () => {
        await api("DELETE", `${base}/files?path=${encodeURIComponent(deleting)}`);
        if (open && (open.path === deleting || open.path.startsWith(deleting + "/"))) setOpen(null);
        await listing.reload();
      }}
    />`}
  </div>`;
}
