import { errorMessage, post, withQuery, TOKEN_HEADER } from "../../lib/api";
import { pageData } from "../../lib/page";
import { announce, showToast } from "../../lib/toast";
import { withFlag } from "./logic/merge";
import { FLAGGED, emailKey, type EmailHeader } from "./logic/types";
import { ALIASES, folderLabel } from "./settings";
import {
  closeReading,
  emailsPath,
  folders,
  hidden,
  openKey,
  openThreadByKey,
  selectedKey,
  settings,
  sources,
  threads,
  updateEmail,
  type Source,
} from "./store";

// The message list's actions. Moves are optimistic and wait behind an undo bar before anything is sent.

interface PendingMove {
  id: number;
  emails: EmailHeader[];
  target: string;
  timer: ReturnType<typeof setTimeout>;
  copy: boolean;
}

const pending = new Map<number, PendingMove>();
let pendingId = 1;
let lastPending: number | null = null;

function groupByFolder(emails: EmailHeader[]): Map<string, EmailHeader[]> {
  const groups = new Map<string, EmailHeader[]>();
  for (const e of emails) {
    const k = `${e.account_name}\u0000${e.folder_name}`;
    groups.set(k, [...(groups.get(k) ?? []), e]);
  }
  return groups;
}

function setHidden(emails: EmailHeader[], on: boolean): void {
  const next = { ...hidden.value };
  for (const e of emails) {
    if (on) next[emailKey(e)] = true;
    else delete next[emailKey(e)];
  }
  hidden.value = next;
}

const MOVE_WORDS: Record<string, string> = {
  archive: "Archived",
  trash: "Moved to Trash",
  spam: "Marked as spam",
};

function moveLabel(target: string, copy: boolean): string {
  if (copy) return `Copied to ${folderLabel(target)}`;
  return MOVE_WORDS[target] ?? `Moved to ${folderLabel(target)}`;
}

// Selection moves to the next row when the selected one leaves the list.
function stepSelectionPast(emails: EmailHeader[]): void {
  const keys = new Set(emails.map(emailKey));
  const list = threads.value;
  const index = list.findIndex((t) => t.key === selectedKey.value);
  if (index < 0) return;
  const next =
    list.slice(index + 1).find((t) => !t.messages.every((m) => keys.has(emailKey(m)))) ??
    list
      .slice(0, index)
      .reverse()
      .find((t) => !t.messages.every((m) => keys.has(emailKey(m))));
  const openWasHere =
    openKey.value !== null && list[index].messages.some((m) => keys.has(emailKey(m)));
  selectedKey.value = next?.key ?? null;
  if (openWasHere) {
    if (next && window.matchMedia("(min-width: 900px)").matches) openThreadByKey(next.key);
    else closeReading();
  }
}

export function moveEmails(
  emails: EmailHeader[],
  target: string,
  options: { copy?: boolean } = {},
): void {
  if (emails.length === 0) return;
  const copy = options.copy ?? false;
  if (copy) {
    void sendMove(emails, target, true).then(
      () => showToast(moveLabel(target, true)),
      (err) => showToast(`Could not copy: ${errorMessage(err)}`, { kind: "error" }),
    );
    return;
  }
  stepSelectionPast(emails);
  setHidden(emails, true);
  const undoMs = settings.value?.system.undo_ms ?? 5000;
  const id = pendingId++;
  const move: PendingMove = {
    id,
    emails,
    target,
    copy,
    timer: setTimeout(() => void commitMove(id), Math.max(0, undoMs)),
  };
  pending.set(id, move);
  lastPending = id;
  // Adding the same listener again is a no-op, so the page listens once, from the first move.
  window.addEventListener("pagehide", flushPendingMoves);
  showToast(moveLabel(target, false), {
    timeout: Math.max(0, undoMs),
    action: { label: "Undo", run: () => undoMove(id) },
  });
}

export function undoMove(id: number | null = lastPending): boolean {
  if (id === null) return false;
  const move = pending.get(id);
  if (!move) return false;
  clearTimeout(move.timer);
  pending.delete(id);
  if (lastPending === id) lastPending = null;
  setHidden(move.emails, false);
  announce("Undone");
  return true;
}

async function sendMove(emails: EmailHeader[], target: string, copy: boolean): Promise<void> {
  for (const [, group] of groupByFolder(emails)) {
    const first = group[0];
    await post(`${emailsPath(first.account_name, first.folder_name)}/${copy ? "copy" : "move"}`, {
      message_uids: group.map((e) => e.uid),
      new_folder: target,
    });
  }
}

async function commitMove(id: number): Promise<void> {
  const move = pending.get(id);
  if (!move) return;
  pending.delete(id);
  if (lastPending === id) lastPending = null;
  try {
    await sendMove(move.emails, move.target, false);
    // Gone from the source folder: drop the rows for good.
    const keys = new Set(move.emails.map(emailKey));
    const next: Record<string, Source> = {};
    for (const [k, s] of Object.entries(sources.value)) {
      const emails = s.emails.filter((e) => !keys.has(emailKey(e)));
      next[k] =
        emails.length === s.emails.length
          ? s
          : {
              ...s,
              emails,
              count:
                s.count !== null ? Math.max(0, s.count - (s.emails.length - emails.length)) : null,
            };
    }
    sources.value = next;
    setHidden(move.emails, false);
    // The target folder's list, when loaded, learns of them at its next sync.
  } catch (err) {
    setHidden(move.emails, false);
    showToast(`Could not move: ${errorMessage(err)}`, { kind: "error" });
  }
}

// A page that goes away sends what waits behind the undo bar, so no move is lost. A
// beacon cannot carry headers; the token travels as the query argument.
export function flushPendingMoves(): void {
  for (const move of pending.values()) {
    clearTimeout(move.timer);
    for (const [, group] of groupByFolder(move.emails)) {
      const first = group[0];
      const url = withQuery(`${emailsPath(first.account_name, first.folder_name)}/move`, {
        [TOKEN_HEADER]: pageData().session_token,
      });
      const body = new Blob(
        [JSON.stringify({ message_uids: group.map((e) => e.uid), new_folder: move.target })],
        { type: "application/json" },
      );
      navigator.sendBeacon(url, body);
    }
  }
  pending.clear();
}

export async function setStarred(emails: EmailHeader[], on: boolean): Promise<void> {
  const changing = emails.filter((e) => e.flags.includes(FLAGGED) !== on);
  if (changing.length === 0) return;
  for (const e of changing) updateEmail(e, (x) => withFlag(x, FLAGGED, on));
  try {
    for (const [, group] of groupByFolder(changing)) {
      const first = group[0];
      await post(`${emailsPath(first.account_name, first.folder_name)}/${on ? "star" : "unstar"}`, {
        message_uids: group.map((e) => e.uid),
      });
    }
    announce(on ? "Starred" : "Star removed");
  } catch (err) {
    for (const e of changing) updateEmail(e, (x) => withFlag(x, FLAGGED, !on));
    showToast(`Could not ${on ? "star" : "unstar"}: ${errorMessage(err)}`, { kind: "error" });
  }
}

// Folders a message can be moved or copied to: its account's aliases and other folders.
export function targetFolders(account: string): string[] {
  const acc = settings.value?.accounts.find((a) => a.name === account);
  const aliases = ALIASES.filter((a) => acc?.folders?.[a]);
  const others = folders.value?.folder_meta[account]?.folders ?? [];
  return [...aliases, ...others.filter((f) => !aliases.includes(f as (typeof ALIASES)[number]))];
}

export function copyOnMove(account: string): boolean {
  return settings.value?.accounts.find((a) => a.name === account)?.folders?.copy_on_move ?? false;
}
