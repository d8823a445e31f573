// The private side's entry points: the element the shell places in its
// sidebar, the "Send message" button of a member card, and opening a
// direct conversation from anywhere.
export { PrivateSpace, SendMessageButton, openDirect } from "./views.js";
