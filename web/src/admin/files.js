// The server's shared file store: folders, uploads with progress, rename,
// move, delete. Changes by others arrive as events and reload the folder.
import { useEffect, useState } from "preact/hooks";
import { accessToken, api } from "../api.js";
import { html } from "../html.js";
import { on } from "../ws.js";
import { Perm, can, formatBytes, formatTime } from "./state.js";
import { Confirm, ErrorText, useAction, useLoad, uploadUrl } from "./ui.js";

/**
 * Uploads one file with progress (fetch has no upload progress).
 * @param {File} file
 * @param {string | null} folderId
 * @param {(fraction: number) => void} onProgress
 * @returns {Promise<any>}
 */
async function uploadWithProgress(file, folderId, onProgress) {
  const token = await accessToken();
  const form = new FormData();
  form.append("file", file, file.name);
  if (folderId) form.append("folder_id", folderId);
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", "/api/storage/files");
    xhr.setRequestHeader("Authorization", "Bearer " + token);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress(e.loaded / e.total);
    };
    xhr.onload = () => {
      /** @type {any} */
      let body = null;
      try {
        body = JSON.parse(xhr.responseText);
      } catch {
        // Plain text answers are reported by status below.
      }
      if (xhr.status >= 200 && xhr.status < 300) resolve(body);
      else reject(new Error((body && body.error) || `The server answered ${xhr.status}.`));
    };
    xhr.onerror = () => reject(new Error("The server cannot be reached. Check your connection."));
    xhr.send(form);
  });
}

let uploadSeq = 0;

export function FilesPage() {
  /** @type {[Array<{id: string | null, name: string}>, any]} */
  const [trail, setTrail] = useState([{ id: null, name: "Files" }]);
  const here = trail[trail.length - 1];
  const q = here.id ? encodeURIComponent(here.id) : "";
  const folders = useLoad(() => api("GET", `/api/storage/folders${q ? "?parent_id=" + q : ""}`), [here.id]);
  const files = useLoad(() => api("GET", `/api/storage/files${q ? "?folder_id=" + q : ""}`), [here.id]);
  const [uploads, setUploads] = useState(/** @type {Array<{key: number, name: string, progress: number, error: string}>} */ ([]));
  const [newFolder, setNewFolder] = useState("");
  const mkdir = useAction();
  const mayChange = can(Perm.UploadFiles);

  useEffect(() => {
    const reload = () => {
      folders.reload();
      files.reload();
    };
    const offs = ["storage.folder.create", "storage.folder.delete", "storage.file.create", "storage.file.delete"].map((t) => on(t, reload));
    return () => offs.forEach((off) => off());
  }, [here.id]);

  const upload = async (/** @type {FileList} */ list) => {
    for (const file of [...list]) {
      const key = ++uploadSeq;
      setUploads((u) => [...u, { key, name: file.name, progress: 0, error: "" }]);
      const set = (/** @type {any} */ patch) => setUploads((u) => u.map((x) => (x.key === key ? { ...x, ...patch } : x)));
      try {
        await uploadWithProgress(file, here.id, (p) => set({ progress: p }));
        set({ progress: 1 });
        files.reload();
      } catch (e) {
        set({ error: e.message });
      }
    }
  };

  return html`<div class="admin-page files-page">
    <h2>Files</h2>
    <nav aria-label="Folder path" class="crumbs">
      ${trail.map(
        (t, i) => html`${i > 0 && html`<span aria-hidden="true"> / </span>`}${i === trail.length - 1
            ? html`<span aria-current="location">${t.name}</span>`
            : html`<button type="button" class="link-button" onClick=${() => setTrail(trail.slice(0, i + 1))}>${t.name}</button>`}`,
      )}
    </nav>
    ${mayChange &&
    html`<div class="admin-toolbar">
      <form
        class="field-row"
        onSubmit=${async (/** @type {Event} */ e) => {
          e.preventDefault();
          const ok = await mkdir.run(() => api("POST", "/api/storage/folders", { name: newFolder, parent_id: here.id }));
          if (ok) {
            setNewFolder("");
            folders.reload();
          }
        }}
      >
        <div class="field">
          <label for="folder-name">Folder name</label>
          <input id="folder-name" type="text" value=${newFolder} onInput=${(/** @type {any} */ e) => setNewFolder(e.currentTarget.value)} />
        </div>
        <button type="submit" class="btn btn-secondary" disabled=${mkdir.busy}>New folder</button>
      </form>
      <div class="field">
        <label for="file-upload">Upload files</label>
        <input id="file-upload" type="file" multiple onChange=${(/** @type {any} */ e) => {
          if (e.currentTarget.files?.length) upload(e.currentTarget.files);
          e.currentTarget.value = "";
        }} />
      </div>
    </div>`}
    <${ErrorText} text=${mkdir.error || folders.error || files.error} />
    ${uploads.length > 0 &&
    html`<ul class="upload-list" aria-label="Uploads">
      ${uploads.map(
        (u) => html`<li key=${u.key}>
          <span>${u.name}</span>
          <progress max="1" value=${u.progress} aria-label=${`Uploading ${u.name}`}></progress>
          ${u.error ? html`<span class="form-error" role="alert">${u.error}</span>` : u.progress >= 1 ? html`<span class="admin-status">Uploaded</span>` : null}
        </li>`,
      )}
    </ul>`}
    <table class="admin-table files-table">
      <thead>
        <tr><th scope="col">Name</th><th scope="col">Size</th><th scope="col">Uploaded</th><th scope="col"><span class="visually-hidden">Actions</span></th></tr>
      </thead>
      <tbody>
        ${(folders.data ?? []).map(
          (/** @type {any} */ f) => html`<${FolderRow} key=${f.id} folder=${f} mayChange=${mayChange} onOpen=${() => setTrail([...trail, { id: f.id, name: f.name }])} onChanged=${() => folders.reload()} />`,
        )}
        ${(files.data ?? []).map(
          (/** @type {any} */ f) => html`<${FileRow}
            key=${f.id}
            file=${f}
            mayChange=${mayChange}
            targets=${[...trail.slice(0, -1), ...(folders.data ?? []).map((/** @type {any} */ x) => ({ id: x.id, name: x.name }))]}
            onChanged=${() => files.reload()}
          />`,
        )}
      </tbody>
    </table>
    ${folders.data && files.data && !folders.data.length && !files.data.length && html`<p class="muted">This folder is empty.</p>`}
  </div>`;
}

/** @param {{folder: any, mayChange: boolean, onOpen: () => void, onChanged: () => void}} props */
function FolderRow({ folder, mayChange, onOpen, onChanged }) {
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(folder.name);
  const [deleting, setDeleting] = useState(false);
  const act = useAction();
  return html`<tr>
    <td>
      ${renaming
        ? html`<form
            class="inline-form"
            onSubmit=${async (/** @type {Event} */ e) => {
              e.preventDefault();
              if (await act.run(() => api("PATCH", `/api/storage/folders/${encodeURIComponent(folder.id)}`, { name }))) {
                setRenaming(false);
                onChanged();
              }
            }}
          >
            <label class="visually-hidden" for=${"fold-" + folder.id}>New name for ${folder.name}</label>
            <input id=${"fold-" + folder.id} type="text" value=${name} onInput=${(/** @type {any} */ e) => setName(e.currentTarget.value)} />
            <button type="submit" class="btn btn-primary btn-small">Rename</button>
          </form>`
        : html`<button type="button" class="link-button" onClick=${onOpen}><span aria-hidden="true">📁 </span>${folder.name}</button>`}
      <${ErrorText} text=${act.error} />
    </td>
    <td class="muted">folder</td>
    <td>${formatTime(folder.created_at)}</td>
    <td class="row-actions">
      ${mayChange &&
      html`<button type="button" class="btn btn-ghost btn-small" aria-label=${`Rename folder ${folder.name}`} onClick=${() => setRenaming(!renaming)}>Rename</button>
        <button type="button" class="btn btn-ghost btn-small" aria-label=${`Delete folder ${folder.name}`} onClick=${() => setDeleting(true)}>Delete</button>`}
      ${deleting &&
      html`<${Confirm}
        title="Delete folder"
        question=${`Delete the folder ${folder.name} and the files directly in it? Files in its subfolders move to the top.`}
        confirm="Delete folder"
        onClose=${() => setDeleting(false)}
        onConfirm=${async () => {
          await api("DELETE", `/api/storage/folders/${encodeURIComponent(folder.id)}`);
          onChanged();
        }}
      />`}
    </td>
  </tr>`;
}

/** @param {{file: any, mayChange: boolean, targets: Array<{id: string | null, name: string}>, onChanged: () => void}} props */
function FileRow({ file, mayChange, targets, onChanged }) {
  const [mode, setMode] = useState(/** @type {"" | "rename" | "move"} */ (""));
  const [name, setName] = useState(file.name);
  const [target, setTarget] = useState("");
  const [deleting, setDeleting] = useState(false);
  const act = useAction();
  const path = `/api/storage/files/${encodeURIComponent(file.id)}`;
  return html`<tr>
    <td>
      <a href=${uploadUrl(file.url)} download=${file.name}>${file.name}</a>
      ${file.username && html` <span class="muted">by @${file.username}</span>`}
      ${mode === "rename" &&
      html`<form
        class="inline-form"
        onSubmit=${async (/** @type {Event} */ e) => {
          e.preventDefault();
          if (await act.run(() => api("PATCH", path, { name }))) {
            setMode("");
            onChanged();
          }
        }}
      >
        <label class="visually-hidden" for=${"ren-" + file.id}>New name for ${file.name}</label>
        <input id=${"ren-" + file.id} type="text" value=${name} onInput=${(/** @type {any} */ e) => setName(e.currentTarget.value)} />
        <button type="submit" class="btn btn-primary btn-small">Rename</button>
      </form>`}
      ${mode === "move" &&
      html`<form
        class="inline-form"
        onSubmit=${async (/** @type {Event} */ e) => {
          e.preventDefault();
          if (await act.run(() => api("PATCH", path, { move: true, folder_id: target || null }))) {
            setMode("");
            onChanged();
          }
        }}
      >
        <label for=${"mv-" + file.id}>Move to</label>
        <select id=${"mv-" + file.id} value=${target} onChange=${(/** @type {any} */ e) => setTarget(e.currentTarget.value)}>
          ${targets.map((t) => html`<option value=${t.id ?? ""} key=${t.id ?? "root"}>${t.id ? t.name : "Files (top)"}</option>`)}
        </select>
        <button type="submit" class="btn btn-primary btn-small">Move</button>
      </form>`}
      <${ErrorText} text=${act.error} />
    </td>
    <td>${formatBytes(file.size)}</td>
    <td>${formatTime(file.created_at)}</td>
    <td class="row-actions">
      ${mayChange &&
      html`<button type="button" class="btn btn-ghost btn-small" aria-label=${`Rename ${file.name}`} onClick=${() => setMode(mode === "rename" ? "" : "rename")}>Rename</button>
        <button type="button" class="btn btn-ghost btn-small" aria-label=${`Move ${file.name}`} disabled=${targets.length === 0} onClick=${() => {
          setTarget(targets[0]?.id ?? "");
          setMode(mode === "move" ? "" : "move");
        }}>Move</button>
        <button type="button" class="btn btn-ghost btn-small" aria-label=${`Delete ${file.name}`} onClick=${() => setDeleting(true)}>Delete</button>`}
      ${deleting &&
      html`<${Confirm}
        title="Delete file"
        question=${`Delete ${file.name}?`}
        confirm="Delete file"
        onClose=${() => setDeleting(false)}
        onConfirm=${async () => {
          await api("DELETE", path);
          onChanged();
        }}
      />`}
    </td>
  </tr>`;
}
