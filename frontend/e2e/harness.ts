// Starts the real orvelle binary in server mode with a throw-away app directory, on the
// simulated IMAP server (fake mode) or on the test mail stack's Dovecot, and hands tests a
// page already pointed at it. Screenshots land under the build tree as test artefacts.
import { test as base, expect, type Page } from "@playwright/test";
import { spawn, execFileSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, mkdirSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { join, resolve } from "node:path";

export type Backend = "fake" | "dovecot";

// A JSON reply as the tests read it: field by field, without a type for every route.
// eslint-disable-next-line @typescript-eslint/no-explicit-any -- see above
export type Json = any;

const here = import.meta.dirname;
const root = resolve(here, "../..");
const buildDir = process.env.ORVELLE_BUILD_DIR ?? resolve(root, "build/dev");
const binary = process.env.ORVELLE_BINARY ?? resolve(buildDir, "bin/orvelle");
export const PORT = 4420;
export const BASE_URL = `http://127.0.0.1:${PORT}`;
export const SHOTS = resolve(buildDir, "frontend-e2e/screenshots");

export interface Stack {
  MAILTEST_IMAPS_PORT: string;
  MAILTEST_SMTPS_PORT: string;
  MAILTEST_CA: string;
  [key: string]: string;
}

export function mailStack(): Stack | null {
  const file = process.env.ORVELLE_MAILSTACK_ENV ?? resolve(buildDir, "mailstack/env.sh");
  if (!existsSync(file)) return null;
  const env: Record<string, string> = {};
  for (const line of readFileSync(file, "utf8").split("\n")) {
    const at = line.indexOf("=");
    if (at > 0 && !line.startsWith("#"))
      env[line.slice(0, at).replace(/^export /, "")] = line.slice(at + 1).replace(/^"|"$/g, "");
  }
  return env as Stack;
}

export const ALICE = "alice@example.test";
const ALICE_PW = "alice-secret";

// The folder set of one test on Dovecot: the account's aliases point at folders of its
// own, so tests never see each other's mail.
export function dovecotFolders(tag: string) {
  return {
    inbox: `UI-${tag}`,
    archive: `UI-${tag}-Archive`,
    trash: `UI-${tag}-Trash`,
    spam: `UI-${tag}-Junk`,
    sent: `UI-${tag}-Sent`,
    drafts: `UI-${tag}-Drafts`,
    other: `UI-${tag}-Other`,
  };
}

export function demoAccount(name = "Demo") {
  return {
    name,
    imap_connection: {
      username: "demo@orvelle.invalid",
      password: "demo-password",
      host: "imap.orvelle.invalid",
      port: 993,
      ssl: true,
      ssl_verify_hostname: true,
    },
    smtp_connection: {
      tls: false,
      username: "demo@orvelle.invalid",
      password: "demo-password",
      host: "smtp.orvelle.invalid",
      port: 465,
      ssl: true,
      ssl_verify_hostname: true,
    },
    folders: {
      save_sent_copies: false,
      copy_on_move: false,
      inbox: "inbox",
      sent: "sent",
      archive: "archive",
      drafts: "drafts",
      trash: "trash",
      spam: "spam",
    },
  };
}

export function dovecotAccount(stack: Stack, tag: string, name = "Alice") {
  const f = dovecotFolders(tag);
  return {
    name,
    imap_connection: {
      username: ALICE,
      password: ALICE_PW,
      host: "127.0.0.1",
      port: Number(stack.MAILTEST_IMAPS_PORT),
      ssl: true,
      ssl_verify_hostname: true,
    },
    smtp_connection: {
      tls: false,
      username: ALICE,
      password: ALICE_PW,
      host: "127.0.0.1",
      port: Number(stack.MAILTEST_SMTPS_PORT),
      ssl: true,
      ssl_verify_hostname: true,
    },
    folders: {
      save_sent_copies: false,
      copy_on_move: false,
      inbox: f.inbox,
      sent: f.sent,
      archive: f.archive,
      drafts: f.drafts,
      trash: f.trash,
      spam: f.spam,
    },
  };
}

export interface Orvelle {
  backend: Backend;
  appDir: string;
  proc: ChildProcess;
  log(): string;
  stop(): Promise<void>;
}

async function pings(): Promise<boolean> {
  try {
    return (await fetch(`${BASE_URL}/ping`)).ok;
  } catch {
    return false; // not listening (yet)
  }
}

export async function startOrvelle(
  settings: object,
  env: Record<string, string> = {},
): Promise<Orvelle> {
  // Whatever holds the port would answer the readiness check and every request after it in
  // place of the process started here (another tree's run that does not take the port lock).
  const taken = await fetch(`${BASE_URL}/ping`).then(
    () => true,
    () => false,
  );
  if (taken) throw new Error(`port ${PORT} is taken by another program (a stray orvelle?)`);
  const appDir = mkdtempSync(join(tmpdir(), "orvelle-ui-"));
  writeFileSync(join(appDir, "settings.json"), JSON.stringify(settings));
  // Downloads land in $HOME/Downloads: give the process a home of its own.
  const home = join(appDir, "home");
  mkdirSync(join(home, "Downloads"), { recursive: true });
  const childEnv: Record<string, string> = {
    ...(process.env as Record<string, string>),
    ORVELLE_APP_DIR: appDir,
    ORVELLE_MODE: "server",
    HOME: home,
    ...env,
  };
  // Debug mode only when a test asks for it (it lets a test point outside services at loopback).
  if (!("ORVELLE_DEBUG" in env)) delete childEnv.ORVELLE_DEBUG;
  // Without a D-Bus session the secret store keeps passwords in its encrypted file.
  delete childEnv.DBUS_SESSION_BUS_ADDRESS;
  // Another process on the port (a run of another checkout not holding the port lock) would
  // answer for this Orvelle, and the test would check the wrong server.
  if (await pings())
    throw new Error(`port ${PORT} is taken; run the suites under flock /tmp/orvelle-port4420.lock`);
  const proc = spawn(binary, [], { env: childEnv, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  proc.stderr?.on("data", (d: Buffer) => (stderr += d.toString()));
  const deadline = Date.now() + 20_000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`orvelle exited with ${proc.exitCode}: ${stderr}`);
    if (await pings()) break;
    if (Date.now() > deadline) throw new Error("orvelle did not answer /ping");
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    backend: env.ORVELLE_FAKE_IMAP === "on" ? "fake" : "dovecot",
    appDir,
    proc,
    log: () =>
      existsSync(join(appDir, "Orvelle.log"))
        ? readFileSync(join(appDir, "Orvelle.log"), "utf8")
        : "",
    async stop() {
      if (proc.exitCode === null) {
        const exited = new Promise((r) => proc.once("exit", r));
        proc.kill("SIGTERM");
        await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
        if (proc.exitCode === null) proc.kill("SIGKILL");
      }
      rmSync(appDir, { recursive: true, force: true });
    },
  };
}

// Runs the mailbox helper (IMAP through Python's imaplib) against the test stack.
export function mailbox(stack: Stack, ...args: string[]): Json {
  const out = execFileSync("python3", [resolve(here, "mailbox.py"), ...args], {
    env: {
      ...process.env,
      MAILTEST_CA: stack.MAILTEST_CA,
      MAILTEST_IMAPS_PORT: stack.MAILTEST_IMAPS_PORT,
    },
    encoding: "utf8",
  });
  return out.trim() ? JSON.parse(out) : null;
}

export async function shot(page: Page, name: string): Promise<void> {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

let tagCounter = 0;
export function newTag(): string {
  return `${process.pid}-${Date.now() % 100000}-${tagCounter++}`;
}

export interface WorkerFixtures {
  backend: Backend;
  stack: Stack | null;
}

// A loopback HTTP server that counts what is asked of it: the stand-in for every remote
// server a message could try to reach.
export interface Probe {
  url: string;
  hits: string[];
}

async function startProbe(): Promise<Probe & { close(): Promise<void> }> {
  const hits: string[] = [];
  const server = createServer((req, res) => {
    hits.push(req.url ?? "");
    if ((req.url ?? "").endsWith(".png")) {
      res.writeHead(200, { "Content-Type": "image/png" });
      res.end(
        Buffer.from(
          "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360f8cfc0f01f0005000201a5f7f6d10000000049454e44ae426082",
          "hex",
        ),
      );
    } else {
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.end("probe");
    }
  });
  await new Promise<void>((resolveListen) => server.listen(0, "127.0.0.1", resolveListen));
  const port = (server.address() as AddressInfo).port;
  return {
    // A name the message cannot tell from a remote host; Chromium maps it to the probe.
    url: `http://remote.test:${port}`,
    hits,
    close: () => new Promise((r) => server.close(() => r())),
  };
}

export interface AppOptions {
  // Merged into the settings' system record (batch_size, sync_interval, undo_ms, ...).
  // A test file that needs values per backend overrides it with a fixture reading `backend`.
  system: Record<string, unknown>;
  // Plain messages put into the test's inbox on Dovecot (plus one with parts).
  seedCount: number;
  // A hostile HTML message whose remote resources point at this URL (Dovecot only).
  hostile: boolean;
  // Accounts added after the test's own (such as one whose server is down).
  extraAccounts: object[];
  // Environment variables for the process on top of the backend's own.
  extraEnv: Record<string, string>;
}

export interface App {
  backend: Backend;
  orvelle: Orvelle;
  tag: string;
  // Server folder names of the test (Dovecot) by alias.
  folders: Record<string, string>;
  // Dovecot only: the folder KEY's messages as the server has them.
  server(cmd: "find" | "subjects" | "append" | "seen" | "delete", ...args: string[]): Json;
  // An API call from the page, with its token (for checks of the back end's state).
  api(page: Page, path: string): Promise<Json>;
  open(page: Page, path?: string): Promise<void>;
}

export const test = base.extend<AppOptions & { app: App; probe: Probe }, WorkerFixtures>({
  backend: ["fake", { option: true, scope: "worker" }],
  stack: [
    async ({ backend }, use) => {
      await use(backend === "dovecot" ? mailStack() : null);
    },
    { scope: "worker" },
  ],
  system: [{}, { option: true }],
  seedCount: [12, { option: true }],
  hostile: [false, { option: true }],
  extraAccounts: [[], { option: true }],
  extraEnv: [{}, { option: true }],
  // Playwright reads a fixture's dependencies from this pattern, so it stays, though empty.
  // eslint-disable-next-line no-empty-pattern -- see above
  probe: async ({}, use) => {
    const probe = await startProbe();
    await use(probe);
    await probe.close();
  },
  app: async (
    { backend, stack, system, seedCount, hostile, probe, extraAccounts, extraEnv },
    use,
  ) => {
    // Contact icons would be fetched from the internet by the back end; tests that want
    // them stub the route in the browser.
    const systemSettings = { load_contact_icons: false, ...system };
    const tag = newTag();
    let settings: object;
    let env: Record<string, string> = {};
    let folders: Record<string, string> = {};
    if (backend === "fake") {
      settings = { accounts: [demoAccount(), ...extraAccounts], system: systemSettings };
      env = { ORVELLE_FAKE_IMAP: "on" };
    } else {
      if (!stack) throw new Error("the mail stack is not running (ctest fixture mailstack)");
      folders = mailbox(stack, "setup", tag, String(seedCount), ...(hostile ? [probe.url] : []));
      settings = {
        accounts: [dovecotAccount(stack, tag), ...extraAccounts],
        system: systemSettings,
      };
      env = { SSL_CERT_FILE: stack.MAILTEST_CA };
    }
    const orvelle = await startOrvelle(settings, { ...env, ...extraEnv });
    const app: App = {
      backend,
      orvelle,
      tag,
      folders,
      server: (cmd, ...args) => {
        if (!stack) throw new Error("server checks need the mail stack");
        return mailbox(stack, cmd, tag, ...args);
      },
      api: (page, path) =>
        page.evaluate(async (p) => {
          const res = await fetch(p, {
            headers: { "Orvelle-Session-Token": window.ORVELLE.session_token },
          });
          return res.json();
        }, path),
      open: async (page, path = "/") => {
        await page.goto(`${BASE_URL}${path}`);
        await expect(page.locator("#app[data-ready=true]")).toBeAttached();
      },
    };
    try {
      await use(app);
    } finally {
      await orvelle.stop();
      if (stack) mailbox(stack, "cleanup", tag);
    }
  },
});

export { expect };
