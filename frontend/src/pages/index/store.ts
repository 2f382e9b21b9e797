import { batch, computed, signal } from "@preact/signals";
import { ApiError, errorMessage, get, segment } from "../../lib/api";
import { announce, showToast } from "../../lib/toast";
import { appendPage, applySync, mergeByDate, withFlag } from "./logic/merge";
import { groupThreads, singleThreads, type Thread } from "./logic/threads";
import {
  SEEN,
  emailKey,
  isUnread,
  type EmailHeader,
  type EmailTexts,
  type FoldersReply,
  type PageReply,
  type SyncReply,
} from "./logic/types";
import { folderLabel, isAlias, loadSettings, type Settings } from "./settings";

// ---------------------------------------------------------------------------------------
// What the page shows: one selected folder (an alias across all accounts, or one folder of
// one account), optionally searched. Each (account, folder, query) is a "source" with its
// own pages; the list merges the sources of the selection by date.

export interface Selection {
  account: string | null; // null: the alias across all accounts
  folder: string;
}

export interface Source {
  key: string;
  account: string;
  folder: string;
  query: string;
  emails: EmailHeader[];
  count: number | null; // the folder's message count as the back end last reported it
  exists: boolean;
  started: boolean;
  loading: boolean;
  done: boolean;
  error: string | null;
  generation: number; // bumped by a reload so late replies of the old list are dropped
}

export const settings = signal<Settings | null>(null);
export const settingsError = signal<string | null>(null);
export const folders = signal<FoldersReply | null>(null);
export const folderError = signal<string | null>(null);
export const accountErrors = signal<Record<string, string>>({});
export const selection = signal<Selection>({ account: null, folder: "inbox" });
export const query = signal("");
export const sources = signal<Record<string, Source>>({});
export const syncing = signal(false);
export const selectedKey = signal<string | null>(null);
export const openKey = signal<string | null>(null); // thread key shown in the reading pane
export const openMessageKey = signal<string | null>(null); // message of that thread shown open
export const texts = signal<
  Record<string, { loading: boolean; error: string | null; texts: EmailTexts | null }>
>({});
export const remoteAllowed = signal<Record<string, boolean>>({});
// Messages taken out of the list by a move that waits behind its undo bar.
export const hidden = signal<Record<string, true>>({});

// A message kept for the reading pane while it is open, so a reload of its folder never
// closes it.
const openHold = signal<EmailHeader[] | null>(null);

export function accountNames(): string[] {
  return (settings.value?.accounts ?? []).map((a) => a.name);
}

function sourceKey(account: string, folder: string, q: string): string {
  return `${account}\u0000${folder}\u0000${q}`;
}

export const activeSourceKeys = computed(() => {
  const sel = selection.value;
  const accounts = sel.account === null ? accountNames() : [sel.account];
  return accounts.map((a) => sourceKey(a, sel.folder, query.value));
});

export const activeSources = computed(() =>
  activeSourceKeys.value.map((k) => sources.value[k]).filter((s): s is Source => s !== undefined),
);

export const listEmails = computed(() => {
  const hide = hidden.value;
  const lists = activeSources.value.map((s) => s.emails.filter((e) => !hide[emailKey(e)]));
  return lists.length ? mergeByDate(lists) : [];
});

export const threads = computed<Thread[]>(() => {
  const group = settings.value?.system.group_single_sender_threads ?? true;
  const emails = listEmails.value;
  // A search shows every match on its own row.
  if (query.value) return singleThreads(emails);
  return groupThreads(emails, { groupSingleSender: group });
});

export const listState = computed(() => {
  const srcs = activeSources.value;
  return {
    loading: srcs.some((s) => s.loading),
    initialLoading:
      srcs.length === 0 || srcs.every((s) => !s.started || (s.loading && s.emails.length === 0)),
    done: srcs.length > 0 && srcs.every((s) => s.done || s.error !== null),
    errors: srcs
      .filter((s) => s.error !== null)
      .map((s) => ({ account: s.account, error: s.error! })),
  };
});

export const openThread = computed<Thread | null>(() => {
  const key = openKey.value;
  if (!key) return null;
  const found = threads.value.find(
    (t) => t.key === key || t.messages.some((m) => emailKey(m) === key),
  );
  if (found) return found;
  const held = openHold.value;
  return held ? { ...singleThreads(held)[0], messages: held, key } : null;
});

// Unread counts where known: from the loaded lists of each folder.
export const unreadCounts = computed(() => {
  const out: Record<string, number> = {};
  for (const s of Object.values(sources.value)) {
    if (s.query) continue;
    const n = s.emails.filter((e) => isUnread(e) && !hidden.value[emailKey(e)]).length;
    out[`${s.account}\u0000${s.folder}`] = n;
    if (isAlias(s.folder)) out[`\u0000${s.folder}`] = (out[`\u0000${s.folder}`] ?? 0) + n;
  }
  return out;
});

function setSource(key: string, update: (s: Source) => Source): void {
  const current = sources.value[key];
  if (!current) return;
  sources.value = { ...sources.value, [key]: update(current) };
}

function ensureSource(account: string, folder: string, q: string): Source {
  const key = sourceKey(account, folder, q);
  let s = sources.value[key];
  if (!s) {
    s = {
      key,
      account,
      folder,
      query: q,
      emails: [],
      count: null,
      exists: true,
      started: false,
      loading: false,
      done: false,
      error: null,
      generation: 0,
    };
    sources.value = { ...sources.value, [key]: s };
  }
  return s;
}

function batchSize(): number {
  return settings.value?.system.batch_size ?? 50;
}

export function emailsPath(account: string, folder: string): string {
  return `/api/emails/${segment(account)}/${segment(folder)}`;
}

// ---------------------------------------------------------------------------------------
// Pages

async function loadPage(key: string, reset: boolean): Promise<void> {
  const s = sources.value[key];
  if (!s || s.loading || (s.done && !reset)) return;
  const generation = reset ? s.generation + 1 : s.generation;
  setSource(key, (x) => ({ ...x, loading: true, started: true, generation }));
  try {
    const reply = await get<PageReply>(emailsPath(s.account, s.folder), {
      reset: reset ? "true" : null,
      batch_size: batchSize(),
      query: s.query || null,
    });
    if (sources.value[key]?.generation !== generation) return;
    setSource(key, (x) => {
      const emails = reset ? appendPage([], reply.emails) : appendPage(x.emails, reply.emails);
      return {
        ...x,
        emails,
        count: reply.meta.count,
        exists: reply.meta.exists,
        loading: false,
        error: null,
        done: reply.emails.length === 0 || emails.length >= reply.meta.count || !reply.meta.exists,
      };
    });
    clearAccountError(s.account);
  } catch (err) {
    if (sources.value[key]?.generation !== generation) return;
    setSource(key, (x) => ({ ...x, loading: false, error: readable(err) }));
    noteAccountError(s.account, err);
  }
}

// Loads the first pages of a source: one page to paint, then the rest of the initial
// batches behind it.
async function startSource(key: string): Promise<void> {
  await loadPage(key, true);
  const initial = Math.max(1, settings.value?.system.initial_batches ?? 1);
  for (let i = 1; i < initial; i++) {
    const s = sources.value[key];
    if (!s || s.done || s.error) break;
    await loadPage(key, false);
  }
}

export function loadMore(): void {
  for (const key of activeSourceKeys.value) {
    const s = sources.value[key];
    if (s && s.started && !s.done && !s.loading && !s.error) void loadPage(key, false);
  }
}

export function retrySources(): void {
  for (const key of activeSourceKeys.value) {
    const s = sources.value[key];
    if (!s) continue;
    if (s.error) {
      setSource(key, (x) => ({ ...x, error: null }));
      void (s.emails.length ? loadPage(key, false) : startSource(key));
    }
  }
}

function activate(): void {
  const sel = selection.value;
  const accounts = sel.account === null ? accountNames() : [sel.account];
  for (const account of accounts) {
    const s = ensureSource(account, sel.folder, query.value);
    if (!s.started) void startSource(s.key);
  }
}

export function selectFolder(account: string | null, folder: string): void {
  batch(() => {
    selection.value = { account, folder };
    query.value = "";
    selectedKey.value = null;
  });
  activate();
  announce(`${folderLabel(folder)}${account ? ` (${account})` : ""}`);
}

export function search(text: string): void {
  const q = text.trim();
  if (q === query.value) return;
  if (q) {
    // A search always starts afresh: the back end keeps paging state per search folder.
    for (const account of activeSourceKeys.value
      .map((k) => sources.value[k]?.account)
      .filter(Boolean) as string[]) {
      const key = sourceKey(account, selection.value.folder, q);
      if (sources.value[key]) {
        const { [key]: _drop, ...rest } = sources.value;
        sources.value = rest;
      }
    }
  }
  batch(() => {
    query.value = q;
    selectedKey.value = null;
  });
  activate();
}

// ---------------------------------------------------------------------------------------
// Sync

let syncTimer: ReturnType<typeof setTimeout> | null = null;
let syncRunning: Promise<void> | null = null;

async function syncSource(key: string): Promise<number> {
  const s = sources.value[key];
  if (!s || !s.started || s.loading) return 0;
  const generation = s.generation;
  const unread = s.emails
    .filter(isUnread)
    .map((e) => e.uid)
    .slice(0, 500);
  let reply: SyncReply;
  try {
    reply = await get<SyncReply>(`${emailsPath(s.account, s.folder)}/sync`, {
      query: s.query || null,
      unread_uids: unread,
    });
  } catch (err) {
    // A failed sync leaves the list as it is; the next tick tries again.
    setSource(key, (x) => ({ ...x, error: x.emails.length ? x.error : readable(err) }));
    noteAccountError(s.account, err);
    return 0;
  }
  clearAccountError(s.account);
  const current = sources.value[key];
  if (!current || current.generation !== generation || current.loading) return 0;
  const outcome = applySync(current.emails, reply);
  if (outcome.reload) {
    holdOpenMessage();
    await startSource(key);
    return 0;
  }
  setSource(key, (x) => ({
    ...x,
    emails: outcome.emails,
    count: reply.meta.count,
    exists: reply.meta.exists,
    error: null,
  }));
  if (outcome.removed && openKey.value && !openThread.value) holdOpenMessage();
  return outcome.added.filter(isUnread).length || outcome.added.length;
}

function holdOpenMessage(): void {
  const t = openThread.value;
  if (t && !openHold.value) openHold.value = t.messages;
}

export async function syncNow(folder?: string): Promise<void> {
  if (syncRunning) return syncRunning;
  const keys = Object.values(sources.value)
    .filter(
      (s) =>
        s.started &&
        (folder
          ? s.folder === folder
          : activeSourceKeys.value.includes(s.key) || (!s.query && s.folder === "inbox")),
    )
    .map((s) => s.key);
  syncing.value = true;
  syncRunning = (async () => {
    try {
      const added = (await Promise.all(keys.map(syncSource))).reduce((a, b) => a + b, 0);
      if (added > 0) announce(`${added} new message${added === 1 ? "" : "s"}`);
      if (folders.value === null || folderError.value) void loadFolders();
    } finally {
      syncing.value = false;
      syncRunning = null;
    }
  })();
  return syncRunning;
}

function scheduleSync(): void {
  if (syncTimer) clearTimeout(syncTimer);
  const interval = Math.max(1000, settings.value?.system.sync_interval ?? 60000);
  syncTimer = setTimeout(() => void syncNow().then(scheduleSync), interval);
}

// The back end calls this (with "sent") after a send in a desktop window.
export async function syncFolderEmails(folder: string): Promise<void> {
  const matching = Object.values(sources.value).some((s) => s.folder === folder && s.started);
  if (matching) await syncNow(folder);
}

// ---------------------------------------------------------------------------------------
// Errors per account: "... (account=Account(Work))" names the account in the text.

// The account is shown beside the message already; the back end's suffix repeats it.
function readable(err: unknown): string {
  return errorMessage(err).replace(/\s*\(account=Account\(.*\)\)$/, "");
}

function accountOf(err: unknown): string | null {
  const m = /\(account=Account\((.*)\)\)$/.exec(errorMessage(err));
  return m ? m[1] : null;
}

function noteAccountError(account: string, err: unknown): void {
  if (err instanceof ApiError && (err.status === 503 || err.status === 400 || err.status === 0)) {
    accountErrors.value = { ...accountErrors.value, [account]: readable(err) };
  }
}

function clearAccountError(account: string): void {
  if (!(account in accountErrors.value)) return;
  const { [account]: _gone, ...rest } = accountErrors.value;
  accountErrors.value = rest;
}

export async function loadFolders(): Promise<void> {
  try {
    folders.value = await get<FoldersReply>("/api/folders");
    folderError.value = null;
  } catch (err) {
    folderError.value = errorMessage(err);
    const account = accountOf(err);
    if (account) accountErrors.value = { ...accountErrors.value, [account]: readable(err) };
  }
}

export function retryAccount(account: string): void {
  clearAccountError(account);
  void loadFolders();
  for (const s of Object.values(sources.value)) {
    if (s.account === account && s.error) {
      setSource(s.key, (x) => ({ ...x, error: null }));
      void (s.emails.length ? loadPage(s.key, false) : startSource(s.key));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Reading

export function findEmail(key: string): EmailHeader | null {
  for (const s of Object.values(sources.value)) {
    for (const e of s.emails) if (emailKey(e) === key) return e;
  }
  for (const e of openHold.value ?? []) if (emailKey(e) === key) return e;
  return null;
}

export function updateEmail(target: EmailHeader, change: (e: EmailHeader) => EmailHeader): void {
  const key = emailKey(target);
  const next: Record<string, Source> = {};
  let changed = false;
  for (const [k, s] of Object.entries(sources.value)) {
    if (s.account !== target.account_name) {
      next[k] = s;
      continue;
    }
    let touched = false;
    const emails = s.emails.map((e) => {
      if (
        emailKey(e) !== key &&
        !(e.uid === target.uid && e.server_folder_name === target.server_folder_name)
      )
        return e;
      touched = true;
      return change(e);
    });
    next[k] = touched ? { ...s, emails } : s;
    changed ||= touched;
  }
  if (changed) sources.value = next;
  if (openHold.value)
    openHold.value = openHold.value.map((e) => (emailKey(e) === key ? change(e) : e));
}

export function openThreadByKey(key: string | null): void {
  batch(() => {
    openHold.value = null;
    selectedKey.value = key;
    openKey.value = key;
    const t = key ? threads.value.find((x) => x.key === key) : null;
    openMessageKey.value = t ? emailKey(t.latest) : null;
  });
  const t = openThread.value;
  if (t) void openMessage(t.latest);
}

export function closeReading(): void {
  batch(() => {
    openKey.value = null;
    openMessageKey.value = null;
    openHold.value = null;
  });
}

export async function openMessage(email: EmailHeader): Promise<void> {
  const key = emailKey(email);
  openMessageKey.value = key;
  // Reading a body marks the message read on the server; show it at once.
  if (isUnread(email)) updateEmail(email, (e) => withFlag(e, SEEN, true));
  await loadTexts(email);
}

export async function loadTexts(email: EmailHeader, force = false): Promise<void> {
  const key = emailKey(email);
  const have = texts.value[key];
  if (have && !force && (have.loading || have.texts)) return;
  texts.value = { ...texts.value, [key]: { loading: true, error: null, texts: null } };
  try {
    const reply = await get<{ emails: Record<string, EmailTexts> }>(
      `${emailsPath(email.account_name, email.folder_name)}/text`,
      { uid: [email.uid] },
    );
    const found = reply.emails[String(email.uid)] ?? { cid_to_part: {}, text: null, html: null };
    texts.value = { ...texts.value, [key]: { loading: false, error: null, texts: found } };
  } catch (err) {
    texts.value = {
      ...texts.value,
      [key]: { loading: false, error: errorMessage(err), texts: null },
    };
  }
}

export function allowRemote(email: EmailHeader): void {
  remoteAllowed.value = { ...remoteAllowed.value, [emailKey(email)]: true };
}

export function partPath(email: EmailHeader, part: string): string {
  return `${emailsPath(email.account_name, email.folder_name)}/${email.uid}/${segment(part)}`;
}

export async function downloadAttachment(
  email: EmailHeader,
  part: string,
  filename: string,
): Promise<void> {
  try {
    const reply = await get<{ saved: boolean; filename: string }>(
      `${partPath(email, part)}/download`,
      { filename },
    );
    showToast(`Saved ${reply.filename}`);
  } catch (err) {
    showToast(`Could not save ${filename}: ${errorMessage(err)}`, { kind: "error" });
  }
}

// ---------------------------------------------------------------------------------------

export async function start(): Promise<void> {
  try {
    settings.value = await loadSettings();
  } catch (err) {
    settingsError.value = errorMessage(err);
    return;
  }
  activate();
  void loadFolders();
  scheduleSync();
}
