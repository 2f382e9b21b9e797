import { computed, signal } from "@preact/signals";
import DOMPurify from "dompurify";
import { errorMessage, get, request, segment } from "../../lib/api";
import { pageData } from "../../lib/page";
import type { Address, ContactTuple } from "./addresses";
import { renderMarkdown } from "./markdown";
import {
  type HandOff,
  type Prefill,
  prefill,
  quotedOriginal,
  quoteIntro,
  splitDraftHtml,
} from "./prefill";

// The compose window's state: one message being written. The window opens on a new message
// or on a hand-off from the main page (reply, forward, draft to edit), read once by start().

export interface AccountInfo {
  name: string;
  from: string;
}

type JsonObject = Record<string, unknown>;

// What the window was opened with; fixed for its life.
export interface Opening {
  handOff: HandOff | null;
  start: Prefill;
  contacts: ContactTuple[];
}

let opening: Opening = { handOff: null, start: prefill(null), contacts: [] };

export function opened(): Opening {
  return opening;
}

export const accounts = signal<AccountInfo[] | null>(null);
export const accountsError = signal<string | null>(null);
export const account = signal("");
export const to = signal<Address[]>([]);
export const cc = signal<Address[]>([]);
export const bcc = signal<Address[]>([]);
export const showCopies = signal(false);
export const subject = signal("");
export const body = signal(""); // the Markdown the user writes
export const attachments = signal<string[]>([]); // paths on this machine
export const quote = signal<{ intro: string; html: string } | null>(null);
export const quoteState = signal<"none" | "loading" | "ready" | "error">("none");
export const preview = signal(false);
export const busy = signal<"" | "sending" | "saving">("");
export const error = signal<string | null>(null);
// Recipients the server refused at the last send, marked in their fields.
export const refused = signal<string[]>([]);
export const sent = signal(false);
export const confirmClose = signal(false);
// The form as last saved (or opened), to tell whether closing would lose anything.
export const savedState = signal("");
export const draftSaved = signal(false);

export const formState = computed(() =>
  JSON.stringify([to.value, cc.value, bcc.value, subject.value, body.value, attachments.value]),
);
export const dirty = computed(() => !sent.value && formState.value !== savedState.value);
export const rendered = computed(() => renderMarkdown(body.value));

// The address a message of this account is sent from: its login name when that is an
// address (the usual case), else the account name when that is one.
function accountAddress(a: JsonObject): string {
  const candidates = [
    (a.smtp_connection as JsonObject | undefined)?.username,
    (a.imap_connection as JsonObject | undefined)?.username,
    a.name,
  ];
  for (const c of candidates) if (typeof c === "string" && c.includes("@")) return c;
  return typeof a.name === "string" ? a.name : "";
}

export function fromAddress(): string {
  return accounts.value?.find((a) => a.name === account.value)?.from ?? "";
}

export async function loadAccounts(): Promise<void> {
  const { handOff, start } = opening;
  accountsError.value = null;
  try {
    const reply = await get<{ settings: { accounts?: JsonObject[] } }>("/api/settings");
    const list = (reply.settings.accounts ?? []).map((a) => ({
      name: String(a.name ?? ""),
      from: accountAddress(a),
    }));
    accounts.value = list;
    if (!list.some((a) => a.name === account.value)) account.value = list[0]?.name ?? "";
    const own = list.map((a) => a.from.toLowerCase());
    // Drop our own addresses from a reply-all now that we know them.
    if (start.mode === "reply_all" || start.mode === "reply") {
      const again = prefill(handOff, own);
      if (to.peek() === start.to) to.value = again.to;
      if (cc.peek() === start.cc) cc.value = again.cc;
    }
  } catch (err) {
    accountsError.value = errorMessage(err);
  }
}

// The original of a reply or forward, or the body of the draft being edited.
export async function loadOriginal(): Promise<void> {
  const { handOff, start } = opening;
  if (!handOff || start.mode === "new" || !handOff.account_name || handOff.uid === undefined) {
    quoteState.value = "none";
    return;
  }
  quoteState.value = "loading";
  const base = `/api/emails/${segment(handOff.account_name)}/${segment(handOff.folder_name ?? handOff.server_folder_name ?? "inbox")}`;
  try {
    let texts: { text?: string | null; html?: string | null } = handOff;
    if (start.mode === "edit" || (!handOff.text && !handOff.html)) {
      const reply = await get<{
        emails: Record<string, { text: string | null; html: string | null }>;
      }>(`${base}/text`, {
        uid: handOff.uid,
      });
      texts = reply.emails[String(handOff.uid)] ?? {};
    }
    if (start.mode === "edit") {
      // The Markdown the user wrote is the draft's plain part, as it is.
      const plain = handOff.parts?.plain;
      if (typeof plain === "string" && body.peek() === "") {
        const response = await request(`${base}/${handOff.uid}/${segment(plain)}`);
        body.value = await response.text();
        savedState.value = formState.peek();
      }
      const split = texts.html ? splitDraftHtml(texts.html) : null;
      quote.value = split ? { intro: split.intro, html: DOMPurify.sanitize(split.quote) } : null;
    } else {
      quote.value = {
        intro: quoteIntro(handOff, start.mode),
        html: DOMPurify.sanitize(quotedOriginal(texts)),
      };
    }
    quoteState.value = "ready";
  } catch (err) {
    quoteState.value = "error";
    error.value = `Could not load the original message: ${errorMessage(err)}`;
  }
}

// Reads what the window was opened with, fills the form from it and loads the rest.
export function start(): void {
  const data = pageData();
  const handOff = (data.reply as HandOff | undefined) ?? null;
  const first = prefill(handOff);
  opening = {
    handOff,
    start: first,
    contacts: (Array.isArray(data.contacts) ? data.contacts : []) as ContactTuple[],
  };
  account.value = first.account ?? "";
  to.value = first.to;
  cc.value = first.cc;
  bcc.value = first.bcc;
  showCopies.value = first.cc.length > 0 || first.bcc.length > 0;
  subject.value = first.subject;
  body.value = first.body;
  quoteState.value = first.mode === "new" ? "none" : "loading";
  preview.value = window.innerWidth >= 1000;
  savedState.value = formState.peek();
  void loadAccounts();
  void loadOriginal();
}
