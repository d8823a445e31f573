// Bundles the client into content-hashed files plus an index.html that names
// them, and a gzip copy of each, ready for the server to embed.
//   node build.mjs [--outdir DIR] [--dev]
import * as esbuild from "esbuild";
import { createHash } from "node:crypto";
import { mkdir, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync, constants as zlib } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const flag = (name) => args.includes(name);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const outdir = resolve(option("--outdir", join(here, "dist")));
const dev = flag("--dev");

await rm(outdir, { recursive: true, force: true });
await mkdir(join(outdir, "assets"), { recursive: true });

const result = await esbuild.build({
  absWorkingDir: here,
  entryPoints: { app: "src/main.js", style: "styles/main.css" },
  bundle: true,
  format: "esm",
  target: ["chrome110", "firefox115", "safari16"],
  minify: !dev,
  sourcemap: dev ? "inline" : false,
  outdir: join(outdir, "assets"),
  entryNames: "[name]-[hash]",
  assetNames: "[name]-[hash]",
  loader: { ".svg": "file", ".png": "file", ".woff2": "file" },
  metafile: true,
  legalComments: "none",
  logLevel: "warning",
});

const outputs = Object.keys(result.metafile.outputs).map((p) => resolve(here, p));
const script = outputs.find((p) => /app-[A-Z0-9]+\.js$/i.test(p));
const style = outputs.find((p) => /style-[A-Z0-9]+\.css$/i.test(p));
if (!script || !style) throw new Error("build: the bundle or the style sheet is missing");
const url = (p) => "/app/" + relative(outdir, p).split("\\").join("/");

const template = await readFile(join(here, "index.html"), "utf8");
const html = template
  .replace("<!--style-->", `<link rel="stylesheet" href="${url(style)}">`)
  .replace("<!--script-->", `<script type="module" src="${url(script)}"></script>`);
await writeFile(join(outdir, "index.html"), html);

// Every file, its gzip copy when that is smaller, and a manifest for the embedder.
const manifest = [];
async function walk(dir) {
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) await walk(full);
    else if (!entry.name.endsWith(".gz")) {
      const body = await readFile(full);
      const gz = gzipSync(body, { level: zlib.Z_BEST_COMPRESSION });
      const hasGzip = gz.length < body.length;
      if (hasGzip) await writeFile(full + ".gz", gz);
      manifest.push({
        path: relative(outdir, full).split("\\").join("/"),
        size: body.length,
        gzip_size: hasGzip ? gz.length : null,
        etag: '"' + createHash("sha256").update(body).digest("base64url").slice(0, 22) + '"',
      });
    }
  }
}
await walk(outdir);
manifest.sort((a, b) => a.path.localeCompare(b.path));
await writeFile(join(outdir, "manifest.json"), JSON.stringify(manifest, null, 1) + "\n");
const total = manifest.reduce((n, f) => n + (f.gzip_size ?? f.size), 0);
console.log(`web: ${manifest.length} files in ${relative(process.cwd(), outdir) || "."}, ${total} bytes gzipped`);
