// The one WebSocket to /api/ws: events in, small client events out, and
// reconnecting with exponential back-off and jitter when it drops.
import { signal } from "@preact/signals";
import { ApiError, accessToken, api, refreshSession } from "./api.js";

/** @type {import("@preact/signals").Signal<"connecting" | "open" | "reconnecting" | "closed">} */
export const connection = signal("closed");

/** @typedef {(payload: any, event: {type: string, payload: any}) => void} Listener */

/** @type {Map<string, Set<Listener>>} */
const listeners = new Map();
/** @type {Set<() => void>} */
const reconnectHooks = new Set();

/** @type {WebSocket | null} */
let socket = null;
let wanted = false;
let everOpened = false;
let attempt = 0;
/** @type {ReturnType<typeof setTimeout> | undefined} */
let retryTimer;
// Counts start/stop calls so an attempt begun before a stop gives up.
let generation = 0;

/** @type {(() => Promise<unknown>) | null} */
let sessionCheck = null;

const BASE_DELAY = 500;
const MAX_DELAY = 15000;

/**
 * Subscribes to one event type ("*" for all).
 * @param {string} type
 * @param {Listener} fn
 * @returns {() => void} unsubscribe
 */
export function on(type, fn) {
  let set = listeners.get(type);
  if (!set) listeners.set(type, (set = new Set()));
  set.add(fn);
  return () => set.delete(fn);
}

/**
 * Sends a client event; dropped while the socket is not open.
 * @param {string} type
 * @param {any} payload
 */
export function send(type, payload) {
  if (socket && socket.readyState === WebSocket.OPEN && connection.value === "open") {
    socket.send(JSON.stringify({ type, payload }));
  }
}

/**
 * Called after every reconnect (not the first connect), so views can fetch
 * what they missed while the socket was down.
 * @param {() => void} fn
 * @returns {() => void} unsubscribe
 */
export function onReconnect(fn) {
  reconnectHooks.add(fn);
  return () => reconnectHooks.delete(fn);
}

/**
 * Sets the authenticated request made before each reconnect: the server's
 * refusal (a ban, an ended token) then ends the session with its words
 * rather than a socket that only fails to open.
 * @param {() => Promise<unknown>} fn
 */
export function setSessionCheck(fn) {
  sessionCheck = fn;
}

/** Opens the socket for a signed-in session. */
export function start() {
  if (wanted) return;
  wanted = true;
  everOpened = false;
  attempt = 0;
  generation++;
  connection.value = "connecting";
  open(generation);
}

/** Closes the socket for good (sign-out). */
export function stop() {
  wanted = false;
  generation++;
  clearTimeout(retryTimer);
  const s = socket;
  socket = null;
  if (s) {
    s.onclose = null;
    s.onmessage = null;
    s.onerror = null;
    s.close(1000);
  }
  connection.value = "closed";
}

/** @param {number} gen */
async function open(gen) {
  /** @type {string} */
  let token;
  try {
    token = await accessToken();
  } catch (e) {
    if (gen !== generation) return;
    if (e instanceof ApiError && e.status === 0) retry(gen);
    else stop(); // no session any more; the session module shows sign-in
    return;
  }
  if (gen !== generation) return;
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  /** @type {WebSocket} */
  let ws;
  try {
    ws = new WebSocket(`${scheme}//${location.host}/api/ws?token=${encodeURIComponent(token)}`);
  } catch {
    connection.value = "reconnecting";
    retry(gen);
    return;
  }
  socket = ws;
  ws.onopen = () => {
    if (gen !== generation) return;
    attempt = 0;
    connection.value = "open";
    if (everOpened) {
      for (const fn of reconnectHooks) safely(fn);
    }
    everOpened = true;
  };
  ws.onmessage = (e) => {
    if (typeof e.data !== "string") return;
    /** @type {any} */
    let event;
    try {
      event = JSON.parse(e.data);
    } catch {
      return;
    }
    if (!event || typeof event.type !== "string") return;
    dispatch(event);
  };
  ws.onclose = () => {
    if (socket === ws) socket = null;
    if (gen !== generation || !wanted) return;
    connection.value = "reconnecting";
    retry(gen);
  };
}

/** @param {{type: string, payload: any}} event */
function dispatch(event) {
  for (const key of [event.type, "*"]) {
    const set = listeners.get(key);
    if (!set) continue;
    for (const fn of [...set]) safely(() => fn(event.payload, event));
  }
}

/** @param {() => void} fn */
function safely(fn) {
  try {
    fn();
  } catch (e) {
    // One broken view must not stop the others from hearing the event.
    console.error(e);
  }
}

/**
 * Waits a jittered, doubling delay, checks that the server is back and the
 * session still stands (an authenticated request, refused for a banned
 * user, and a refresh, refused once the account signed out elsewhere), then
 * connects again.
 * @param {number} gen
 */
function retry(gen) {
  clearTimeout(retryTimer);
  const ceiling = Math.min(MAX_DELAY, BASE_DELAY * 2 ** attempt);
  const delay = ceiling / 2 + Math.random() * (ceiling / 2);
  attempt++;
  retryTimer = setTimeout(() => reconnect(gen), delay);
}

/** @param {number} gen */
async function reconnect(gen) {
  if (gen !== generation) return;
  try {
    await api("GET", "/api/health");
  } catch {
    if (gen === generation) retry(gen);
    return;
  }
  if (gen !== generation) return;
  try {
    if (sessionCheck) await sessionCheck();
    if (gen !== generation) return;
    await refreshSession();
  } catch (e) {
    if (gen !== generation) return;
    if (e instanceof ApiError && e.status === 0) retry(gen);
    else if (e instanceof ApiError && (e.status === 401 || e.status === 403)) stop();
    else retry(gen);
    return;
  }
  if (gen === generation) open(gen);
}

// Back online: try now rather than at the end of a long back-off.
if (typeof window !== "undefined") {
  window.addEventListener("online", () => {
    if (wanted && connection.value === "reconnecting") {
      clearTimeout(retryTimer);
      attempt = 0;
      reconnect(generation);
    }
  });
}
