// htm bound to Preact: templates build virtual nodes, never HTML strings, so
// user text is always set as text.
import { h, render } from "preact";
import htm from "htm";

export const html = htm.bind(h);
export { render };
