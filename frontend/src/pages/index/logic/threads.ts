import type { Contact, EmailHeader } from "./types";
import { emailKey, hasAttachments, isStarred, isUnread } from "./types";
import { sameAddress } from "./addresses";

// A row of the message list: one message, or a conversation of several. Messages stay in
// the order given (newest first), so a thread sits where its newest message is.
export interface Thread {
  key: string;
  messages: EmailHeader[]; // newest first
  latest: EmailHeader;
  unread: number;
  starred: boolean;
  attachments: boolean;
  senders: Contact[]; // distinct, oldest first, as mail clients list them
}

const PREFIX = /^\s*((re|fwd?|aw|wg|sv|vs|antw|tr|rif|r)(\[\d+\])?\s*:\s*)+/i;

export function normaliseSubject(subject: string): string {
  return subject.replace(PREFIX, "").replace(/\s+/g, " ").trim().toLowerCase();
}

const MESSAGE_ID = /^<[^<>\s]+>$/;

function isReplySubject(subject: string): boolean {
  return PREFIX.test(subject);
}

function references(email: EmailHeader): string[] {
  const refs = Array.isArray(email.references) ? [...email.references] : [];
  if (email.in_reply_to) refs.push(email.in_reply_to);
  // Only well-formed ids: some senders put placeholders here that would tie unrelated
  // mail together.
  return refs.map((r) => r.trim()).filter((r) => MESSAGE_ID.test(r));
}

class UnionFind {
  private parent = new Map<number, number>();
  find(i: number): number {
    let root = i;
    while (this.parent.has(root) && this.parent.get(root) !== root) root = this.parent.get(root)!;
    let node = i;
    while (node !== root) {
      const next = this.parent.get(node) ?? root;
      this.parent.set(node, root);
      node = next;
    }
    return root;
  }
  union(a: number, b: number): void {
    const ra = this.find(a);
    const rb = this.find(b);
    // The root is always the newer message (lower index), which keys the thread.
    if (ra !== rb) this.parent.set(Math.max(ra, rb), Math.min(ra, rb));
  }
}

export interface ThreadOptions {
  // Group a conversation whose messages all come from one sender (a series of
  // notifications, someone replying to themselves).
  groupSingleSender: boolean;
}

// Groups messages by References / In-Reply-To / Message-ID, and by subject where a reply
// ("Re: ...") meets the message it answers. Threads never cross accounts or folders.
export function groupThreads(emails: EmailHeader[], options: ThreadOptions): Thread[] {
  const uf = new UnionFind();
  const byId = new Map<string, number>();
  const scope = (e: EmailHeader) => `${e.account_name}\u0000${e.folder_name}`;

  emails.forEach((email, i) => {
    if (email.message_id) {
      const id = `${scope(email)}\u0000${email.message_id.trim()}`;
      const seen = byId.get(id);
      if (seen === undefined) byId.set(id, i);
      else uf.union(seen, i);
    }
  });
  emails.forEach((email, i) => {
    for (const ref of references(email)) {
      const j = byId.get(`${scope(email)}\u0000${ref}`);
      if (j !== undefined) uf.union(i, j);
      else {
        // A reference to a message we have not loaded still ties its answers together.
        const key = `${scope(email)}\u0000${ref}`;
        byId.set(key, i);
      }
    }
  });
  // Subject: replies join the conversation of the same subject.
  const bySubject = new Map<string, number[]>();
  emails.forEach((email, i) => {
    const subject = normaliseSubject(email.subject);
    if (!subject) return;
    const key = `${scope(email)}\u0000${subject}`;
    const list = bySubject.get(key) ?? [];
    list.push(i);
    bySubject.set(key, list);
  });
  for (const members of bySubject.values()) {
    if (members.length < 2) continue;
    if (!members.some((i) => isReplySubject(emails[i].subject) || references(emails[i]).length > 0))
      continue;
    for (const i of members.slice(1)) uf.union(members[0], i);
  }

  const groups = new Map<number, EmailHeader[]>();
  const order: number[] = [];
  emails.forEach((email, i) => {
    const root = uf.find(i);
    if (!groups.has(root)) {
      groups.set(root, []);
      order.push(root);
    }
    groups.get(root)!.push(email);
  });

  const threads: Thread[] = [];
  for (const root of order.sort((a, b) => a - b)) {
    const messages = groups.get(root)!;
    if (!options.groupSingleSender && messages.length > 1 && singleSender(messages)) {
      for (const m of messages) threads.push(makeThread([m]));
    } else {
      threads.push(makeThread(messages));
    }
  }
  // Split single-sender threads keep their own positions by date order of the input.
  if (!options.groupSingleSender) {
    const index = new Map(emails.map((e, i) => [emailKey(e), i]));
    threads.sort((a, b) => index.get(emailKey(a.latest))! - index.get(emailKey(b.latest))!);
  }
  return threads;
}

function singleSender(messages: EmailHeader[]): boolean {
  const first = messages[0].from[0]?.[1] ?? "";
  return messages.every((m) => sameAddress(m.from[0]?.[1] ?? "", first));
}

export function makeThread(messages: EmailHeader[]): Thread {
  const senders: Contact[] = [];
  for (const m of [...messages].reverse()) {
    for (const c of m.from.slice(0, 1)) {
      if (!senders.some((s) => sameAddress(s[1], c[1]))) senders.push(c);
    }
  }
  return {
    key: emailKey(messages[0]),
    messages,
    latest: messages[0],
    unread: messages.filter(isUnread).length,
    starred: messages.some(isStarred),
    attachments: messages.some(hasAttachments),
    senders,
  };
}

export function singleThreads(emails: EmailHeader[]): Thread[] {
  return emails.map((e) => makeThread([e]));
}
