import { defineConfig } from "@playwright/test";
import { resolve } from "node:path";
import type { Backend } from "./e2e/harness";

// Browser tests drive Debian's Chromium (no browser download) against the real binary in
// server mode. Every test starts its own Orvelle on the fixed port 4420, so tests run one
// at a time; run them under the port lock: flock /tmp/orvelle-port4420.lock npx playwright test
const buildDir = process.env.ORVELLE_BUILD_DIR ?? resolve(import.meta.dirname, "../build/dev");

export default defineConfig<{ backend: Backend }>({
  testDir: "./e2e",
  testMatch: "*.spec.ts",
  outputDir: resolve(buildDir, "frontend-e2e/results"),
  workers: 1,
  fullyParallel: false,
  retries: 0,
  timeout: 60_000,
  expect: { timeout: 10_000 },
  reporter: [["list"]],
  use: {
    browserName: "chromium",
    viewport: { width: 1280, height: 800 },
    launchOptions: {
      executablePath: "/usr/bin/chromium",
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        // Messages' "remote" servers are the tests' loopback probe under a remote-looking
        // name; nothing resolves outside this machine.
        "--host-resolver-rules=MAP remote.test 127.0.0.1, MAP *.test 127.0.0.1, EXCLUDE localhost",
      ],
    },
  },
  projects: [
    { name: "fake", use: { backend: "fake" } },
    { name: "dovecot", use: { backend: "dovecot" } },
  ],
});
