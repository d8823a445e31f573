// Helpers shared by the console's browser tests: finding controls by role
// and name, opening a console page, and members made from Node who keep
// their key so they can try to sign in again.
import { generateKeyPairSync, sign as edSign } from "node:crypto";
import { apiCall, openProfile, signUp, startServer, tokenOf } from "./support.mjs";

/**
 * The element with that role and accessible name (waits for it).
 * @param {import("puppeteer-core").Page | import("puppeteer-core").ElementHandle} scope
 * @param {string} role
 * @param {string} name
 * @param {{timeout?: number}} [opts]
 */
export function byRole(scope, role, name, opts = {}) {
  return scope.waitForSelector(`::-p-aria(${name}[role="${role}"])`, opts);
}

/** Whether an element with that role and name exists now. */
export async function hasRole(page, role, name) {
  return (await page.$(`::-p-aria(${name}[role="${role}"])`)) !== null;
}

/** @param {import("puppeteer-core").Page} page @param {string} role @param {string} name */
export async function click(page, role, name) {
  const el = await byRole(page, role, name);
  await el.click();
  return el;
}

/** Opens the console (if closed) and one of its pages. @param {import("puppeteer-core").Page} page @param {string} label */
export async function openPage(page, label) {
  if (!(await page.$('nav[aria-label="Server settings"]'))) await click(page, "button", "Server settings");
  const link = await page.waitForSelector(`nav[aria-label="Server settings"] ::-p-aria(${label}[role="link"])`);
  await link.click();
  await page.waitForSelector(`section.admin-main[aria-label="${label}"] h2`);
}

/** Types into the text box with that label, replacing what is there. */
export async function fill(page, name, text, role = "textbox") {
  const el = await byRole(page, role, name);
  await el.click({ count: 3 });
  await page.keyboard.press("Backspace");
  await el.type(text);
  return el;
}

/** The text of the first element matching a selector, once it exists. */
export async function textOf(page, selector) {
  const el = await page.waitForSelector(selector);
  return el.evaluate((e) => e.textContent);
}

/**
 * A member made from Node with its own Ed25519 key, able to sign in again.
 * @param {{url: string}} server
 * @param {{username: string, invite?: string}} who
 */
export async function keyedUser(server, who) {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const hex = Buffer.from(publicKey.export({ format: "der", type: "spki" }).subarray(12)).toString("hex");
  const login = async (invite) => {
    const query = invite ? `?invite=${encodeURIComponent(invite)}` : "";
    const challenge = await apiCall(server, "POST", "/api/auth/challenge" + query, { body: { public_key: hex, username: who.username } });
    if (challenge.status !== 200) return challenge;
    const signature = edSign(null, Buffer.from(challenge.body.nonce, "hex"), privateKey).toString("hex");
    return apiCall(server, "POST", "/api/auth/verify", { body: { public_key: hex, nonce: challenge.body.nonce, signature } });
  };
  const first = await login(who.invite);
  if (first.status !== 200) throw new Error(`sign-up: ${first.status} ${JSON.stringify(first.body)}`);
  const token = first.body.access_token;
  return {
    user: first.body.user,
    token,
    refreshToken: first.body.refresh_token,
    login: () => login(),
    call: (method, path, body) => apiCall(server, method, path, { token, body }),
  };
}

/** Waits until fn() is truthy (polling), for server-side effects. */
export async function until(fn, what, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * A server and its owner, Alice, signed up in a browser of her own. With
 * `bin`, that directory (fake host programs) comes first on the server's PATH.
 * @param {{extraToml?: string, bin?: string}} [opts]
 */
export async function ownerSession({ extraToml = "", bin = "" } = {}) {
  const oldPath = process.env.PATH;
  if (bin) process.env.PATH = `${bin}:${oldPath}`;
  let server;
  try {
    server = await startServer({ extraToml });
  } finally {
    process.env.PATH = oldPath;
  }
  const alice = await openProfile(server);
  await alice.open();
  await signUp(alice.page, { username: "alice" });
  const token = await tokenOf(alice.page);
  return {
    server,
    alice,
    token,
    async close() {
      await alice.close();
      await server.stop();
    },
  };
}
