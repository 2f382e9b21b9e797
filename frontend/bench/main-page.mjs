// Benchmark of the main page (not a test): the bundle the main page downloads (gzip), the
// time until the demo inbox shows its rows, and how many rows a 100,000-message folder
// keeps in the DOM while it is scrolled to its end. Prints one table.
//   node bench/main-page.mjs [binary]     (port 4420: run under the port lock)
import { chromium } from "@playwright/test";
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { gzipSync } from "node:zlib";

const here = import.meta.dirname;
const root = resolve(here, "../..");
const binary = process.argv[2] ?? resolve(root, "build/dev/bin/orvelle");
const BASE = "http://127.0.0.1:4420";
const RUNS = Number(process.env.ORVELLE_BENCH_RUNS ?? 7);

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function startOrvelle() {
  const appDir = mkdtempSync(join(tmpdir(), "orvelle-bench-"));
  const settings = JSON.parse(readFileSync(resolve(root, "scripts/demo-settings.json"), "utf8"));
  settings.system = { load_contact_icons: false };
  writeFileSync(join(appDir, "settings.json"), JSON.stringify(settings));
  mkdirSync(join(appDir, "home"));
  const env = {
    ...process.env,
    ORVELLE_APP_DIR: appDir,
    ORVELLE_MODE: "server",
    ORVELLE_FAKE_IMAP: "on",
    HOME: join(appDir, "home"),
  };
  delete env.ORVELLE_DEBUG;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const proc = spawn(binary, [], { env, stdio: "ignore" });
  for (let i = 0; i < 400; i++) {
    try {
      if ((await fetch(`${BASE}/ping`)).ok) return { proc, appDir };
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("orvelle did not start");
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
  ],
});
const { proc, appDir } = await startOrvelle();
const rows = [];
try {
  // 1. What the main page downloads, each file gzipped as a server would send it.
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const files = new Map();
  page.on("response", async (res) => {
    const type = res.request().resourceType();
    if (type === "script" || type === "stylesheet")
      files.set(new URL(res.url()).pathname, await res.body());
  });
  await page.goto(BASE);
  await page.locator("[data-testid=message-list] [role=option]").first().waitFor();
  let raw = 0;
  let gz = 0;
  for (const body of files.values()) {
    raw += body.length;
    gz += gzipSync(body, { level: 9 }).length;
  }
  rows.push([
    "main page bundle (js + css, gzip)",
    `${(gz / 1024).toFixed(1)} KB`,
    `${files.size} files, ${(raw / 1024).toFixed(1)} KB raw; budget 150 KB`,
  ]);

  // 2. Inbox painted: first rows on screen, measured from navigation start. The first
  // load creates the account and fills the folder cache; the others read it.
  const times = [];
  const afterDom = [];
  for (let i = 0; i < RUNS; i++) {
    await page.goto(`${BASE}/?run=${i}`);
    await page.locator("#app[data-first-rows]").waitFor({ state: "attached" });
    const t = await page.evaluate(() => ({
      rows: Number(document.getElementById("app").dataset.firstRows),
      dom: performance.getEntriesByType("navigation")[0].domContentLoadedEventEnd,
    }));
    if (i > 0) {
      times.push(t.rows);
      afterDom.push(t.rows - t.dom);
    } else
      rows.push([
        "inbox rows, first load (account created)",
        `${t.rows} ms`,
        "from navigation start",
      ]);
  }
  rows.push([
    "inbox rows from the folder cache",
    `${median(times)} ms`,
    `median of ${times.length}, ${median(afterDom).toFixed(0)} ms after DOMContentLoaded; budget 100 ms`,
  ]);

  // The same with the server's brotli out of the way: it compresses every static file
  // anew on each request, at its slowest setting.
  const plain = await browser.newPage({
    viewport: { width: 1280, height: 800 },
    extraHTTPHeaders: { "Accept-Encoding": "gzip" },
  });
  const plainTimes = [];
  for (let i = 0; i < RUNS; i++) {
    await plain.goto(`${BASE}/?plain=${i}`);
    await plain.locator("#app[data-first-rows]").waitFor({ state: "attached" });
    plainTimes.push(
      await plain.evaluate(() => Number(document.getElementById("app").dataset.firstRows)),
    );
  }
  rows.push([
    "inbox rows from the folder cache, gzip only",
    `${median(plainTimes)} ms`,
    `median of ${plainTimes.length}, browser asks for gzip instead of brotli`,
  ]);

  // 3. A folder of 100,000 messages, served to the page by interception, scrolled to its
  // end page by page: the most rows the DOM held at any time.
  const big = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const COUNT = 100_000;
  const BATCH = 1000;
  let served = 0;
  await big.route("**/api/emails/Demo/inbox?*", async (route) => {
    const url = new URL(route.request().url());
    if (url.searchParams.get("reset") === "true") served = 0;
    const emails = [];
    for (let i = 0; i < BATCH && served < COUNT; i++, served++) {
      const uid = COUNT - served;
      emails.push({
        uid,
        seq: uid,
        flags: uid % 7 ? ["\\Seen"] : [],
        size: 100,
        excerpt: `Excerpt of message ${uid}`,
        content_encoding: "7BIT",
        parts: { attachments: [] },
        account_name: "Demo",
        server_folder_name: "inbox",
        folder_name: "inbox",
        date: new Date(Date.UTC(2026, 0, 1) + uid * 60000).toISOString().slice(0, 19),
        subject: `Message ${uid}`,
        from: [[`Sender ${uid % 97}`, `s${uid % 97}@example.test`]],
        to: [],
        send: [],
        cc: [],
        bcc: [],
        reply_to: [],
        in_reply_to: null,
        message_id: `<m${uid}@example.test>`,
        references: null,
      });
    }
    await route.fulfill({
      contentType: "application/json",
      body: JSON.stringify({ emails, meta: { count: COUNT, exists: true } }),
    });
  });
  await big.route("**/api/emails/Demo/inbox/sync?*", (route) =>
    route.fulfill({
      contentType: "application/json",
      body: JSON.stringify({
        new_emails: {},
        deleted_uids: [],
        read_uids: [],
        meta: { count: COUNT, exists: true },
      }),
    }),
  );
  await big.goto(BASE);
  const list = big.getByTestId("message-list");
  await list.locator("[role=option]").first().waitFor();
  let maxRows = 0;
  const started = Date.now();
  for (let i = 0; i < 400; i++) {
    const state = await list.evaluate((el) => {
      el.scrollTop = el.scrollHeight;
      return { count: Number(el.dataset.count), rows: el.querySelectorAll("[role=option]").length };
    });
    maxRows = Math.max(maxRows, state.rows);
    if (state.count >= COUNT) break;
    await big.waitForTimeout(30);
  }
  const loaded = Number(await list.getAttribute("data-count"));
  rows.push([
    "100,000-message folder scrolled to its end",
    `${maxRows} rows`,
    `most rows in the DOM at once; ${loaded} messages loaded in ${((Date.now() - started) / 1000).toFixed(1)} s`,
  ]);
} finally {
  proc.kill("SIGTERM");
  await browser.close();
  rmSync(appDir, { recursive: true, force: true });
}

const w0 = Math.max(...rows.map((r) => r[0].length));
const w1 = Math.max(...rows.map((r) => r[1].length));
console.log(`${"measure".padEnd(w0)}  ${"value".padStart(w1)}  note`);
for (const [a, b, c] of rows) console.log(`${a.padEnd(w0)}  ${b.padStart(w1)}  ${c}`);
