// Who is signed in, and the way there: sign-up with a new key, signing in
// again with the stored key, the backup offer, restoring a backup, signing
// out, and a session the server ends (ban, sign-out elsewhere).
import { signal } from "@preact/signals";
import * as apiModule from "./api.js";
import { ApiError, api } from "./api.js";
import * as idb from "./idb.js";
import * as keys from "./keys.js";
import * as ws from "./ws.js";

/** @type {import("@preact/signals").Signal<any>} the signed-in user's record, or null */
export const me = signal(null);
/** @type {import("@preact/signals").Signal<any>} GET /api/server's answer, or null until known */
export const serverInfo = signal(null);
/** @type {import("@preact/signals").Signal<"loading" | "insecure" | "signed-out" | "backup-offer" | "signed-in">} */
export const phase = signal("loading");

/**
 * Why the sign-in view is shown, when the server said so: its words, and
 * whether the session was ended rather than left.
 * @type {import("@preact/signals").Signal<{message: string, ended: boolean} | null>}
 */
export const notice = signal(null);
/**
 * What this browser holds of an account: its username once registered.
 * @type {import("@preact/signals").Signal<{username: string, registered: boolean} | null>}
 */
export const storedAccount = signal(null);
/** The server invite code from an invite link (`?invite=`). */
export const pendingInvite = signal("");
/** The group invite code from a group invite link (`?group_invite=`), joined once signed in. */
export const pendingGroupInvite = signal("");
/** Set when the display name asked for at sign-up could not be saved (the server's words). */
export const signUpWarning = signal("");

/**
 * @typedef {object} StoredIdentity
 * @property {CryptoKey} signKey
 * @property {string} publicKey
 * @property {CryptoKey} dhKey
 * @property {string} dhPublicKey
 * @property {string | null} userId    null until the server has registered the key
 * @property {string} username
 * @property {{reason: string} | null} signedOut  set by a sign-out, so a reload does not sign in again
 */

/** @type {StoredIdentity | null} */
let identity = null;
let booted = false;

/**
 * While set, the server has just timed this user out and a sign-in attempt
 * is asking for its words (the time remaining), which then explain the end
 * of the session better than a refused token does.
 * @type {Promise<string | null> | null}
 */
let timeoutProbe = null;

apiModule.installSession({
  relogin: () => loginWithKey(),
  revoked: async (reason) => {
    if (timeoutProbe) reason = (await timeoutProbe) || reason;
    void endSession(reason, { ended: true, tellServer: false, tellTabs: true });
  },
});

apiModule.onBroadcast((msg) => {
  if (!msg || typeof msg.type !== "string") return;
  if (msg.type === "signed-out") {
    void endSession(msg.reason || "", { ended: Boolean(msg.ended), tellServer: false, tellTabs: false, local: true });
  } else if (msg.type === "signed-in" && phase.value === "signed-out") {
    void boot();
  } else if (msg.type === "backup-done" && phase.value === "backup-offer") {
    enterServer();
  }
});

ws.setSessionCheck(() => (me.value ? api("GET", `/api/users/${encodeURIComponent(me.value.id)}`) : Promise.resolve()));

ws.on("member.leave", (payload) => {
  // Sent to everyone when a member is banned; for us, the API then refuses
  // with the server's reason, which ends the session.
  if (me.value && payload && payload.id === me.value.id) {
    api("GET", `/api/users/${encodeURIComponent(me.value.id)}`).catch(() => {});
  }
});
ws.on("member.timeout", (payload) => {
  if (!me.value || !payload || payload.id !== me.value.id || timeoutProbe) return;
  timeoutProbe = probeTimeout();
  void timeoutProbe.then((reason) => {
    timeoutProbe = null;
    if (reason) void endSession(reason, { ended: true, tellServer: false, tellTabs: true });
  });
});
ws.on("server.update", (payload) => {
  if (serverInfo.value && payload) serverInfo.value = { ...serverInfo.value, ...payload };
});
ws.on("member.update", (payload) => {
  if (me.value && payload && payload.id === me.value.id) me.value = payload;
});

/** Reads the invite codes an invite link brought. */
function readInviteParams() {
  const params = new URLSearchParams(location.search);
  const invite = params.get("invite");
  const group = params.get("group_invite");
  if (invite) pendingInvite.value = invite.trim();
  if (group) pendingGroupInvite.value = group.trim();
}

/** Drops the server invite from the address once it has been used. */
function clearInviteParam() {
  const url = new URL(location.href);
  if (!url.searchParams.has("invite")) return;
  url.searchParams.delete("invite");
  history.replaceState(history.state, "", url.pathname + url.search + url.hash);
}

async function loadServerInfo() {
  try {
    serverInfo.value = await api("GET", "/api/server");
  } catch {
    // The sign-in views say so when an action fails; the name is cosmetic.
  }
}

/** Starts the client: decides what to show and signs in with a stored key. */
export async function boot() {
  if (!booted) {
    booted = true;
    if (!keys.cryptoAvailable()) {
      phase.value = "insecure";
      return;
    }
    readInviteParams();
    void loadServerInfo();
  }
  identity = await idb.get("identity", "self").catch(() => null);
  storedAccount.value = identity ? { username: identity.username, registered: Boolean(identity.userId) } : null;
  if (!identity || !identity.userId) {
    phase.value = "signed-out";
    return;
  }
  if (identity.signedOut) {
    if (identity.signedOut.reason) notice.value = { message: identity.signedOut.reason, ended: true };
    phase.value = "signed-out";
    return;
  }
  try {
    await apiModule.resume();
    me.value = await api("GET", `/api/users/${encodeURIComponent(identity.userId)}`);
  } catch (e) {
    notice.value = { message: messageOf(e), ended: e instanceof ApiError && e.status === 403 };
    apiModule.forgetSession();
    phase.value = "signed-out";
    return;
  }
  const pendingSeed = await idb.get("backup", "seed").catch(() => null);
  if (pendingSeed) {
    phase.value = "backup-offer";
  } else {
    enterServer();
  }
}

/** @param {unknown} e */
export function messageOf(e) {
  if (e instanceof Error && e.message) return e.message;
  return "Something went wrong.";
}

/**
 * Challenge and verify with the stored key: the server's authResponse.
 * @param {{username?: string, invite?: string}} [registration]
 */
async function loginWithKey(registration) {
  if (!identity) throw new ApiError(401, "This browser holds no key for this server.");
  const query = registration && registration.invite ? `?invite=${encodeURIComponent(registration.invite)}` : "";
  /** @type {{public_key: string, username?: string}} */
  const body = { public_key: identity.publicKey };
  if (registration && registration.username) body.username = registration.username;
  const { nonce } = await api("POST", "/api/auth/challenge" + query, body);
  const signature = await keys.sign(identity.signKey, keys.hexToBytes(nonce));
  return api("POST", "/api/auth/verify", { public_key: identity.publicKey, nonce, signature });
}

/**
 * Signs in once more after a timeout: the server refuses with the time
 * remaining (the reason to show); should the timeout already be over, the
 * new pair is simply used.
 * @returns {Promise<string | null>}
 */
async function probeTimeout() {
  try {
    await apiModule.adoptLogin(await loginWithKey());
    return null;
  } catch (e) {
    return e instanceof ApiError && e.status === 403 ? e.message : null;
  }
}

/** @param {StoredIdentity} next */
async function saveIdentity(next) {
  identity = next;
  await idb.put("identity", "self", next);
  storedAccount.value = { username: next.username, registered: Boolean(next.userId) };
}

/**
 * Creates the account: a new key (or the one made by an earlier attempt
 * that the server never registered), then challenge and verify with the
 * username and invite. Throws ApiError with the server's words.
 * @param {{username: string, displayName?: string, invite?: string}} form
 */
export async function register(form) {
  if (!identity || identity.userId) {
    const { identity: made, seed } = await keys.createIdentity();
    // Stored before the server hears of it, so an account never exists
    // without its key on this side.
    await idb.put("backup", "seed", seed);
    seed.fill(0);
    await saveIdentity({ ...made, userId: null, username: form.username, signedOut: null });
  }
  const answer = await loginWithKey({ username: form.username, invite: form.invite });
  await saveIdentity({ ...identity, userId: answer.user.id, username: answer.user.username, signedOut: null });
  await apiModule.adoptLogin(answer);
  me.value = answer.user;
  notice.value = null;
  signUpWarning.value = "";
  clearInviteParam();
  const displayName = (form.displayName || "").trim();
  if (displayName && displayName !== answer.user.display_name) {
    try {
      me.value = await api("PATCH", "/api/users/me", { display_name: displayName });
    } catch (e) {
      signUpWarning.value = `Your display name was not saved: ${messageOf(e)}`;
    }
  }
  apiModule.broadcast({ type: "signed-in" });
  phase.value = "backup-offer";
}

/** Signs in again with the key this browser holds (the sign-in view's button). */
export async function signIn() {
  const answer = await loginWithKey();
  await saveIdentity({ ...identity, username: answer.user.username, signedOut: null });
  await apiModule.adoptLogin(answer);
  me.value = answer.user;
  notice.value = null;
  apiModule.broadcast({ type: "signed-in" });
  const pendingSeed = await idb.get("backup", "seed").catch(() => null);
  if (pendingSeed) phase.value = "backup-offer";
  else enterServer();
}

/**
 * The backup file's text for the key made at sign-up.
 * @param {string} passphrase
 * @returns {Promise<{text: string, filename: string}>}
 */
export async function makeBackup(passphrase) {
  const seed = /** @type {keys.Bytes | undefined} */ (await idb.get("backup", "seed"));
  if (!seed) throw new Error("The key can no longer be exported: the backup offer has closed.");
  const text = await keys.encryptBackup(seed, passphrase, {
    publicKey: identity.publicKey,
    username: identity.username,
    server: location.origin,
  });
  seed.fill(0);
  const host = location.host.replace(/[^A-Za-z0-9.-]+/g, "-");
  const name = identity.username.replace(/[^A-Za-z0-9_-]+/g, "") || "key";
  return { text, filename: `zerv-${name}-${host}.key.json` };
}

/** Closes the backup offer: the seed is forgotten and the server opens. */
export async function finishBackupOffer() {
  await idb.del("backup", "seed");
  apiModule.broadcast({ type: "backup-done" });
  enterServer();
}

function enterServer() {
  phase.value = "signed-in";
  ws.start();
}

/**
 * Signs in with a key backup file: the seed is re-imported non-extractable
 * and replaces whatever key this browser held for this server.
 * @param {string} fileText
 * @param {string} passphrase
 */
export async function restoreBackup(fileText, passphrase) {
  const opened = await keys.decryptBackup(fileText, passphrase);
  /** @type {keys.Identity} */
  let restored;
  try {
    restored = await keys.identityFromSeed(opened.seed);
  } finally {
    opened.seed.fill(0);
  }
  if (restored.publicKey !== opened.publicKey) {
    throw new keys.BackupError("This key backup is damaged: its key does not match the key it names.");
  }
  const previous = identity;
  identity = { ...restored, userId: null, username: opened.username, signedOut: null };
  /** @type {any} */
  let answer;
  try {
    answer = await loginWithKey();
  } catch (e) {
    identity = previous;
    if (e instanceof ApiError && e.status === 404) {
      throw new ApiError(404, `This key has no account on this server (the server said: ${e.message}).`);
    }
    throw e;
  }
  // A key made here earlier and never backed up goes with the old identity.
  await idb.del("backup", "seed");
  await apiModule.dropSession();
  await saveIdentity({ ...identity, userId: answer.user.id, username: answer.user.username });
  await apiModule.adoptLogin(answer);
  me.value = answer.user;
  notice.value = null;
  apiModule.broadcast({ type: "signed-in" });
  enterServer();
}

/**
 * Signs out: the server drops this account's refresh tokens and sockets,
 * and this browser keeps its key but does not sign in again by itself.
 * @param {string} [reason] shown on the sign-in view
 */
export async function signOut(reason) {
  await endSession(reason || "", { ended: false, tellServer: true, tellTabs: true });
}

/**
 * @param {string} reason
 * @param {{ended: boolean, tellServer: boolean, tellTabs: boolean, local?: boolean}} how
 */
async function endSession(reason, how) {
  if (phase.value === "signed-out" && !how.tellServer && me.value === null) {
    // Already out: the first reason given is the telling one.
    if (reason && !notice.value) notice.value = { message: reason, ended: how.ended };
    return;
  }
  ws.stop();
  if (how.tellServer && apiModule.hasSession()) {
    await api("POST", "/api/auth/logout").catch(() => {});
  }
  if (how.local) apiModule.forgetSession();
  else await apiModule.dropSession();
  if (identity && !how.local) {
    await saveIdentity({ ...identity, signedOut: { reason: how.ended ? reason : "" } });
  } else if (identity) {
    identity = { ...identity, signedOut: { reason: how.ended ? reason : "" } };
  }
  me.value = null;
  notice.value = reason ? { message: reason, ended: how.ended } : null;
  phase.value = "signed-out";
  if (how.tellTabs) apiModule.broadcast({ type: "signed-out", reason, ended: how.ended });
}
