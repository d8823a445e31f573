import { html } from "../html.js";

export function App() {
  return html`<main><h1>zerv</h1></main>`;
}
