// File uploads with progress. Small files go in one multipart request; larger
// ones in chunks to a resumable session, so a dropped connection costs at most
// the chunk in flight: after it, the client asks the server how far it got
// and carries on from there.
import { signal } from "@preact/signals";
import { api, accessToken, ApiError } from "../api.js";

/** Files above this size are sent in chunks. */
export const CHUNKED_ABOVE = 4 * 1024 * 1024;
const DEFAULT_CHUNK = 256 * 1024;
// The server takes chunks of up to 300 KiB.
const MAX_CHUNK = 300 * 1024;

/**
 * @typedef {{filename: string, original: string, mime_type: string, size: number, url: string}} UploadAnswer
 * @typedef {{status: number, body: any, header(name: string): string | null}} XhrAnswer
 * @typedef {"uploading" | "waiting" | "done" | "failed" | "cancelled"} UploadState
 */

let nextKey = 1;

/** One file on its way to the server; its signals drive the progress bar. */
export class Upload {
  /** @param {File} file */
  constructor(file) {
    this.key = nextKey++;
    this.file = file;
    this.name = file.name || "file";
    this.size = file.size;
    /** bytes acknowledged or in flight, 0..size */
    this.sent = signal(0);
    /** @type {import("@preact/signals").Signal<UploadState>} */
    this.state = signal(/** @type {UploadState} */ ("uploading"));
    this.error = signal("");
    /** @type {UploadAnswer | null} */
    this.result = null;
    /** @type {XMLHttpRequest | null} */
    this.xhr = null;
    this.cancelled = false;
    /** @type {(() => void) | null} */
    this.wake = null;
    /** @type {Promise<UploadAnswer>} */
    this.done = this.run();
    // Callers read the outcome from `done` or the signals; nobody may be left
    // with an unhandled rejection when a person simply removes a file.
    this.done.catch(() => {});
  }

  get chunked() {
    return this.size > CHUNKED_ABOVE;
  }

  cancel() {
    this.cancelled = true;
    this.xhr?.abort();
    this.wake?.();
    if (this.state.value !== "done") this.state.value = "cancelled";
  }

  async run() {
    try {
      const answer = this.chunked ? await this.resumable() : await this.single();
      this.result = answer;
      this.sent.value = this.size;
      this.state.value = "done";
      return answer;
    } catch (e) {
      if (this.cancelled) {
        this.state.value = "cancelled";
      } else {
        this.error.value = e instanceof Error ? e.message : String(e);
        this.state.value = "failed";
      }
      throw e;
    }
  }

  /** @returns {Promise<UploadAnswer>} */
  async single() {
    for (let attempt = 0; ; attempt++) {
      const form = new FormData();
      form.append("file", this.file, this.name);
      const r = await this.request("POST", "/api/upload", form, {}, (loaded) => {
        this.sent.value = Math.min(loaded, this.size);
      });
      if (r.status === 201 || r.status === 200) return r.body;
      if (r.status === 0 || r.status === 429) {
        // Nothing of a single upload survives a broken request: start again.
        this.sent.value = 0;
        await this.pause(attempt, r);
        continue;
      }
      throw failure(r);
    }
  }

  /** @returns {Promise<UploadAnswer>} */
  async resumable() {
    let session = await this.init();
    let offset = 0;
    let failures = 0;
    let restarted = false;
    for (;;) {
      this.check();
      const chunk = Math.min(Math.max(session.chunk_size || DEFAULT_CHUNK, 1), MAX_CHUNK);
      const end = Math.min(offset + chunk, this.size);
      const body = this.file.slice(offset, end);
      const base = offset;
      const r = await this.request(
        "PATCH",
        "/api/upload/" + encodeURIComponent(session.upload_id),
        body,
        { "Upload-Offset": String(offset), "Content-Type": "application/offset+octet-stream" },
        (loaded) => {
          this.sent.value = Math.min(base + loaded, this.size);
        },
      );
      if (r.status === 201) return r.body;
      if (r.status === 200 && r.body && typeof r.body.offset === "number") {
        offset = r.body.offset;
        this.sent.value = offset;
        failures = 0;
        continue;
      }
      if (r.status === 404 && !restarted) {
        // The server forgot the session (it restarted, or the session expired):
        // begin once more from the start.
        restarted = true;
        session = await this.init();
        offset = 0;
        this.sent.value = 0;
        continue;
      }
      if (r.status === 0 || r.status === 409 || r.status === 429 || r.status >= 500) {
        // The chunk may or may not have arrived: ask where the server stands.
        if (r.status !== 409) await this.pause(failures++, r);
        const at = await this.offsetOf(session.upload_id, failures);
        if (at === null) {
          if (!restarted) {
            restarted = true;
            session = await this.init();
            offset = 0;
            this.sent.value = 0;
            continue;
          }
          throw new Error("upload session not found");
        }
        offset = at;
        this.sent.value = offset;
        continue;
      }
      throw failure(r);
    }
  }

  /** @returns {Promise<{upload_id: string, chunk_size: number}>} */
  async init() {
    for (let attempt = 0; ; attempt++) {
      this.check();
      try {
        return await api("POST", "/api/upload/init", { filename: this.name, size: this.size });
      } catch (e) {
        if (e instanceof ApiError && e.status === 0 && !this.cancelled) {
          await this.pause(attempt, null);
          continue;
        }
        throw e;
      }
    }
  }

  /**
   * The offset the server holds for a session, waiting out network failures;
   * null when the session is gone.
   * @param {string} id
   * @param {number} failures
   * @returns {Promise<number | null>}
   */
  async offsetOf(id, failures) {
    for (let attempt = failures; ; attempt++) {
      this.check();
      const r = await this.request("HEAD", "/api/upload/" + encodeURIComponent(id), null, {}, null);
      if (r.status === 204 || r.status === 200) {
        const v = Number(r.header("Upload-Offset"));
        if (Number.isFinite(v) && v >= 0) return v;
        throw new Error("the server did not say how much it has");
      }
      if (r.status === 404) return null;
      if (r.status === 0 || r.status === 429 || r.status >= 500) {
        await this.pause(attempt, r);
        continue;
      }
      throw failure(r);
    }
  }

  check() {
    if (this.cancelled) throw new Error("cancelled");
  }

  /**
   * Waits before the next try: Retry-After when the server gave one, else a
   * growing delay with jitter, cut short when the browser is back online.
   * @param {number} attempt
   * @param {XhrAnswer | null} r
   */
  pause(attempt, r) {
    this.check();
    this.state.value = "waiting";
    const after = r ? Number(r.header("Retry-After")) : NaN;
    const ms = Number.isFinite(after) && after > 0 ? after * 1000 : Math.min(8000, 400 * 2 ** Math.min(attempt, 5)) * (0.75 + Math.random() / 2);
    return new Promise((resolve) => {
      const finish = () => {
        clearTimeout(timer);
        window.removeEventListener("online", finish);
        this.wake = null;
        if (!this.cancelled) this.state.value = "uploading";
        resolve(undefined);
      };
      const timer = setTimeout(finish, ms);
      window.addEventListener("online", finish);
      this.wake = finish;
    });
  }

  /**
   * One XMLHttpRequest (fetch reports no upload progress). A network failure
   * answers status 0 instead of throwing; a 401 is tried once more with a
   * fresh token.
   * @param {string} method
   * @param {string} url
   * @param {XMLHttpRequestBodyInit | null} body
   * @param {Record<string, string>} headers
   * @param {((loaded: number) => void) | null} progress
   * @returns {Promise<XhrAnswer>}
   */
  async request(method, url, body, headers, progress) {
    let r = await this.xhrOnce(method, url, body, headers, progress);
    if (r.status === 401 && !this.cancelled) r = await this.xhrOnce(method, url, body, headers, progress);
    return r;
  }

  /**
   * @param {string} method
   * @param {string} url
   * @param {XMLHttpRequestBodyInit | null} body
   * @param {Record<string, string>} headers
   * @param {((loaded: number) => void) | null} progress
   * @returns {Promise<XhrAnswer>}
   */
  async xhrOnce(method, url, body, headers, progress) {
    this.check();
    let token;
    try {
      token = await accessToken();
    } catch (e) {
      if (e instanceof ApiError && e.status === 0) return { status: 0, body: null, header: () => null };
      throw e;
    }
    this.check();
    return new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      this.xhr = xhr;
      xhr.open(method, url);
      xhr.setRequestHeader("Authorization", "Bearer " + token);
      for (const [k, v] of Object.entries(headers)) xhr.setRequestHeader(k, v);
      xhr.responseType = "text";
      if (progress) xhr.upload.onprogress = (e) => progress(e.loaded);
      const settle = (/** @type {number} */ status) => {
        this.xhr = null;
        let parsed = null;
        if (status && xhr.responseText) {
          try {
            parsed = JSON.parse(xhr.responseText);
          } catch {
            parsed = null;
          }
        }
        resolve({ status, body: parsed, header: (name) => (status ? xhr.getResponseHeader(name) : null) });
      };
      xhr.onload = () => settle(xhr.status);
      xhr.onerror = () => settle(0);
      xhr.onabort = () => settle(0);
      xhr.ontimeout = () => settle(0);
      xhr.send(body);
    });
  }
}

/** An upload refused by the server, in the server's words. */
export class UploadError extends Error {
  /** @param {number} status @param {string} message */
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

/** @param {XhrAnswer} r */
function failure(r) {
  const text = r.body && typeof r.body.error === "string" ? r.body.error : `upload failed (${r.status})`;
  return new UploadError(r.status, text);
}

/**
 * Byte count for people: 0 B, 512 B, 1.5 KB, 12 MB.
 * @param {number} n
 */
export function formatSize(n) {
  if (!Number.isFinite(n) || n < 0) return "";
  if (n < 1024) return n + " B";
  const units = ["KB", "MB", "GB", "TB"];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return (v < 10 ? v.toFixed(1).replace(/\.0$/, "") : Math.round(v)) + " " + units[u];
}
