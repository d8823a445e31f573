// The views before the server opens: sign-up, signing in again with the
// stored key, restoring a key backup, and the backup offer after sign-up.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { html } from "../html.js";
import * as session from "../session.js";

const INVITE_ERRORS = new Set([
  "invite code required",
  "invalid invite code",
  "invite code expired",
  "invite code fully used",
]);
const USERNAME_ERRORS = /^username /;
const MIN_PASSPHRASE = 8;

/** @param {string} text */
function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

/** The server's name, icon and description above every sign-in view. */
function ServerHeader() {
  const info = session.serverInfo.value;
  const name = (info && info.name) || "zerv";
  return html`<header class="auth-server">
    ${info && info.icon_url
      ? html`<img class="auth-server-icon" src=${info.icon_url} alt="" width="48" height="48" />`
      : html`<div class="auth-server-icon auth-server-icon-letter" aria-hidden="true">${name.slice(0, 1).toUpperCase()}</div>`}
    <div>
      <p class="auth-server-name">${name}</p>
      ${info && info.description ? html`<p class="auth-server-desc">${info.description}</p>` : null}
    </div>
  </header>`;
}

/**
 * Puts the focus on the view's first field (or heading) when it appears.
 * @param {import("preact").RefObject<HTMLElement>} ref
 */
function useAutoFocus(ref) {
  // Before paint, so that keys pressed right away already land there.
  useLayoutEffect(() => {
    ref.current?.focus();
  }, []);
}

/** A message from the server (or a local check) where the action was. */
function Alert({ id, message }) {
  if (!message) return null;
  return html`<p id=${id} class="form-error" role="alert">${message}</p>`;
}

/** The sign-in screen: which view depends on what this browser holds. */
export function AuthScreen() {
  const stored = session.storedAccount.value;
  const [mode, setMode] = useState(stored && stored.registered ? "signin" : "signup");
  useEffect(() => {
    if (stored && stored.registered && mode === "signup") setMode("signin");
  }, [stored && stored.registered]);
  let view;
  if (mode === "restore") view = html`<${RestoreView} onBack=${() => setMode(stored && stored.registered ? "signin" : "signup")} />`;
  else if (mode === "signin") view = html`<${SignInView} onRestore=${() => setMode("restore")} />`;
  else view = html`<${SignUpView} onRestore=${() => setMode("restore")} />`;
  return html`<main class="auth" id="main">
    <div class="auth-card">
      <${ServerHeader} />
      ${view}
    </div>
  </main>`;
}

function SignUpView({ onRestore }) {
  const [username, setUsername] = useState("");
  const [displayName, setDisplayName] = useState("");
  const [invite, setInvite] = useState(session.pendingInvite.value);
  const [askInvite, setAskInvite] = useState(Boolean(session.pendingInvite.value));
  const [busy, setBusy] = useState(false);
  /** @type {[{field: string, message: string} | null, any]} */
  const [error, setError] = useState(null);
  const first = useRef(null);
  const inviteRef = useRef(null);
  useAutoFocus(first);
  useLayoutEffect(() => {
    if (askInvite && error && error.field === "invite") inviteRef.current?.focus();
  }, [askInvite, error]);

  /** @param {Event} e */
  async function submit(e) {
    e.preventDefault();
    if (busy) return;
    if (utf8Length(displayName) > 64) {
      setError({ field: "display", message: "The display name may have at most 64 bytes." });
      return;
    }
    setBusy(true);
    setError(null);
    try {
      // The server keeps a name as sent; surrounding spaces are never meant.
      await session.register({ username: username.trim(), displayName, invite: askInvite ? invite.trim() : "" });
    } catch (err) {
      const message = session.messageOf(err);
      let field = "form";
      if (INVITE_ERRORS.has(message)) {
        field = "invite";
        setAskInvite(true);
      } else if (USERNAME_ERRORS.test(message) || message === "username or public key already taken") {
        field = "username";
      }
      setError({ field, message });
      setBusy(false);
    }
  }

  const err = (/** @type {string} */ field) => (error && error.field === field ? error.message : "");
  return html`<section aria-labelledby="signup-title">
    <h1 id="signup-title">Create your account</h1>
    <form class="form" onSubmit=${submit} novalidate>
      <div class="field">
        <label for="signup-username">Username</label>
        <input id="signup-username" ref=${first} name="username" autocomplete="username"
          autocapitalize="none" spellcheck=${false} required maxlength="64"
          aria-invalid=${err("username") ? "true" : undefined}
          aria-describedby=${err("username") ? "signup-username-error" : "signup-username-hint"}
          value=${username} onInput=${(e) => setUsername(e.currentTarget.value)} />
        ${err("username")
          ? html`<${Alert} id="signup-username-error" message=${err("username")} />`
          : html`<p id="signup-username-hint" class="field-hint">2–32 letters, digits, _ or -. Others see it; it cannot be changed.</p>`}
      </div>
      <div class="field">
        <label for="signup-display">Display name</label>
        <input id="signup-display" name="display_name" autocomplete="nickname"
          aria-invalid=${err("display") ? "true" : undefined}
          aria-describedby=${err("display") ? "signup-display-error" : "signup-display-hint"}
          value=${displayName} onInput=${(e) => setDisplayName(e.currentTarget.value)} />
        ${err("display")
          ? html`<${Alert} id="signup-display-error" message=${err("display")} />`
          : html`<p id="signup-display-hint" class="field-hint">Optional: the name shown beside your messages.</p>`}
      </div>
      ${askInvite
        ? html`<div class="field">
            <label for="signup-invite">Invite code</label>
            <input id="signup-invite" ref=${inviteRef} name="invite" autocomplete="off"
              autocapitalize="none" spellcheck=${false}
              aria-invalid=${err("invite") ? "true" : undefined}
              aria-describedby=${err("invite") ? "signup-invite-error" : "signup-invite-hint"}
              value=${invite} onInput=${(e) => setInvite(e.currentTarget.value)} />
            ${err("invite")
              ? html`<${Alert} id="signup-invite-error" message=${err("invite")} />`
              : html`<p id="signup-invite-hint" class="field-hint">This server lets people in by invite: paste the code you were given.</p>`}
          </div>`
        : null}
      <div class="callout callout-warning" id="signup-key-warning">
        <p><strong>Your account is a key, not a password.</strong> It is made in this browser and never leaves it.
        There is no password to reset: if this browser's data is lost and you have no key backup, the account
        is lost for good — also when it is the server owner's. You can download a backup right after this step.</p>
      </div>
      <${Alert} id="signup-error" message=${err("form")} />
      <div class="actions">
        <button type="submit" class="btn btn-primary" disabled=${busy} aria-describedby="signup-key-warning">
          ${busy ? "Creating account…" : "Create account"}
        </button>
      </div>
    </form>
    <div class="auth-alt">
      <p>Already have an account on this server, made in another browser?</p>
      <button type="button" class="btn btn-secondary" onClick=${onRestore}>Sign in with a key backup</button>
    </div>
  </section>`;
}

function SignInView({ onRestore }) {
  const stored = session.storedAccount.value;
  const note = session.notice.value;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const heading = useRef(null);
  useAutoFocus(heading);

  async function signIn() {
    if (busy) return;
    setBusy(true);
    setError("");
    try {
      await session.signIn();
    } catch (err) {
      setError(session.messageOf(err));
      setBusy(false);
    }
  }

  return html`<section aria-labelledby="signin-title">
    <h1 id="signin-title" tabindex="-1" ref=${heading}>
      ${note && note.ended ? "You were signed out" : "Welcome back"}
    </h1>
    ${note
      ? html`<div class=${"callout " + (note.ended ? "callout-danger" : "callout-info")} role="status">
          <p>${note.ended ? "The server ended your session. It said: " : ""}<span class="server-words">${note.message}</span></p>
          ${note.ended
            ? html`<p class="field-hint">That happens when the account is banned or timed out, or signs out in another browser.</p>`
            : null}
        </div>`
      : null}
    <p>This browser holds the key of <strong>${stored ? stored.username : ""}</strong> for this server.</p>
    <${Alert} id="signin-error" message=${error} />
    <div class="actions">
      <button type="button" class="btn btn-primary" onClick=${signIn} disabled=${busy}>
        ${busy ? "Signing in…" : "Sign in"}
      </button>
    </div>
    <div class="auth-alt">
      <p>Another account from a key backup?</p>
      <button type="button" class="btn btn-secondary" onClick=${onRestore}>Sign in with a key backup</button>
    </div>
  </section>`;
}

function RestoreView({ onBack }) {
  const stored = session.storedAccount.value;
  const [file, setFile] = useState(/** @type {File | null} */ (null));
  const [passphrase, setPassphrase] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const heading = useRef(null);
  useAutoFocus(heading);

  /** @param {Event} e */
  async function submit(e) {
    e.preventDefault();
    if (busy) return;
    if (!file) {
      setError("Choose the key backup file first.");
      return;
    }
    if (file.size > 65536) {
      setError("This file is too large to be a zerv key backup.");
      return;
    }
    setBusy(true);
    setError("");
    try {
      const text = await file.text();
      await session.restoreBackup(text, passphrase);
    } catch (err) {
      setError(session.messageOf(err));
      setBusy(false);
    }
  }

  return html`<section aria-labelledby="restore-title">
    <h1 id="restore-title" tabindex="-1" ref=${heading}>Sign in with a key backup</h1>
    <p>Choose the key backup file you downloaded when you made the account, and type its passphrase.
    The key is decrypted here, in this browser; neither the file nor the passphrase is sent anywhere.</p>
    ${stored && stored.registered
      ? html`<p class="callout callout-warning">The key this browser holds now, for <strong>${stored.username}</strong>,
          is replaced. Keep its backup if you want to use that account again.</p>`
      : null}
    <form class="form" onSubmit=${submit} novalidate>
      <div class="field">
        <label for="restore-file">Key backup file</label>
        <input id="restore-file" type="file" accept=".json,application/json"
          onChange=${(e) => setFile(e.currentTarget.files[0] || null)} />
      </div>
      <div class="field">
        <label for="restore-passphrase">Passphrase</label>
        <input id="restore-passphrase" type="password" autocomplete="current-password"
          value=${passphrase} onInput=${(e) => setPassphrase(e.currentTarget.value)} />
      </div>
      <${Alert} id="restore-error" message=${error} />
      <div class="actions">
        <button type="submit" class="btn btn-primary" disabled=${busy}>
          ${busy ? "Opening the backup…" : "Restore and sign in"}
        </button>
        <button type="button" class="btn btn-secondary" onClick=${onBack} disabled=${busy}>Back</button>
      </div>
    </form>
  </section>`;
}

/** Right after sign-up: the one chance to save the key. */
export function BackupOffer() {
  const user = session.me.value;
  const warning = session.signUpWarning.value;
  const [passphrase, setPassphrase] = useState("");
  const [repeat, setRepeat] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [saved, setSaved] = useState("");
  const heading = useRef(null);
  useAutoFocus(heading);

  /** @param {Event} e */
  async function download(e) {
    e.preventDefault();
    if (busy) return;
    if ([...passphrase].length < MIN_PASSPHRASE) {
      setError(`Choose a passphrase of at least ${MIN_PASSPHRASE} characters.`);
      return;
    }
    if (passphrase !== repeat) {
      setError("The two passphrases differ.");
      return;
    }
    setBusy(true);
    setError("");
    try {
      const { text, filename } = await session.makeBackup(passphrase);
      const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
      const a = document.createElement("a");
      a.href = url;
      a.download = filename;
      a.rel = "noopener";
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      setSaved(filename);
    } catch (err) {
      setError(session.messageOf(err));
    }
    setBusy(false);
  }

  async function next() {
    setBusy(true);
    try {
      await session.finishBackupOffer();
    } catch (err) {
      setError(session.messageOf(err));
      setBusy(false);
    }
  }

  return html`<main class="auth" id="main">
    <div class="auth-card">
      <${ServerHeader} />
      <section aria-labelledby="backup-title">
        <h1 id="backup-title" tabindex="-1" ref=${heading}>Save your key</h1>
        <p>Welcome, <strong>${user ? user.display_name || user.username : ""}</strong>. Your account lives in this
        browser only. Download a backup of its key now, protected by a passphrase, and keep it somewhere safe:
        with it you can sign in from another browser or after this one's data is gone. Without it, losing this
        browser's data loses the account.</p>
        ${warning ? html`<p class="callout callout-warning" role="status">${warning}</p>` : null}
        <form class="form" onSubmit=${download} novalidate>
          <div class="field">
            <label for="backup-passphrase">Passphrase</label>
            <input id="backup-passphrase" type="password" autocomplete="new-password"
              aria-describedby="backup-passphrase-hint"
              value=${passphrase} onInput=${(e) => setPassphrase(e.currentTarget.value)} />
            <p id="backup-passphrase-hint" class="field-hint">At least ${MIN_PASSPHRASE} characters. It cannot be recovered: without it the backup cannot be opened.</p>
          </div>
          <div class="field">
            <label for="backup-repeat">Repeat passphrase</label>
            <input id="backup-repeat" type="password" autocomplete="new-password"
              value=${repeat} onInput=${(e) => setRepeat(e.currentTarget.value)} />
          </div>
          <${Alert} id="backup-error" message=${error} />
          ${saved
            ? html`<p class="callout callout-success" role="status">Backup saved as <span class="mono">${saved}</span>.</p>`
            : null}
          <div class="actions">
            <button type="submit" class="btn ${saved ? "btn-secondary" : "btn-primary"}" disabled=${busy}>
              ${busy ? "Encrypting…" : "Download key backup"}
            </button>
            <button type="button" class="btn ${saved ? "btn-primary" : "btn-secondary"}" onClick=${next} disabled=${busy}>Continue</button>
          </div>
        </form>
        ${saved ? null : html`<p class="field-hint">You can continue without a backup, but this offer does not come back.</p>`}
      </section>
    </div>
  </main>`;
}

/** Shown where WebCrypto is missing: the page is not a secure context. */
export function InsecureNotice() {
  const here = `${location.host}${location.pathname}`;
  const port = location.port ? `:${location.port}` : "";
  return html`<main class="auth" id="main">
    <div class="auth-card">
      <section aria-labelledby="insecure-title">
        <h1 id="insecure-title">This page needs a secure connection</h1>
        <p>Your account is a key that this browser makes and keeps with its built-in cryptography, and browsers
        offer that only to pages opened over HTTPS, or from this computer itself (localhost).
        This page was opened as <span class="mono">http://${here}</span>, so it cannot sign you in.</p>
        <h2>How to fix it</h2>
        <ul>
          <li>Open the client over HTTPS: <span class="mono">https://${here}</span>. The server's operator
          turns HTTPS on in the <span class="mono">[tls]</span> section of <span class="mono">zerv.toml</span> (a
          certificate's <span class="mono">cert_file</span> and <span class="mono">key_file</span>, or <span
          class="mono">acme_domains</span> to obtain one automatically), or puts the server behind a
          reverse proxy that has a certificate.</li>
          <li>On the machine that runs the server, open <span class="mono">http://localhost${port}/app/</span> instead.</li>
        </ul>
      </section>
    </div>
  </main>`;
}
