// The console's file store and gallery in a real Chromium profile: folders,
// an upload with progress, rename, move and delete; a file added elsewhere
// appears live; the gallery's filters, search and full view.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { apiCall, contrastIssues, screenshot, startServer } from "./support.mjs";
import { byRole, click, fill, openPage, textOf, until, ownerSession } from "./admin-support.mjs";

const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");

describe("the file store and the gallery", () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  let alice;
  let token = "";
  /** @type {Awaited<ReturnType<typeof ownerSession>> | undefined} */
  let session;
  const tmp = mkdtempSync(join(tmpdir(), "zerv-admin-files-"));

  /** @param {string} path @param {string} name @param {Record<string, string>} [fields] */
  async function upload(path, name, fields = {}) {
    const form = new FormData();
    for (const [k, v] of Object.entries(fields)) form.append(k, v);
    form.append("file", new Blob([PNG], { type: "image/png" }), name);
    const res = await fetch(server.url + path, { method: "POST", headers: { Authorization: `Bearer ${token}` }, body: form });
    assert.equal(res.status, 201, await res.clone().text());
    return res.json();
  }

  before(async () => {
    session = await ownerSession();
    ({ server, alice, token } = session);
  });

  after(async () => {
    await session?.close();
    rmSync(tmp, { recursive: true, force: true });
  });

  test("folders, an upload with progress, rename, move and delete", async () => {
    await openPage(alice.page, "Files");
    // The server's refusal, where the action was.
    await click(alice.page, "button", "New folder");
    assert.equal(await textOf(alice.page, ".files-page [role=alert]"), "name must be 1-100 characters");

    await fill(alice.page, "Folder name", "Maps");
    await click(alice.page, "button", "New folder");
    await click(alice.page, "button", "Maps");
    await alice.page.waitForSelector(".crumbs [aria-current=location]");
    assert.equal(await textOf(alice.page, ".crumbs [aria-current=location]"), "Maps");
    const file = join(tmp, "map.png");
    writeFileSync(file, PNG);
    const input = /** @type {any} */ (await alice.page.waitForSelector("#file-upload"));
    await input.uploadFile(file);
    await alice.page.waitForSelector(".upload-list .admin-status");
    await byRole(alice.page, "link", "map.png");
    const folder = (await apiCall(server, "GET", "/api/storage/folders", { token })).body[0];
    const inFolder = (await apiCall(server, "GET", `/api/storage/files?folder_id=${folder.id}`, { token })).body;
    assert.deepEqual(
      inFolder.map((f) => f.name),
      ["map.png"],
    );
    await screenshot(alice.page, "admin-files");

    await click(alice.page, "button", "Rename map.png");
    await fill(alice.page, "New name for map.png", "world.png");
    await click(alice.page, "button", "Rename");
    await byRole(alice.page, "link", "world.png");

    await click(alice.page, "button", "Move world.png");
    await alice.page.waitForSelector(".inline-form select");
    await click(alice.page, "button", "Move");
    await alice.page.waitForFunction(() => !document.querySelector(".files-table a"));
    await click(alice.page, "button", "Files");
    await byRole(alice.page, "link", "world.png");

    await click(alice.page, "button", "Delete world.png");
    await click(alice.page, "button", "Delete file");
    await alice.page.waitForFunction(() => !document.querySelector(".files-table a"));
    assert.deepEqual((await apiCall(server, "GET", "/api/storage/files", { token })).body, []);
  });

  test("a file stored elsewhere appears live", async () => {
    await upload("/api/storage/files", "shared.png");
    await byRole(alice.page, "link", "shared.png");
  });

  test("the gallery filters, searches and shows a picture in full", async () => {
    const channel = (await apiCall(server, "GET", "/api/channels", { token })).body[0];
    for (const name of ["cat.png", "dog.png"]) {
      const up = await upload("/api/upload", name);
      const msg = await apiCall(server, "POST", `/api/channels/${channel.id}/messages`, {
        token,
        body: { content: name, attachments: [{ filename: name, url: up.url, mime_type: up.mime_type, size: up.size }] },
      });
      assert.equal(msg.status, 201);
    }
    await openPage(alice.page, "Gallery");
    await alice.page.waitForFunction(() => document.querySelectorAll(".gallery-item").length === 2);
    await alice.page.select("#gallery-type", "video");
    await alice.page.waitForFunction(() => document.querySelectorAll(".gallery-item").length === 0);
    await alice.page.select("#gallery-type", "image");
    await alice.page.waitForFunction(() => document.querySelectorAll(".gallery-item").length === 2);
    await fill(alice.page, "Search file names", "cat", "searchbox");
    await click(alice.page, "button", "Search");
    await alice.page.waitForFunction(() => document.querySelectorAll(".gallery-item").length === 1);
    assert.equal(await textOf(alice.page, ".gallery-name"), "cat.png");
    await screenshot(alice.page, "admin-gallery");
    await (await alice.page.waitForSelector(".gallery-thumb")).click();
    await alice.page.waitForSelector(".gallery-full img");
    await until(() => alice.page.$eval(".gallery-full img", (img) => img.complete && img.naturalWidth === 1), "the picture to load");
    await click(alice.page, "button", "Close");
  });

  test("pages pass contrast checks and no page logged an error", async () => {
    assert.deepEqual(await contrastIssues(alice.page), []);
    assert.deepEqual(alice.complaints(), []);
  });
});
