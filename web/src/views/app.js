// The application's root: what to show in each phase of the session, inside
// an error boundary so that an unexpected answer never leaves a blank page.
import { Component } from "preact";
import { useEffect } from "preact/hooks";
import { html } from "../html.js";
import * as session from "../session.js";
import { AuthScreen, BackupOffer, InsecureNotice } from "./auth.js";
import { ConnectionBanner } from "./banner.js";
import { Shell } from "./shell.js";

export function App() {
  useEffect(() => {
    session.boot().catch((e) => {
      console.error(e);
      session.notice.value = { message: session.messageOf(e), ended: false };
      session.phase.value = "signed-out";
    });
  }, []);
  return html`<${ErrorBoundary}><${Phase} /><//>`;
}

function Phase() {
  switch (session.phase.value) {
    case "insecure":
      return html`<${InsecureNotice} />`;
    case "signed-out":
      return html`<${AuthScreen} />`;
    case "backup-offer":
      return html`<${BackupOffer} />`;
    case "signed-in":
      return html`<div class="app-signed-in">
        <${ConnectionBanner} />
        <${ErrorBoundary}><${Shell} /><//>
      </div>`;
    default:
      return html`<main class="auth" id="main" aria-busy="true">
        <p class="loading" role="status">Signing in…</p>
      </main>`;
  }
}

/**
 * Catches a view that throws while rendering and shows what happened with a
 * way back, instead of unmounting the whole page.
 * @extends {Component<{children?: any}, {error: any}>}
 */
export class ErrorBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { error: null };
  }

  static getDerivedStateFromError(error) {
    return { error };
  }

  componentDidCatch(error) {
    console.error(error);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return html`<div class="error-boundary" role="alert">
      <h1>Something went wrong on this page</h1>
      <p>The client met an answer it did not expect: <span class="server-words">${session.messageOf(error)}</span></p>
      <div class="actions">
        <button type="button" class="btn btn-primary" onClick=${() => this.setState({ error: null })}>Try again</button>
        <button type="button" class="btn btn-secondary" onClick=${() => location.reload()}>Reload the page</button>
      </div>
    </div>`;
  }
}
