// Entry point: mounts the application.
import { html, render } from "./html.js";
import { App } from "./views/app.js";

const root = document.getElementById("app");
if (root) render(html`<${App} />`, root);
