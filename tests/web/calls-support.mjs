// What the call tests share: Chromium profiles with fake camera, microphone
// and screen, peer connections kept on loopback (or forced through a TURN
// relay), coturn started on a loopback port, and readers of WebRTC stats.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createSocket } from "node:dgram";
import { randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openProfile, signUp } from "./support.mjs";

export const aria = (name, role) => `::-p-aria(${name}[role="${role}"])`;

export const mediaArgs = [
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
  // Host candidates on 127.0.0.1 and ::1, which Chromium leaves out by default.
  "--allow-loopback-in-peer-connection",
  "--autoplay-policy=no-user-gesture-required",
];

/**
 * Runs in the page before the client: keeps every peer connection in
 * `window.__pcs`, takes only loopback candidates from the other side (so no
 * test traffic is addressed beyond this machine), and with `relay` sets
 * iceTransportPolicy "relay" so that only a TURN relay can connect them.
 * @param {boolean} relay
 */
function rtcHook(relay) {
  const Native = window.RTCPeerConnection;
  /** @param {string} line */
  const loopback = (line) => {
    const addr = String(line).replace(/^a=/, "").split(" ")[4] ?? "";
    return addr === "127.0.0.1" || addr === "::1";
  };
  // @ts-ignore test-only record
  window.__pcs = [];
  class Hooked extends Native {
    /** @param {RTCConfiguration} [cfg] */
    constructor(cfg = {}) {
      super(relay ? { ...cfg, iceTransportPolicy: "relay" } : cfg);
      // @ts-ignore
      window.__pcs.push(this);
    }
    /** @param {any} c */
    addIceCandidate(c, ...rest) {
      if (c && c.candidate && !loopback(c.candidate)) return Promise.resolve();
      // @ts-ignore
      return super.addIceCandidate(c, ...rest);
    }
    /** @param {any} d */
    setRemoteDescription(d, ...rest) {
      if (d && d.sdp) {
        d = { type: d.type, sdp: d.sdp.split("\r\n").filter((l) => !l.startsWith("a=candidate:") || loopback(l.slice(2))).join("\r\n") };
      }
      // @ts-ignore
      return super.setRemoteDescription(d, ...rest);
    }
  }
  // @ts-ignore
  window.RTCPeerConnection = Hooked;
  /** @param {string} kind @param {string} field @param {string} which */
  // @ts-ignore
  window.__inbound = async (kind, field, which = "open") => {
    let total = 0;
    // @ts-ignore
    for (const pc of window.__pcs) {
      if (which === "open" && pc.connectionState === "closed") continue;
      const stats = await pc.getStats();
      stats.forEach((s) => {
        if (s.type === "inbound-rtp" && s.kind === kind) total += s[field] ?? 0;
      });
    }
    return total;
  };
}

/**
 * A signed-up member in a Chromium of their own, with fake media devices.
 * @param {{url: string}} server
 * @param {{username: string, displayName: string, relay?: boolean, colorScheme?: "light" | "dark"}} who
 */
export async function caller(server, who) {
  const profile = await openProfile(server, { args: mediaArgs, colorScheme: who.colorScheme });
  await profile.page.evaluateOnNewDocument(rtcHook, !!who.relay);
  await profile.open();
  await signUp(profile.page, { username: who.username, displayName: who.displayName });
  await profile.page.waitForSelector(".app-signed-in");
  return profile;
}

/**
 * Sums a field of the page's inbound-rtp stats of one kind over its open
 * peer connections.
 * @param {import("puppeteer-core").Page} page
 * @param {"audio" | "video"} kind
 * @param {"bytesReceived" | "framesDecoded" | "packetsReceived"} field
 */
export function inbound(page, kind, field) {
  // @ts-ignore
  return page.evaluate((kind, field) => window.__inbound(kind, field), kind, field);
}

/**
 * Waits until a stat grows by `by` beyond its value now.
 * @param {import("puppeteer-core").Page} page
 * @param {"audio" | "video"} kind
 * @param {"bytesReceived" | "framesDecoded"} field
 * @param {number} by
 */
export async function grows(page, kind, field, by, timeout = 30000) {
  const start = await inbound(page, kind, field);
  await page
    // @ts-ignore
    .waitForFunction(async (k, f, target) => (await window.__inbound(k, f)) >= target, { polling: 200, timeout }, kind, field, start + by)
    .catch(async (e) => {
      throw new Error(`inbound ${kind} ${field} stayed at ${await inbound(page, kind, field)} (from ${start}): ${e.message}`);
    });
  return { start, now: await inbound(page, kind, field) };
}

/** @param {import("puppeteer-core").Page} page */
export function openConnections(page) {
  // @ts-ignore
  return page.evaluate(() => window.__pcs.filter((pc) => pc.connectionState === "connected").length);
}

/** The types of the local and remote candidates of each connected pc's chosen pair. @param {import("puppeteer-core").Page} page */
export function chosenPairs(page) {
  return page.evaluate(async () => {
    const out = [];
    // @ts-ignore
    for (const pc of window.__pcs) {
      if (pc.connectionState !== "connected") continue;
      const stats = await pc.getStats();
      /** @type {Map<string, any>} */
      const byId = new Map();
      stats.forEach((s) => byId.set(s.id, s));
      stats.forEach((s) => {
        if (s.type === "transport" && s.selectedCandidatePairId) {
          const pair = byId.get(s.selectedCandidatePairId);
          const local = byId.get(pair?.localCandidateId);
          const remote = byId.get(pair?.remoteCandidateId);
          out.push({ local: local?.candidateType, localAddress: local?.address, remote: remote?.candidateType, remoteAddress: remote?.address });
        }
      });
    }
    return out;
  });
}

/** A free UDP port on loopback. */
async function freeUdpPort() {
  const sock = createSocket("udp4");
  await new Promise((r) => sock.bind(0, "127.0.0.1", () => r(undefined)));
  const { port } = sock.address();
  await new Promise((r) => sock.close(() => r(undefined)));
  return port;
}

/** Whether Debian's coturn is installed. */
export function haveCoturn() {
  try {
    execFileSync("sh", ["-c", "command -v turnserver"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

/**
 * coturn on 127.0.0.1 (UDP, relaying on loopback) taking the time-limited
 * credentials made with `secret`; ready once it answers a STUN Binding.
 */
export async function startCoturn() {
  const dir = mkdtempSync(join(tmpdir(), "zerv-turn-"));
  const secret = randomBytes(16).toString("hex");
  const port = await freeUdpPort();
  const child = spawn(
    "turnserver",
    [
      "-n",
      "--use-auth-secret",
      `--static-auth-secret=${secret}`,
      "--realm=zerv.test",
      "--listening-ip=127.0.0.1",
      `--listening-port=${port}`,
      "--relay-ip=127.0.0.1",
      "--min-port=49152",
      "--max-port=65535",
      "--no-tls",
      "--no-dtls",
      "--no-tcp",
      "--allow-loopback-peers",
      "--no-cli",
      "--relay-threads=1",
      `--log-file=${join(dir, "turn.log")}`,
      "--simple-log",
      `--pidfile=${join(dir, "turnserver.pid")}`,
      `--db=${join(dir, "turndb")}`,
    ],
    { cwd: dir, stdio: "ignore" },
  );
  process.on("exit", () => child.kill("SIGKILL"));
  await stunReady(port, child);
  return {
    port,
    secret,
    log: () => {
      try {
        return readFileSync(join(dir, "turn.log"), "utf8");
      } catch {
        return "";
      }
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        const t = setTimeout(() => child.kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(t);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** Sends STUN Binding requests until one is answered. @param {number} port @param {import("node:child_process").ChildProcess} child */
async function stunReady(port, child) {
  const sock = createSocket("udp4");
  const txid = randomBytes(12);
  const req = Buffer.concat([Buffer.from([0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42]), txid]);
  try {
    await new Promise((resolve, reject) => {
      const deadline = setTimeout(() => reject(new Error("coturn did not answer a STUN Binding on 127.0.0.1:" + port)), 15000);
      child.once("exit", (code) => reject(new Error("coturn exited with " + code)));
      sock.on("message", (msg) => {
        if (msg.length >= 20 && msg.readUInt16BE(0) === 0x0101 && msg.subarray(8, 20).equals(txid)) {
          clearTimeout(deadline);
          clearInterval(again);
          resolve(undefined);
        }
      });
      const again = setInterval(() => sock.send(req, port, "127.0.0.1"), 100);
    });
  } finally {
    sock.close();
  }
}
