// The web client in headless Chromium against a running server (bench/run's
// "web" section). Prints one JSON line.
//   node bench/web.mjs --url http://127.0.0.1:PORT --load zerv-load --tokens FILE
//       [--token-offset N] [--messages 10000] [--rate 1000] [--visits 5]
// 1. First visit: a new profile opens /, signs up as a browser would, and the
//    JS and CSS it fetched are added up (bytes on the wire, gzipped).
// 2. Navigation to the first channel's messages shown: reloads with the
//    cache emptied (cold) and with it (warm), from navigation start to the
//    first message article in the log, the median of --visits each.
// 3. A channel receiving --messages messages at --rate while the page shows
//    it: message elements in the DOM (largest seen), long tasks
//    (PerformanceObserver "longtask"), JS heap before and after.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { signUp } from "../tests/web/support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
// puppeteer-core is the browser tests' package; bench/ has none of its own.
const requireFromTests = createRequire(resolve(here, "../tests/web/package.json"));
const puppeteer = requireFromTests("puppeteer-core");

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf("--" + name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const url = opt("url");
const loadTool = opt("load");
const tokensFile = opt("tokens");
const tokenOffset = Number(opt("token-offset", "0"));
const messages = Number(opt("messages", "10000"));
const rate = Number(opt("rate", "1000"));
const visits = Number(opt("visits", "5"));
if (!url || !loadTool || !tokensFile) {
  console.error("usage: node bench/web.mjs --url URL --load ZERV_LOAD --tokens FILE");
  process.exit(2);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  if (!s.length) return null;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const round = (x, d = 1) => (x == null ? null : Math.round(x * 10 ** d) / 10 ** d);

async function readToken() {
  const { readFile } = await import("node:fs/promises");
  const lines = (await readFile(tokensFile, "utf8")).split("\n").filter(Boolean);
  return lines[tokenOffset % lines.length];
}

async function apiGet(path, token) {
  const r = await fetch(url + path, { headers: { Authorization: `Bearer ${token}` } });
  if (!r.ok) throw new Error(`${path}: ${r.status}`);
  return r.json();
}

function runLoad(extra) {
  return new Promise((resolveRun, reject) => {
    const child = spawn(
      loadTool,
      ["post", "--url", url, "--tokens", tokensFile, "--token-offset", String(tokenOffset), ...extra],
      { stdio: ["ignore", "pipe", "inherit"] },
    );
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.on("error", reject);
    child.on("exit", (code) =>
      code === 0
        ? resolveRun(JSON.parse(out.trim().split("\n").pop() || "{}"))
        : reject(new Error(`zerv-load exited ${code}: ${out.trim()}`)),
    );
  });
}

// Installed before any page script: when the first message article appears
// in the log, and every long task since the document began.
function pageProbe() {
  const w = /** @type {any} */ (window);
  w.__bench = { firstMessageAt: null, longTasks: [], maxArticles: 0 };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) w.__bench.longTasks.push(e.duration);
  }).observe({ type: "longtask", buffered: true });
  const check = () => {
    const n = document.querySelectorAll('[role="log"] article').length;
    if (n > w.__bench.maxArticles) w.__bench.maxArticles = n;
    if (n > 0 && w.__bench.firstMessageAt == null) w.__bench.firstMessageAt = performance.now();
  };
  new MutationObserver(check).observe(document, { childList: true, subtree: true });
}

const profileDir = mkdtempSync(join(tmpdir(), "zerv-bench-web-"));
const launchArgs = [
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--no-default-browser-check",
  "--password-store=basic",
];
if (process.getuid?.() === 0) launchArgs.push("--no-sandbox");
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  userDataDir: profileDir,
  args: launchArgs,
  defaultViewport: { width: 1280, height: 800 },
});
const result = {};
try {
  const token = await readToken();
  const channels = await apiGet("/api/channels", token);
  const list = Array.isArray(channels) ? channels : channels.channels;
  const general = list.find((c) => c.name === "general");
  if (!general) throw new Error("no general channel");

  const page = (await browser.pages())[0] || (await browser.newPage());
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  page.on("response", (r) => r.status() >= 400 && errors.push(`${r.status()} ${r.url()}`));
  await page.evaluateOnNewDocument(pageProbe);
  const cdp = await page.createCDPSession();
  await cdp.send("Network.enable");
  /** @type {Map<string, {type: string, url: string}>} */
  const requests = new Map();
  let wire = { js: 0, css: 0 };
  cdp.on("Network.responseReceived", (e) => requests.set(e.requestId, { type: e.type, url: e.response.url }));
  cdp.on("Network.loadingFinished", (e) => {
    const r = requests.get(e.requestId);
    if (!r) return;
    if (r.type === "Script") wire.js += e.encodedDataLength;
    if (r.type === "Stylesheet") wire.css += e.encodedDataLength;
  });

  // 1. First visit, as a person types the address.
  await page.goto(url + "/", { waitUntil: "networkidle0" });
  result.first_visit_js_bytes = wire.js;
  result.first_visit_css_bytes = wire.css;
  result.first_visit_js_css_bytes = wire.js + wire.css; // on the wire, headers included
  await signUp(page, { username: `bench-web-${Date.now().toString(36)}` });
  await page.waitForSelector('[role="log"] article', { timeout: 30000 });

  // 2. Navigation to messages shown, cold and warm.
  const timeToMessages = async () => {
    await page.goto(url + "/app/", { waitUntil: "domcontentloaded" });
    await page.waitForFunction(() => /** @type {any} */ (window).__bench?.firstMessageAt != null, {
      timeout: 30000,
    });
    return page.evaluate(() => /** @type {any} */ (window).__bench.firstMessageAt);
  };
  const cold = [];
  const warm = [];
  await page.setCacheEnabled(false);
  for (let i = 0; i < visits; i++) cold.push(await timeToMessages());
  await page.setCacheEnabled(true);
  await timeToMessages(); // fills the cache again
  for (let i = 0; i < visits; i++) warm.push(await timeToMessages());
  result.messages_shown_cold_ms = round(median(cold));
  result.messages_shown_cold_runs_ms = cold.map((x) => round(x));
  result.messages_shown_warm_ms = round(median(warm));
  result.messages_shown_warm_runs_ms = warm.map((x) => round(x));

  // 3. A busy channel: start from a settled page, then the messages arrive.
  await timeToMessages();
  await page.evaluate(
    () =>
      new Promise((r) => {
        const w = /** @type {any} */ (window);
        w.__bench.longTasks = [];
        w.__bench.maxArticles = document.querySelectorAll('[role="log"] article').length;
        setTimeout(r, 500);
      }),
  );
  await cdp.send("HeapProfiler.enable");
  await cdp.send("HeapProfiler.collectGarbage");
  const heapBefore = (await cdp.send("Runtime.getHeapUsage")).usedSize;
  const t0 = Date.now();
  const posted = await runLoad([
    "--senders",
    "4",
    "--count",
    String(messages),
    "--rate",
    String(rate),
    "--duration",
    String(Math.ceil((messages / rate) * 3) + 10),
  ]);
  result.load = { ok: posted.ok, errors: posted.errors, msgs_per_s: posted.msgs_per_s };
  const last = await apiGet(`/api/channels/${general.id}/messages?limit=1`, token);
  const lastID = (Array.isArray(last) ? last : last.messages)[0]?.id;
  const shownAll = await page
    .waitForSelector(`[role="log"] article[data-id="${lastID}"]`, { timeout: 60000 })
    .then(() => true)
    .catch(() => false);
  result.busy_last_shown = shownAll;
  result.busy_seconds = round((Date.now() - t0) / 1000, 2);
  const probe = await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    return {
      maxArticles: w.__bench.maxArticles,
      articles: document.querySelectorAll('[role="log"] article').length,
      longTasks: w.__bench.longTasks,
    };
  });
  const peakHeap = (await cdp.send("Runtime.getHeapUsage")).usedSize;
  await cdp.send("HeapProfiler.collectGarbage");
  const heapAfter = (await cdp.send("Runtime.getHeapUsage")).usedSize;
  result.busy_articles_max = probe.maxArticles;
  result.busy_articles_end = probe.articles;
  result.busy_longtask_count = probe.longTasks.length;
  result.busy_longtask_max_ms = round(probe.longTasks.length ? Math.max(...probe.longTasks) : 0);
  result.heap_before_mib = round(heapBefore / 1048576, 2);
  result.heap_at_end_mib = round(peakHeap / 1048576, 2);
  result.heap_after_gc_mib = round(heapAfter / 1048576, 2);
  result.page_errors = errors.slice(0, 5);
} catch (e) {
  result.error = String(e?.message || e);
} finally {
  await browser.close().catch(() => {});
  rmSync(profileDir, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
