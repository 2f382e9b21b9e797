// Builds the bundle into orvelle/client/static/dist/<version>/main.js and writes the
// version record beside it; the back end reads both at run time.
import { build } from "vite";
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const pkg = JSON.parse(readFileSync(resolve(here, "package.json"), "utf8"));
const dist = resolve(here, "../orvelle/client/static/dist");
const outDir = resolve(dist, pkg.version);

await build({
  root: here,
  logLevel: "warn",
  build: {
    outDir,
    emptyOutDir: true,
    sourcemap: false,
    lib: { entry: resolve(here, "src/main.ts"), formats: ["es"], fileName: () => "main.js" },
  },
});
mkdirSync(dist, { recursive: true });
writeFileSync(
  resolve(dist, "version.json"),
  JSON.stringify({ version: pkg.version, channel: pkg.orvelle.channel }),
);
