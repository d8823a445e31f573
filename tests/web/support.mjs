// The browser tests' harness: the real server binary in a temporary
// directory on a loopback port, Chromium profiles of their own that record
// every console error and CSP violation, and helpers that drive the real
// sign-up form and call the API the way the client does.
import { execFileSync, spawn } from "node:child_process";
import { createPublicKey, generateKeyPairSync, sign as edSign } from "node:crypto";
import { once } from "node:events";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { request as httpsRequest } from "node:https";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../..");
export const binary = process.env.ZERV_BINARY || join(repoRoot, "build/asan/zerv");
export const screenshotDir = process.env.ZERV_SCREENSHOT_DIR || join(repoRoot, "build/web-screenshots");
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";

/** Everything started here, stopped when the test process ends. */
const running = new Set();
process.on("exit", () => {
  for (const item of running) item.kill?.();
});

/** @returns {Promise<number>} a free loopback port */
export async function freePort() {
  const srv = createServer();
  srv.listen(0, "127.0.0.1");
  await once(srv, "listening");
  const { port } = /** @type {import("node:net").AddressInfo} */ (srv.address());
  srv.close();
  await once(srv, "close");
  return port;
}

/**
 * One HTTP exchange; over HTTPS the test's self-signed certificate is
 * accepted.
 * @param {string} url
 * @param {{method?: string, headers?: Record<string, string>, body?: string}} [opts]
 * @returns {Promise<{status: number, text: string, headers: import("node:http").IncomingHttpHeaders}>}
 */
export function httpExchange(url, opts = {}) {
  const send = url.startsWith("https:") ? httpsRequest : httpRequest;
  return new Promise((resolveExchange, reject) => {
    const req = send(url, { method: opts.method || "GET", headers: opts.headers, rejectUnauthorized: false }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (text += d));
      res.on("end", () => resolveExchange({ status: res.statusCode, text, headers: res.headers }));
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(opts.body);
  });
}

/**
 * Lays `extra` over `base` (both TOML texts of simple `key = value` lines
 * under table headers): keys given again replace the base's, new tables and
 * keys are added.
 * @param {string} base
 * @param {string} extra
 */
export function mergeToml(base, extra) {
  /** @type {Map<string, Map<string, string>>} */
  const tables = new Map();
  const parse = (text) => {
    let table = "";
    let key = null;
    for (const line of text.split("\n")) {
      const header = line.match(/^\s*\[([^\]]+)\]\s*$/);
      if (header) {
        table = header[1].trim();
        if (!tables.has(table)) tables.set(table, new Map());
        key = null;
        continue;
      }
      const kv = line.match(/^\s*([A-Za-z0-9_-]+)\s*=/);
      if (kv) {
        key = kv[1];
        if (!tables.has(table)) tables.set(table, new Map());
        tables.get(table).set(key, line);
      } else if (key && line.trim() && !line.trim().startsWith("#")) {
        // Continuation of a multi-line value (an array).
        const t = tables.get(table);
        t.set(key, t.get(key) + "\n" + line);
      }
    }
  };
  parse(base);
  parse(extra);
  let out = "";
  for (const [name, keys] of tables) {
    if (name) out += `[${name}]\n`;
    for (const line of keys.values()) out += line + "\n";
    out += "\n";
  }
  return out;
}

/**
 * Starts the real server in a fresh temporary directory; with `tls`, over
 * HTTPS with a self-signed certificate for 127.0.0.1 and the name zerv.test.
 * @param {{extraToml?: string, tls?: boolean}} [opts]
 */
export async function startServer(opts = {}) {
  const dir = mkdtempSync(join(tmpdir(), "zerv-web-"));
  let port = await freePort();
  const db = join(dir, "data", "zerv.db");
  mkdirSync(join(dir, "data", "uploads"), { recursive: true });
  const secret = Array.from({ length: 32 }, () => Math.floor(Math.random() * 16).toString(16)).join("");
  const base = [
    "[server]",
    'host = "127.0.0.1"',
    `port = ${port}`,
    'name = "Test Server"',
    "[auth]",
    `jwt_secret = "${secret}"`,
    "[database]",
    `path = ${JSON.stringify(db)}`,
    "[uploads]",
    `dir = ${JSON.stringify(join(dir, "data", "uploads"))}`,
    "[gameservers]",
    "enabled = false",
    `data_dir = ${JSON.stringify(join(dir, "gs", "data"))}`,
    // Browsers send bursts at page load; limits are tested where they matter.
    "[ratelimit]",
    "requests_per_second = 10000.0",
    "burst = 10000",
  ].join("\n");
  let tls = "";
  if (opts.tls) {
    const cert = join(dir, "cert.pem");
    const key = join(dir, "key.pem");
    execFileSync("openssl", [
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=zerv.test",
      "-addext", "subjectAltName=DNS:zerv.test,IP:127.0.0.1",
    ], { stdio: "ignore" });
    tls = `[tls]\ncert_file = ${JSON.stringify(cert)}\nkey_file = ${JSON.stringify(key)}\n`;
  }
  let config = mergeToml(base + "\n" + tls, opts.extraToml || "");
  writeFileSync(join(dir, "zerv.toml"), config);
  const scheme = opts.tls ? "https" : "http";
  let url = `${scheme}://127.0.0.1:${port}`;

  /** @type {import("node:child_process").ChildProcess | null} */
  let child = null;
  let log = "";
  const launch = async () => {
    log = "";
    child = spawn(binary, ["zerv.toml"], { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
    running.add(child);
    const c = child;
    c.stdout.on("data", (d) => (log += d));
    c.stderr.on("data", (d) => (log += d));
    c.on("exit", () => running.delete(c));
    const deadline = Date.now() + 30000;
    let answered = 0;
    while (Date.now() < deadline) {
      if (c.exitCode !== null || c.signalCode !== null) {
        throw new Error(`zerv exited during start-up:\n${log}`);
      }
      try {
        // Twice, and still running: a server of another test that took the
        // port would answer too, while this one exits on the refused bind.
        if ((await httpExchange(url + "/api/health")).status === 200 && ++answered === 2) return;
      } catch {
        // Not listening yet.
      }
      await new Promise((r) => setTimeout(r, 25));
    }
    throw new Error(`zerv did not answer /api/health:\n${log}`);
  };
  // The port was free when chosen, but another test may take it before the
  // server binds: then choose another.
  for (let attempt = 0; ; attempt++) {
    try {
      await launch();
      break;
    } catch (e) {
      if (attempt === 4 || !/address already in use/.test(String(e))) throw e;
      const next = await freePort();
      config = config.replace(`port = ${port}\n`, `port = ${next}\n`);
      writeFileSync(join(dir, "zerv.toml"), config);
      port = next;
      url = `${scheme}://127.0.0.1:${port}`;
    }
  }
  const stop = async () => {
    const c = child;
    if (!c || c.exitCode !== null || c.signalCode !== null) return;
    const exited = once(c, "exit");
    c.kill("SIGTERM");
    const timer = setTimeout(() => c.kill("SIGKILL"), 10000);
    await exited;
    clearTimeout(timer);
  };
  return {
    url,
    port,
    dir,
    db,
    log: () => log,
    stop: async () => {
      await stop();
      rmSync(dir, { recursive: true, force: true });
    },
    /** Stops the server and starts it again on the same port and data. */
    restart: async () => {
      await stop();
      await launch();
    },
    /** Stops without removing the data (for a later `start`). */
    halt: stop,
    start: launch,
  };
}

/**
 * Records what a page complains about into `problems`.
 * @param {import("puppeteer-core").Page} page
 * @param {{consoleErrors: string[], pageErrors: string[], cspViolations: string[], network: string[]}} problems
 * @param {{colorScheme?: "light" | "dark"}} opts
 */
async function instrument(page, problems, opts) {
  const cdp = await page.createCDPSession();
  await cdp.send("Log.enable");
  await cdp.send("Runtime.enable");
  cdp.on("Log.entryAdded", ({ entry }) => {
    const text = `${entry.text}${entry.url ? ` (${entry.url})` : ""}`;
    if (/Content Security Policy/i.test(entry.text)) problems.cspViolations.push(text);
    else if (entry.source === "network" || /^WebSocket connection to .* failed/.test(entry.text)) {
      problems.network.push(text);
    } else if (entry.level === "error") problems.consoleErrors.push(text);
  });
  cdp.on("Runtime.consoleAPICalled", (e) => {
    if (e.type !== "error" && e.type !== "assert") return;
    const text = e.args.map((a) => a.value ?? a.description ?? a.type).join(" ");
    if (/Content Security Policy/i.test(text)) problems.cspViolations.push(text);
    else problems.consoleErrors.push(text);
  });
  cdp.on("Runtime.exceptionThrown", (e) => {
    const d = e.exceptionDetails;
    problems.pageErrors.push(d.exception?.description || d.text);
  });
  await page.exposeFunction("__zervCspViolation", (text) => problems.cspViolations.push(text));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      // @ts-ignore exposed by the harness
      window.__zervCspViolation(`${e.violatedDirective} blocked ${e.blockedURI || "inline"} at ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  if (opts.colorScheme) {
    await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: opts.colorScheme }]);
  }
}

/**
 * Launches a Chromium of its own (fresh user-data-dir) with one page that
 * records console errors, uncaught exceptions and CSP violations, and keeps
 * downloads in a temporary directory.
 * @param {{url: string}} server
 * @param {{colorScheme?: "light" | "dark", viewport?: {width: number, height: number}, args?: string[]}} [opts]
 */
export async function openProfile(server, opts = {}) {
  const userDataDir = mkdtempSync(join(tmpdir(), "zerv-profile-"));
  const downloadDir = join(userDataDir, "downloads");
  mkdirSync(downloadDir);
  const args = [
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--no-default-browser-check",
    "--password-store=basic",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  if (opts.args) args.push(...opts.args);
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir,
    args,
    defaultViewport: opts.viewport || { width: 1280, height: 800 },
  });
  running.add({ kill: () => browser.process()?.kill("SIGKILL") });
  const page = (await browser.pages())[0] || (await browser.newPage());

  const problems = { consoleErrors: [], pageErrors: [], cspViolations: [], network: [] };
  await instrument(page, problems, opts);

  const browserCdp = await browser.target().createCDPSession();
  await browserCdp.send("Browser.setDownloadBehavior", {
    behavior: "allowAndName",
    downloadPath: downloadDir,
    eventsEnabled: true,
  });
  /** @type {Map<string, string>} */
  const suggested = new Map();
  /** @type {{guid: string, state: string}[]} */
  const finished = [];
  /** @type {Set<() => void>} */
  const downloadWaiters = new Set();
  browserCdp.on("Browser.downloadWillBegin", (e) => suggested.set(e.guid, e.suggestedFilename));
  browserCdp.on("Browser.downloadProgress", (e) => {
    if (e.state === "completed" || e.state === "canceled") {
      finished.push({ guid: e.guid, state: e.state });
      for (const w of downloadWaiters) w();
    }
  });

  let closed = false;
  const profile = {
    browser,
    page,
    problems,
    downloadDir,
    /** Another tab of the same browser, recorded like the first. */
    async newTab() {
      const tab = await browser.newPage();
      await instrument(tab, problems, opts);
      return tab;
    },
    /** Opens the client (`path` under /app/). @param {string} [path] */
    async open(path = "") {
      await page.goto(`${server.url}/app/${path}`, { waitUntil: "load" });
    },
    /**
     * Waits for the next finished download.
     * @param {number} [timeout]
     * @returns {Promise<{path: string, filename: string, text: string}>}
     */
    async nextDownload(timeout = 15000) {
      const take = () => {
        const done = finished.shift();
        if (!done) return null;
        if (done.state !== "completed") throw new Error("the download was canceled");
        const path = join(downloadDir, done.guid);
        return { path, filename: suggested.get(done.guid) || "", text: readFileSync(path, "utf8") };
      };
      const ready = take();
      if (ready) return ready;
      return new Promise((resolveDownload, reject) => {
        const timer = setTimeout(() => {
          downloadWaiters.delete(check);
          reject(new Error("no download finished in time"));
        }, timeout);
        const check = () => {
          try {
            const got = take();
            if (!got) return;
            clearTimeout(timer);
            downloadWaiters.delete(check);
            resolveDownload(got);
          } catch (e) {
            clearTimeout(timer);
            downloadWaiters.delete(check);
            reject(e);
          }
        };
        downloadWaiters.add(check);
      });
    },
    /** Everything the page complained about that a test should not see. */
    complaints() {
      return [
        ...problems.consoleErrors.map((t) => `console error: ${t}`),
        ...problems.pageErrors.map((t) => `uncaught: ${t}`),
        ...problems.cspViolations.map((t) => `CSP: ${t}`),
      ];
    },
    async close() {
      if (closed) return;
      closed = true;
      await browser.close().catch(() => browser.process()?.kill("SIGKILL"));
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
  return profile;
}

/**
 * Fills and sends the real sign-up form, then leaves the backup offer with
 * "Continue" unless `stayOnBackupOffer`; resolves once the next view shows.
 * @param {import("puppeteer-core").Page} page
 * @param {{username: string, displayName?: string, invite?: string, stayOnBackupOffer?: boolean}} who
 */
export async function signUp(page, who) {
  const username = await page.waitForSelector("::-p-aria(Username[role=\"textbox\"])");
  await username.type(who.username);
  if (who.displayName) {
    await (await page.$("::-p-aria(Display name[role=\"textbox\"])")).type(who.displayName);
  }
  if (who.invite) {
    const invite = await page.$("::-p-aria(Invite code[role=\"textbox\"])");
    if (!invite) throw new Error("the sign-up form asks for no invite code");
    await invite.click({ count: 3 });
    await invite.type(who.invite);
  }
  await (await page.$("::-p-aria(Create account[role=\"button\"])")).click();
  await page.waitForSelector("::-p-aria(Download key backup[role=\"button\"])");
  if (who.stayOnBackupOffer) return;
  await (await page.$("::-p-aria(Continue[role=\"button\"])")).click();
  await page.waitForFunction(() => !document.querySelector("#backup-title"));
}

/**
 * Saves a PNG of the page under the screenshot directory.
 * @param {import("puppeteer-core").Page} page
 * @param {string} name
 */
export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  const path = join(screenshotDir, `${name.replace(/[^A-Za-z0-9_.-]+/g, "-")}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

/**
 * The access token the page currently holds (read from its storage), for
 * API calls a test makes as that user.
 * @param {import("puppeteer-core").Page} page
 * @returns {Promise<string>}
 */
export async function tokenOf(page) {
  return page.evaluate(
    () =>
      new Promise((resolveToken, reject) => {
        const req = indexedDB.open("zerv");
        req.onerror = () => reject(req.error);
        req.onsuccess = () => {
          const tx = req.result.transaction("session", "readonly");
          const get = tx.objectStore("session").get("tokens");
          get.onsuccess = () => {
            req.result.close();
            if (!get.result) reject(new Error("the page holds no session"));
            else resolveToken(get.result.access);
          };
          get.onerror = () => reject(get.error);
        };
      }),
  );
}

/**
 * One API call from the test, as the client would make it.
 * @param {{url: string}} server
 * @param {string} method
 * @param {string} path
 * @param {{token?: string, body?: any}} [opts]
 * @returns {Promise<{status: number, body: any}>}
 */
export async function apiCall(server, method, path, opts = {}) {
  /** @type {Record<string, string>} */
  const headers = {};
  if (opts.token) headers.Authorization = `Bearer ${opts.token}`;
  let body;
  if (opts.body !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(opts.body);
  }
  const res = await httpExchange(server.url + path, { method, headers, body });
  const text = res.text;
  /** @type {any} */
  let parsed = text;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    // Plain text answers stay text.
  }
  return { status: res.status, body: parsed };
}

/**
 * A user made and signed in from Node (its own Ed25519 key), for tests that
 * need a second actor without a browser.
 * @param {{url: string}} server
 * @param {{username: string, invite?: string}} who
 * @returns {Promise<{token: string, refreshToken: string, user: any, call: (method: string, path: string, body?: any) => Promise<{status: number, body: any}>}>}
 */
export async function apiUser(server, who) {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const raw = createPublicKey(publicKey).export({ format: "der", type: "spki" }).subarray(12);
  const hex = Buffer.from(raw).toString("hex");
  const query = who.invite ? `?invite=${encodeURIComponent(who.invite)}` : "";
  const challenge = await apiCall(server, "POST", "/api/auth/challenge" + query, {
    body: { public_key: hex, username: who.username },
  });
  if (challenge.status !== 200) throw new Error(`challenge: ${challenge.status} ${JSON.stringify(challenge.body)}`);
  const signature = edSign(null, Buffer.from(challenge.body.nonce, "hex"), privateKey).toString("hex");
  const verify = await apiCall(server, "POST", "/api/auth/verify", {
    body: { public_key: hex, nonce: challenge.body.nonce, signature },
  });
  if (verify.status !== 200) throw new Error(`verify: ${verify.status} ${JSON.stringify(verify.body)}`);
  const token = verify.body.access_token;
  return {
    token,
    refreshToken: verify.body.refresh_token,
    user: verify.body.user,
    call: (method, path, body) => apiCall(server, method, path, { token, body }),
  };
}

/**
 * Text on the page whose contrast with its background is below WCAG AA
 * (4.5:1, or 3:1 for large text); disabled controls are exempt. With
 * `controls`, also text boxes whose edge (border, or else their own
 * background) stands out from what is behind them by less than 3:1.
 * @param {import("puppeteer-core").Page} page
 * @param {{controls?: boolean}} [opts]
 * @returns {Promise<string[]>}
 */
export async function contrastIssues(page, opts = {}) {
  return page.evaluate((checkControls) => {
    /** @param {string} c */
    const parse = (c) => {
      const m = c.match(/rgba?\(([^)]+)\)/);
      if (!m) return null;
      const [r, g, b, a = "1"] = m[1].split(/[\s,/]+/).filter(Boolean);
      return { r: +r, g: +g, b: +b, a: +a };
    };
    const lum = ({ r, g, b }) => {
      const f = (v) => {
        const c = v / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const over = (top, bottom) => ({
      r: top.r * top.a + bottom.r * (1 - top.a),
      g: top.g * top.a + bottom.g * (1 - top.a),
      b: top.b * top.a + bottom.b * (1 - top.a),
      a: 1,
    });
    /** The colour behind an element: its own and its ancestors' backgrounds laid over each other. */
    const backdrop = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const bg = parse(getComputedStyle(e).backgroundColor);
        if (bg && bg.a > 0) {
          layers.push(bg);
          if (bg.a >= 1) break;
        }
      }
      let color = { r: 255, g: 255, b: 255, a: 1 };
      if (!layers.length || layers[layers.length - 1].a < 1) {
        color = matchMedia("(prefers-color-scheme: dark)").matches ? { r: 18, g: 18, b: 18, a: 1 } : color;
      }
      for (let i = layers.length - 1; i >= 0; i--) color = over(layers[i], color);
      return color;
    };
    const issues = [];
    for (const el of document.querySelectorAll("body *")) {
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (!own) continue;
      const style = getComputedStyle(el);
      if (style.visibility === "hidden" || style.display === "none" || el.getClientRects().length === 0) continue;
      if (el.closest("[disabled], [aria-disabled='true']")) continue;
      const fg = parse(style.color);
      if (!fg) continue;
      const bg = backdrop(el);
      const text = over(fg, bg);
      const [hi, lo] = [lum(text), lum(bg)].sort((a, b) => b - a);
      const ratio = (hi + 0.05) / (lo + 0.05);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && +style.fontWeight >= 700);
      if (ratio < (large ? 3 : 4.5)) {
        issues.push(`${el.tagName.toLowerCase()} "${el.textContent.trim().slice(0, 40)}": ${ratio.toFixed(2)}:1`);
      }
    }
    const ratioOf = (a, b) => {
      const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    if (checkControls) {
      const boxes = document.querySelectorAll("input:not([type=hidden]):not([type=file]):not([type=checkbox]):not([type=radio]), textarea, select");
      for (const el of boxes) {
        if (el.getClientRects().length === 0 || el.closest("[disabled]")) continue;
        const style = getComputedStyle(el);
        const behind = el.parentElement ? backdrop(el.parentElement) : { r: 255, g: 255, b: 255, a: 1 };
        const border = parse(style.borderTopColor);
        const edge =
          parseFloat(style.borderTopWidth) >= 1 && style.borderTopStyle !== "none" && border
            ? ratioOf(over(border, behind), behind)
            : 0;
        const fill = ratioOf(backdrop(el), behind);
        if (Math.max(edge, fill) < 3) {
          issues.push(`${el.tagName.toLowerCase()}#${el.id || "?"} edge ${Math.max(edge, fill).toFixed(2)}:1`);
        }
      }
    }
    return issues;
  }, Boolean(opts.controls));
}
