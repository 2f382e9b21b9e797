// What a compose window starts with when it replies to, forwards or edits a message. The
// main page hands over the message's header record (and, when it has them, its texts)
// through /create-send; this module turns that into the form's fields.
import { type Address, type ContactTuple, fromContactTuple, sameAddress } from "./addresses";

export interface HandOff {
  reply_all?: boolean;
  forward?: boolean;
  edit?: boolean;
  uid?: number;
  account_name?: string;
  folder_name?: string;
  server_folder_name?: string;
  subject?: string;
  date?: string | null;
  from?: ContactTuple[];
  to?: ContactTuple[];
  cc?: ContactTuple[];
  bcc?: ContactTuple[];
  reply_to?: ContactTuple[];
  message_id?: string | null;
  in_reply_to?: string | null;
  parts?: Record<string, unknown>;
  references?: string[] | string | null;
  // Texts, when the main page already had them open.
  text?: string | null;
  html?: string | null;
  [other: string]: unknown;
}

export type Mode = "new" | "reply" | "reply_all" | "forward" | "edit";

export interface Prefill {
  mode: Mode;
  account: string | null;
  to: Address[];
  cc: Address[];
  bcc: Address[];
  subject: string;
  body: string;
  // Threading headers of the send route; null outside replies.
  replyToMessageId: string | null;
  replyToMessageReferences: string[] | null;
}

export function modeOf(handOff: HandOff | null | undefined): Mode {
  if (!handOff) return "new";
  if (handOff.edit) return "edit";
  if (handOff.forward) return "forward";
  if (handOff.reply_all) return "reply_all";
  return "reply";
}

const REPLY_PREFIX = /^\s*(re|aw|sv|antw)\s*:/i;
const FORWARD_PREFIX = /^\s*(fwd?|wg|tr)\s*:/i;

export function replySubject(subject: string): string {
  return REPLY_PREFIX.test(subject) ? subject.trim() : `Re: ${subject.trim()}`.trimEnd();
}

export function forwardSubject(subject: string): string {
  return FORWARD_PREFIX.test(subject) ? subject.trim() : `Fwd: ${subject.trim()}`.trimEnd();
}

function addresses(list: ContactTuple[] | undefined): Address[] {
  return (list ?? []).filter((t) => Array.isArray(t) && t[1]).map(fromContactTuple);
}

function unique(list: Address[], skip: Address[], own: string[]): Address[] {
  const out: Address[] = [];
  for (const a of list) {
    if (own.some((o) => sameAddress(a, { email: o }))) continue;
    if ([...skip, ...out].some((b) => sameAddress(a, b))) continue;
    out.push(a);
  }
  return out;
}

// The draft's References end with the message it replies to; the send route appends that
// id again, so it is left out here.
function draftReferences(handOff: HandOff): string[] | null {
  const id = handOff.in_reply_to;
  if (typeof id !== "string" || !id) return null;
  const refs = references(handOff) ?? [];
  return refs[refs.length - 1] === id ? refs.slice(0, -1) : refs;
}

function references(handOff: HandOff): string[] | null {
  const refs = handOff.references;
  if (Array.isArray(refs)) return refs.filter((r) => typeof r === "string" && r !== "");
  if (typeof refs === "string" && refs.trim() !== "") return refs.trim().split(/\s+/);
  return null;
}

// ownAddresses: the account's own addresses, never put back into a reply-all.
export function prefill(handOff: HandOff | null | undefined, ownAddresses: string[] = []): Prefill {
  const mode = modeOf(handOff);
  const base: Prefill = {
    mode,
    account: handOff?.account_name ?? null,
    to: [],
    cc: [],
    bcc: [],
    subject: "",
    body: "",
    replyToMessageId: null,
    replyToMessageReferences: null,
  };
  if (!handOff) return base;
  const subject = typeof handOff.subject === "string" ? handOff.subject : "";
  if (mode === "edit") {
    return {
      ...base,
      to: addresses(handOff.to),
      cc: addresses(handOff.cc),
      bcc: addresses(handOff.bcc),
      subject,
      // The Markdown is the draft's plain part, which the page fetches as it is.
      body: "",
      replyToMessageId:
        typeof handOff.in_reply_to === "string" && handOff.in_reply_to ? handOff.in_reply_to : null,
      replyToMessageReferences: draftReferences(handOff),
    };
  }
  if (mode === "forward") return { ...base, subject: forwardSubject(subject) };

  // A reply goes to Reply-To when the message names one, else to its sender. When that is
  // ourselves (replying to our own sent message), it goes to the original recipients.
  const replyTo = addresses(handOff.reply_to);
  let to = unique(replyTo.length ? replyTo : addresses(handOff.from), [], ownAddresses);
  let cc: Address[] = [];
  if (mode === "reply_all") {
    to = unique([...to, ...addresses(handOff.to)], [], ownAddresses);
    cc = unique(addresses(handOff.cc), to, ownAddresses);
  } else if (to.length === 0) {
    to = unique(addresses(handOff.to), [], ownAddresses);
  }
  const id =
    typeof handOff.message_id === "string" && handOff.message_id.trim() !== ""
      ? handOff.message_id.trim()
      : null;
  return {
    ...base,
    to,
    cc,
    subject: replySubject(subject),
    replyToMessageId: id,
    replyToMessageReferences: id ? references(handOff) : null,
  };
}

export function escapeHtml(text: string): string {
  return text.replace(
    /[&<>"]/g,
    (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]!,
  );
}

function who(list: ContactTuple[] | undefined): string {
  return addresses(list)
    .map((a) => (a.name ? `${a.name} <${a.email}>` : a.email))
    .join(", ");
}

export function formatDate(iso: string | null | undefined): string {
  if (!iso) return "";
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return iso;
  return new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" }).format(
    date,
  );
}

// The line above the quoted original ("On 14 Dec 2020, 14:59, Ana <ana@x.org> wrote:"), or
// the header block of a forwarded message. It ends the HTML body we send; the back end
// appends the original inside a blockquote right after it.
export function quoteIntro(handOff: HandOff, mode: Mode): string {
  if (mode === "forward") {
    const rows: [string, string][] = [
      ["From", who(handOff.from)],
      ["Date", formatDate(handOff.date)],
      ["Subject", typeof handOff.subject === "string" ? handOff.subject : ""],
      ["To", who(handOff.to)],
    ];
    if (handOff.cc?.length) rows.push(["Cc", who(handOff.cc)]);
    return (
      "<p>---------- Forwarded message ----------<br>\n" +
      rows.map(([k, v]) => `${k}: ${escapeHtml(v)}`).join("<br>\n") +
      "</p>"
    );
  }
  const date = formatDate(handOff.date);
  const sender = who(handOff.from) || "someone";
  return `<p>${escapeHtml(date ? `On ${date}, ${sender} wrote:` : `${sender} wrote:`)}</p>`;
}

// The original as HTML for the quote, from the texts route: its own HTML part when it has
// one, else the route's HTML rendering of its plain-text part (`text` is HTML already).
export function quotedOriginal(texts: { text?: string | null; html?: string | null }): string {
  if (texts.html && texts.html.trim() !== "") return texts.html;
  if (texts.text && texts.text.trim() !== "") return texts.text;
  return "";
}

// A draft's HTML part as this window wrote it: the rendered Markdown, the line that
// introduces the quote, then the quoted original in the last top-level blockquote. Editing
// the draft keeps the quote and its introduction.
export function splitDraftHtml(html: string): { intro: string; quote: string } | null {
  const doc = new DOMParser().parseFromString(html, "text/html");
  const last = doc.body.lastElementChild;
  if (!last || last.tagName !== "BLOCKQUOTE") return null;
  const before = last.previousElementSibling;
  const intro =
    before && before.tagName === "P" && /wrote:|Forwarded message/.test(before.textContent ?? "")
      ? before.outerHTML
      : "";
  return { intro, quote: last.innerHTML };
}
