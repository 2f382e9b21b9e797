// Builds the bundle into orvelle/client/static/dist/<version>/: main.js (the only file the
// templates load), main.css, and one chunk per page that main.js imports on demand, so a
// page downloads only its own code. The version record is written beside the directory;
// the back end reads both at run time.
import { build, transformWithEsbuild } from "vite";
import { readFileSync, writeFileSync, mkdirSync, readdirSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const pkg = JSON.parse(readFileSync(resolve(here, "package.json"), "utf8"));
const dist = resolve(here, "../orvelle/client/static/dist");
const outDir = resolve(dist, pkg.version);

await build({
  root: here,
  configFile: false,
  logLevel: "warn",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  // Library mode leaves process.env alone; the browser has none.
  define: { "process.env.NODE_ENV": JSON.stringify("production") },
  build: {
    outDir,
    emptyOutDir: true,
    sourcemap: false,
    target: "es2022",
    minify: "esbuild",
    // One stylesheet for every page: the shared look is most of it, and the page is
    // styled before its script chunk arrives.
    cssCodeSplit: false,
    lib: {
      entry: resolve(here, "src/main.ts"),
      formats: ["es"],
      fileName: () => "main.js",
      cssFileName: "main",
    },
    rollupOptions: {
      output: { chunkFileNames: "chunks/[name]-[hash].js" },
    },
  },
});
// Library mode keeps the whitespace of ES output; the pages ship it minified.
for (const entry of readdirSync(outDir, { recursive: true, withFileTypes: true })) {
  if (!entry.isFile() || !entry.name.endsWith(".js")) continue;
  const file = resolve(entry.parentPath, entry.name);
  const { code } = await transformWithEsbuild(readFileSync(file, "utf8"), file, {
    minify: true,
    format: "esm",
    target: "es2022",
  });
  writeFileSync(file, code);
}
mkdirSync(dist, { recursive: true });
writeFileSync(
  resolve(dist, "version.json"),
  JSON.stringify({ version: pkg.version, channel: pkg.orvelle.channel }),
);
