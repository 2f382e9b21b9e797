import type { EmailHeader, SyncReply } from "./types";
import { SEEN } from "./types";
import { timestamp } from "./dates";

// One folder's list is kept newest first by UID, the order in which the back end pages it.
export function byUidDesc(a: EmailHeader, b: EmailHeader): number {
  return b.uid - a.uid;
}

export interface SyncOutcome {
  emails: EmailHeader[];
  added: EmailHeader[]; // messages the list did not have before
  removed: number;
  read: number;
  // The back end rebuilt the folder's UID list (no stored UIDVALIDITY, or it changed): it
  // reports every UID it knew as deleted and the newest batch as new. That is a reload of
  // the folder, not mail deleted everywhere; `emails` is then the list unchanged.
  reload: boolean;
}

export function newEmails(reply: Pick<SyncReply, "new_emails">): EmailHeader[] {
  return Array.isArray(reply.new_emails) ? reply.new_emails : [];
}

export function isReload(
  emails: EmailHeader[],
  reply: Pick<SyncReply, "new_emails" | "deleted_uids">,
): boolean {
  if (reply.deleted_uids.length === 0) return false;
  const deleted = new Set(reply.deleted_uids);
  const incoming = newEmails(reply);
  // The same UID both deleted and new can only mean the list was rebuilt.
  if (incoming.some((e) => deleted.has(e.uid))) return true;
  return emails.length > 0 && incoming.length > 0 && emails.every((e) => deleted.has(e.uid));
}

export function applySync(
  emails: EmailHeader[],
  reply: Pick<SyncReply, "new_emails" | "deleted_uids" | "read_uids">,
): SyncOutcome {
  if (isReload(emails, reply)) return { emails, added: [], removed: 0, read: 0, reload: true };
  const deleted = new Set(reply.deleted_uids);
  const read = new Set(reply.read_uids);
  const incoming = new Map(newEmails(reply).map((e) => [e.uid, e]));
  let removed = 0;
  let readCount = 0;
  const kept: EmailHeader[] = [];
  for (const email of emails) {
    if (deleted.has(email.uid)) {
      removed++;
      continue;
    }
    let next = incoming.get(email.uid) ?? email;
    incoming.delete(email.uid);
    if (read.has(email.uid) && !next.flags.includes(SEEN)) {
      next = { ...next, flags: [...next.flags, SEEN] };
      readCount++;
    }
    kept.push(next);
  }
  const added = [...incoming.values()].filter((e) => !deleted.has(e.uid));
  const merged = added.length ? [...kept, ...added].sort(byUidDesc) : kept;
  return { emails: merged, added, removed, read: readCount, reload: false };
}

// Appends a page, dropping UIDs the list already holds (a sync may have brought them).
export function appendPage(emails: EmailHeader[], page: EmailHeader[]): EmailHeader[] {
  const have = new Set(emails.map((e) => e.uid));
  const fresh = page.filter((e) => !have.has(e.uid));
  return [...emails, ...fresh].sort(byUidDesc);
}

// Merges the folder lists of several accounts into one, newest first by date. Each list
// keeps its own order; a message without a date takes the date of the one above it.
export function mergeByDate(lists: EmailHeader[][]): EmailHeader[] {
  if (lists.length === 1) return lists[0];
  const keyed = lists.map((list) => {
    let carried = Number.POSITIVE_INFINITY;
    return list.map((e) => {
      const t = timestamp(e.date);
      if (t !== null) carried = t;
      return { e, t: carried };
    });
  });
  const at = lists.map(() => 0);
  const out: EmailHeader[] = [];
  for (;;) {
    let best = -1;
    for (let i = 0; i < keyed.length; i++) {
      if (at[i] >= keyed[i].length) continue;
      if (best < 0 || keyed[i][at[i]].t > keyed[best][at[best]].t) best = i;
    }
    if (best < 0) return out;
    out.push(keyed[best][at[best]++].e);
  }
}

export function withFlag(email: EmailHeader, flag: string, on: boolean): EmailHeader {
  const has = email.flags.includes(flag);
  if (has === on) return email;
  return { ...email, flags: on ? [...email.flags, flag] : email.flags.filter((f) => f !== flag) };
}
