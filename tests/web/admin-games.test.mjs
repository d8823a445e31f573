// The console's game-server page in a real Chromium profile, with a fake
// `docker` (and `ufw`) first on the server's PATH that records its calls,
// prints a container id, answers stats, and serves a log that console
// commands append to.
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { apiCall, contrastIssues, screenshot, startServer } from "./support.mjs";
import { byRole, click, openPage, textOf, until, ownerSession } from "./admin-support.mjs";

const fakes = mkdtempSync(join(tmpdir(), "zerv-fake-bin-"));
const bin = join(fakes, "bin");
mkdirSync(bin);
const FAKE_DOCKER = `#!/bin/sh
d='${fakes}'
line=''
for a in "$@"; do line="$line$a$(printf '\\037')"; done
printf '%s\\n' "$line" >> "$d/docker.calls"
case "$1" in
  info) exit 0 ;;
  run) printf '%s\\n' 'Starting the game server' 'Done (1.5s)! For help, type "help"' >> "$d/console.log"
       echo 4f3c2b1a0e9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b ; exit 0 ;;
  inspect) case "$3" in *Running*) echo true ;; *) echo 2027-01-01T10:00:00Z ;; esac; exit 0 ;;
  stats) printf '12.50%%\\t512MiB / 1GiB\\t1.2kB / 3.4kB\\n'; exit 0 ;;
  logs) touch "$d/console.log"; exec tail -n 100 -f "$d/console.log" ;;
  exec) printf '> %s\\n' "$4" >> "$d/console.log"; exit 0 ;;
  *) exit 0 ;;
esac
`;

/** The recorded calls of the fake docker, each as its argument list. */
function dockerCalls() {
  let text = "";
  try {
    text = readFileSync(join(fakes, "docker.calls"), "utf8");
  } catch {
    return [];
  }
  return text
    .split("\n")
    .filter(Boolean)
    .map((l) => l.split("\x1f").slice(0, -1));
}

describe("game servers in the console", () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  let alice;
  let token = "";
  /** @type {Awaited<ReturnType<typeof ownerSession>> | undefined} */
  let session;

  before(async () => {
    writeFileSync(join(bin, "docker"), FAKE_DOCKER);
    writeFileSync(join(bin, "ufw"), "#!/bin/sh\nexit 0\n");
    chmodSync(join(bin, "docker"), 0o755);
    chmodSync(join(bin, "ufw"), 0o755);
    session = await ownerSession({ extraToml: "[gameservers]\nenabled = true\n", bin });
    ({ server, alice, token } = session);
  });

  after(async () => {
    await session?.close();
    rmSync(fakes, { recursive: true, force: true });
  });

  test("Docker's state is shown and a game server is created from a preset", async () => {
    await openPage(alice.page, "Game servers");
    await alice.page.waitForFunction(() => document.querySelector(".docker-status [role=status]")?.textContent.includes("Docker is available"));
    await alice.page.waitForFunction(() => [...document.querySelectorAll("#gs-preset option")].some((o) => o.value === "terraria"));
    await alice.page.select("#gs-preset", "terraria");
    const name = await byRole(alice.page, "textbox", "Game server name");
    await name.type("Friday world");
    await click(alice.page, "button", "Create game server");
    await alice.page.waitForSelector(".gs-panel");
    const list = (await apiCall(server, "GET", "/api/gameservers", { token })).body;
    assert.equal(list.length, 1);
    assert.equal(list[0].name, "Friday world");
    assert.equal(await textOf(alice.page, ".gs-panel .status"), "Stopped");
  });

  test("server.toml is opened, edited and saved in the file manager", async () => {
    await click(alice.page, "button", "server.toml");
    const editor = await byRole(alice.page, "textbox", "File content");
    const before = await editor.evaluate((t) => t.value);
    assert.match(before, /^# Terraria Dedicated Server/);
    assert.match(before, /memory = "1024m"/);
    await editor.evaluate((t, text) => {
      t.value = text;
      t.dispatchEvent(new Event("input", { bubbles: true }));
    }, before.replace('memory = "1024m"', 'memory = "1536m"'));
    await click(alice.page, "button", "Save");
    await alice.page.waitForSelector(".gs-editor [role=status]");
    const gs = (await apiCall(server, "GET", "/api/gameservers", { token })).body[0];
    const onDisk = readFileSync(join(server.dir, "gs", "data", gs.id, "server.toml"), "utf8");
    assert.match(onDisk, /memory = "1536m"/);
    await screenshot(alice.page, "admin-game-server-files");
  });

  test("started, it shows live status, resource use and its log, and takes console commands", async () => {
    await click(alice.page, "button", "Start");
    await alice.page.waitForFunction(() => document.querySelector(".gs-panel .status")?.textContent === "Running", { timeout: 20000 });
    const run = dockerCalls().find((c) => c[0] === "run");
    assert.ok(run, "docker run was called");
    assert.equal(run[run.indexOf("--memory") + 1], "1536m", "the saved server.toml was used");

    await alice.page.waitForFunction(() => document.querySelector(".gs-cpu")?.textContent === "12.50%");
    assert.equal(await textOf(alice.page, ".gs-mem"), "512MiB of 1GiB");
    const log = await byRole(alice.page, "log", "Console");
    await alice.page.waitForFunction((el) => el.textContent.includes("Done (1.5s)!"), {}, log);

    const input = await byRole(alice.page, "textbox", "Console command");
    await alice.page.waitForFunction((el) => !el.disabled, {}, input);
    await input.type("say hello everyone");
    await click(alice.page, "button", "Send");
    await alice.page.waitForFunction((el) => el.textContent.includes("> say hello everyone"), {}, log);
    const exec = dockerCalls().find((c) => c[0] === "exec");
    assert.deepEqual(exec.slice(2), ["rcon-cli", "say hello everyone"]);
    await screenshot(alice.page, "admin-game-servers");

    await click(alice.page, "button", "Stop");
    await alice.page.waitForFunction(() => document.querySelector(".gs-panel .status")?.textContent === "Stopped");
    await until(() => dockerCalls().some((c) => c[0] === "stop"), "docker stop");
  });

  test("no page logged an error and the page passes contrast checks", async () => {
    assert.deepEqual(await contrastIssues(alice.page), []);
    assert.deepEqual(alice.complaints(), []);
  });
});
