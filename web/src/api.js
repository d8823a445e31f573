// The REST client: JSON in and out, the bearer token, refreshing it before it
// runs out, and backing off when the server says 429.
//
// Refresh tokens are single use. Every tab of this origin shares one token
// pair (kept in IndexedDB); a refresh runs under a Web Lock, re-reads the
// stored pair first (another tab may have refreshed meanwhile), marks the
// refresh token spent before sending it, and tells the other tabs the new
// pair over a BroadcastChannel. A token whose fate is unknown (the answer was
// lost) is never sent again: the stored key signs in afresh instead.
import * as idb from "./idb.js";

export class ApiError extends Error {
  /**
   * @param {number} status HTTP status, 0 when the server could not be reached
   * @param {string} message the server's error text when it gave one
   */
  constructor(status, message) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

/**
 * What to show for a failed action: the server's own words when it gave
 * some, otherwise the error's message.
 * @param {unknown} e
 */
export function errorText(e) {
  if (e instanceof Error && e.message) return e.message;
  return "Something went wrong.";
}

/**
 * @typedef {object} TokenPair
 * @property {string} access
 * @property {string | null} refresh  null once sent (spent or fate unknown)
 * @property {number} expiresAt       local clock, milliseconds
 * @property {number} lifetime        milliseconds
 */

/**
 * @typedef {object} SessionHooks
 * @property {() => Promise<any>} relogin   signs in with the stored key; answers the authResponse
 * @property {(reason: string) => void} revoked  the server ended this session
 */

/** @type {TokenPair | null} */
let tokens = null;
/** @type {SessionHooks | null} */
let hooks = null;
/** @type {Promise<string> | null} */
let refreshing = null;
/** @type {ReturnType<typeof setTimeout> | undefined} */
let refreshTimer;

const LOCK = "zerv-auth";
const PUBLIC = new Set([
  "/api/health",
  "/api/server",
  "/api/source/info",
  "/api/auth/challenge",
  "/api/auth/verify",
  "/api/auth/refresh",
]);
const MAX_429_RETRIES = 5;

/** @type {BroadcastChannel | null} */
const channel = typeof BroadcastChannel === "function" ? new BroadcastChannel("zerv-session") : null;
/** @type {Set<(msg: any) => void>} */
const broadcastListeners = new Set();

if (channel) {
  channel.onmessage = (e) => {
    const msg = e.data;
    if (msg && msg.type === "tokens" && msg.pair) adopt(msg.pair);
    for (const fn of broadcastListeners) fn(msg);
  };
}

/** Tells the other tabs of this origin. @param {any} msg */
export function broadcast(msg) {
  channel?.postMessage(msg);
}

/** @param {(msg: any) => void} fn @returns {() => void} */
export function onBroadcast(fn) {
  broadcastListeners.add(fn);
  return () => broadcastListeners.delete(fn);
}

/** @param {SessionHooks} h */
export function installSession(h) {
  hooks = h;
}

/** Whether this tab holds a token pair. */
export function hasSession() {
  return tokens !== null;
}

/** @type {Promise<void>} */
let localChain = Promise.resolve();

/**
 * Runs fn while holding the cross-tab auth lock (a tab-local chain where the
 * browser has no Web Locks).
 * @template T
 * @param {() => Promise<T>} fn
 * @returns {Promise<T>}
 */
function withLock(fn) {
  if (globalThis.navigator && navigator.locks) {
    return /** @type {Promise<T>} */ (navigator.locks.request(LOCK, fn));
  }
  const run = localChain.then(fn, fn);
  localChain = run.then(
    () => {},
    () => {},
  );
  return run;
}

/**
 * Builds the stored pair from a login or refresh answer. The expiry is
 * measured on our own clock from the token's lifetime, so a server clock that
 * differs from ours does not matter.
 * @param {{access_token: string, refresh_token: string}} answer
 * @returns {TokenPair}
 */
function pairFrom(answer) {
  let lifetime = 15 * 60 * 1000;
  try {
    const part = answer.access_token.split(".")[1];
    const claims = JSON.parse(atob(part.replace(/-/g, "+").replace(/_/g, "/")));
    if (Number.isFinite(claims.exp) && Number.isFinite(claims.iat) && claims.exp > claims.iat) {
      lifetime = (claims.exp - claims.iat) * 1000;
    }
  } catch {
    // An unreadable token keeps the default lifetime; the server still decides.
  }
  return {
    access: answer.access_token,
    refresh: answer.refresh_token,
    expiresAt: Date.now() + lifetime,
    lifetime,
  };
}

/** How long before expiry a token is renewed. @param {TokenPair} p */
function margin(p) {
  return Math.min(60000, p.lifetime / 4);
}

/** @param {TokenPair | null | undefined} p */
function fresh(p) {
  return Boolean(p && p.access && p.expiresAt - Date.now() > margin(p));
}

/** @param {TokenPair} pair */
function adopt(pair) {
  tokens = pair;
  schedule();
}

function schedule() {
  clearTimeout(refreshTimer);
  if (!tokens) return;
  const wait = Math.max(0, tokens.expiresAt - margin(tokens) - Date.now());
  const stale = tokens.access;
  refreshTimer = setTimeout(() => {
    if (tokens && tokens.access === stale) {
      refresh(stale).catch(() => {
        // Unreachable server: the next request or reconnect tries again.
      });
    }
  }, wait);
}

/** @param {TokenPair} pair */
async function store(pair) {
  await idb.put("session", "tokens", pair);
  adopt(pair);
  broadcast({ type: "tokens", pair });
}

/**
 * Stores the answer of a fresh login and shares it with the other tabs.
 * @param {{access_token: string, refresh_token: string}} answer
 */
export async function adoptLogin(answer) {
  await withLock(() => store(pairFrom(answer)));
}

/** Forgets the token pair here and in storage (sign-out). */
export async function dropSession() {
  clearTimeout(refreshTimer);
  tokens = null;
  await idb.del("session", "tokens").catch(() => {});
}

/** Forgets the pair in this tab only (another tab signed out and cleared storage). */
export function forgetSession() {
  clearTimeout(refreshTimer);
  tokens = null;
}

/**
 * At start-up: a fresh pair another tab holds is taken over, a stored refresh
 * token is traded, and otherwise the stored key signs in. A refused refresh
 * here only means the browser was away too long, so the key signs in.
 * @returns {Promise<void>}
 */
export async function resume() {
  await withLock(async () => {
    const stored = /** @type {TokenPair | undefined} */ (await idb.get("session", "tokens"));
    if (fresh(stored)) {
      adopt(stored);
      return;
    }
    if (stored && stored.refresh) {
      const answer = await trade(stored).catch((e) => {
        if (e instanceof ApiError && e.status === 0) throw e;
        return null;
      });
      if (answer) {
        await store(pairFrom(answer));
        return;
      }
    }
    await store(pairFrom(await hooks.relogin()));
  });
}

/**
 * Sends a stored refresh token once: it is marked spent in storage first, so
 * neither another tab nor this one after a crash can send it again.
 * @param {TokenPair} stored
 */
async function trade(stored) {
  await idb.put("session", "tokens", { ...stored, refresh: null });
  if (tokens && tokens.access === stored.access) tokens = { ...tokens, refresh: null };
  return request("POST", "/api/auth/refresh", { refresh_token: stored.refresh }, {}, null);
}

/**
 * A new access token in place of `stale`, shared by every tab: one refresh at
 * a time, and none when another tab has already replaced `stale`.
 * @param {string | null} stale
 * @returns {Promise<string>}
 */
function refresh(stale) {
  if (refreshing) return refreshing;
  refreshing = withLock(async () => {
    const stored = /** @type {TokenPair | undefined} */ (await idb.get("session", "tokens"));
    if (!stored && !tokens) throw new ApiError(401, "not signed in");
    if (stored && stored.access !== stale && fresh(stored)) {
      adopt(stored);
      return stored.access;
    }
    const current = stored || tokens;
    if (current.refresh) {
      /** @type {any} */
      let answer;
      try {
        answer = await trade(current);
      } catch (e) {
        if (e instanceof ApiError && e.status === 401) {
          revoke(e.message);
          throw e;
        }
        if (!(e instanceof ApiError) || e.status === 0) throw e;
        answer = null; // consumed or broken on the server's side: sign in anew
      }
      if (answer) {
        const pair = pairFrom(answer);
        await store(pair);
        return pair.access;
      }
    }
    const pair = pairFrom(await hooks.relogin());
    await store(pair);
    return pair.access;
  }).finally(() => {
    refreshing = null;
  });
  return refreshing;
}

/**
 * Forces a new token pair now (after the socket dropped, to learn whether
 * the session still stands before reconnecting).
 * @returns {Promise<string>}
 */
export function refreshSession() {
  return refresh(tokens ? tokens.access : null);
}

/** @param {string} reason */
function revoke(reason) {
  clearTimeout(refreshTimer);
  tokens = null;
  hooks?.revoked(reason);
}

/**
 * A currently valid access token (refreshed first when it is about to expire).
 * @returns {Promise<string>}
 */
export async function accessToken() {
  if (!tokens) {
    const stored = /** @type {TokenPair | undefined} */ (await idb.get("session", "tokens").catch(() => null));
    if (!stored) throw new ApiError(401, "not signed in");
    if (fresh(stored)) adopt(stored);
    else return refresh(stored.access);
  }
  if (!fresh(tokens)) return refresh(tokens.access);
  return tokens.access;
}

/**
 * Calls the REST API.
 * @param {string} method
 * @param {string} path like "/api/channels", with any query
 * @param {any} [body] a plain object is sent as JSON; FormData, Blob, ArrayBuffer and strings as they are
 * @param {{headers?: Record<string, string>, signal?: AbortSignal, raw?: boolean, auth?: boolean}} [opts]
 * @returns {Promise<any>} the parsed JSON answer (null for an empty one), or the Response with `raw`
 */
export async function api(method, path, body, opts = {}) {
  const bare = path.split("?")[0];
  const needsToken = opts.auth !== false && !PUBLIC.has(bare);
  let token = needsToken ? await accessToken() : null;
  let res = await send(method, path, body, opts, token);
  if (needsToken && res.status === 401) {
    token = await refresh(token);
    res = await send(method, path, body, opts, token);
    if (res.status === 401) {
      const err = await errorOf(res.clone());
      revoke(err.message);
      if (!opts.raw) throw err;
    }
  }
  if (needsToken && res.status === 403) {
    const err = await errorOf(res.clone());
    // The authentication layer's own refusal: the account is banned.
    if (err.message === "you are banned") revoke(err.message);
  }
  if (opts.raw) return res;
  return answerOf(res);
}

/**
 * One exchange without token handling (the login routes use it).
 * @param {string} method
 * @param {string} path
 * @param {any} body
 * @param {{headers?: Record<string, string>, signal?: AbortSignal}} opts
 * @param {string | null} token
 */
async function request(method, path, body, opts, token) {
  return answerOf(await send(method, path, body, opts, token));
}

/**
 * Sends, waiting and retrying while the server answers 429 (honouring
 * Retry-After, otherwise doubling a jittered delay).
 * @param {string} method
 * @param {string} path
 * @param {any} body
 * @param {{headers?: Record<string, string>, signal?: AbortSignal}} opts
 * @param {string | null} token
 * @returns {Promise<Response>}
 */
async function send(method, path, body, opts, token) {
  /** @type {Record<string, string>} */
  const headers = { ...(opts.headers || {}) };
  /** @type {BodyInit | undefined} */
  let payload;
  if (body !== undefined && body !== null) {
    if (
      body instanceof FormData ||
      body instanceof Blob ||
      body instanceof ArrayBuffer ||
      ArrayBuffer.isView(body) ||
      body instanceof URLSearchParams ||
      typeof body === "string"
    ) {
      payload = /** @type {BodyInit} */ (body);
    } else {
      payload = JSON.stringify(body);
      headers["Content-Type"] = "application/json";
    }
  }
  if (token) headers.Authorization = "Bearer " + token;
  for (let attempt = 0; ; attempt++) {
    /** @type {Response} */
    let res;
    try {
      res = await fetch(path, {
        method,
        headers,
        body: payload,
        signal: opts.signal,
        credentials: "same-origin",
        cache: "no-store",
      });
    } catch (e) {
      if (e && e.name === "AbortError") throw e;
      throw new ApiError(0, "The server cannot be reached. Check your connection.");
    }
    if (res.status !== 429 || attempt >= MAX_429_RETRIES) return res;
    await sleep(retryDelay(res.headers.get("Retry-After"), attempt), opts.signal);
  }
}

/** @param {string | null} header @param {number} attempt */
function retryDelay(header, attempt) {
  if (header) {
    const seconds = Number(header);
    if (Number.isFinite(seconds) && seconds >= 0) return Math.min(seconds * 1000, 60000);
    const at = Date.parse(header);
    if (Number.isFinite(at)) return Math.min(Math.max(0, at - Date.now()), 60000);
  }
  const base = Math.min(8000, 250 * 2 ** attempt);
  return base / 2 + Math.random() * base;
}

/** @param {number} ms @param {AbortSignal} [signal] */
function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(resolve, ms);
    signal?.addEventListener(
      "abort",
      () => {
        clearTimeout(t);
        reject(signal.reason);
      },
      { once: true },
    );
  });
}

/** @param {Response} res */
async function answerOf(res) {
  if (!res.ok) throw await errorOf(res);
  const text = await res.text();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError(res.status, "The server sent an answer this client cannot read.");
  }
}

/**
 * The server's words for a failed answer: its {"error": ...} text, or the
 * plain text of the router's own answers.
 * @param {Response} res
 * @returns {Promise<ApiError>}
 */
async function errorOf(res) {
  let text = "";
  try {
    text = await res.text();
  } catch {
    // The body was lost; the status alone speaks.
  }
  let message = "";
  try {
    const json = JSON.parse(text);
    if (json && typeof json.error === "string") message = json.error;
  } catch {
    message = text.trim().slice(0, 300);
  }
  if (!message) message = `The server answered ${res.status} ${res.statusText}`.trim();
  return new ApiError(res.status, message);
}
