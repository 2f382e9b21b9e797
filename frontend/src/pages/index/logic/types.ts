// The shapes the email API sends. Header records come straight from the folder cache or a
// FETCH; only `flags` ever changes on the client (read, starred).
export type Contact = [string | null, string];

export interface PartDescription {
  type: string;
  subtype: string;
  encoding: string;
  content_id: string | null;
  size: number;
  charset?: string;
  name?: string;
}

export type PartsMap = Record<string, PartDescription | string[] | string | undefined> & {
  attachments: string[];
  html?: string;
  plain?: string;
};

export interface EmailHeader {
  uid: number;
  seq: number;
  flags: string[];
  size: number;
  excerpt: string | null;
  content_encoding: string | null;
  parts: PartsMap;
  account_name: string;
  server_folder_name: string;
  folder_name: string;
  date: string | null;
  subject: string;
  from: Contact[];
  to: Contact[];
  send: Contact[];
  cc: Contact[];
  bcc: Contact[];
  reply_to: Contact[];
  in_reply_to: string | null;
  message_id: string | null;
  references: string[] | string | null;
}

export interface PageMeta {
  count: number;
  exists: boolean;
}

export interface PageReply {
  emails: EmailHeader[];
  meta: PageMeta;
}

export interface SyncReply {
  // {} (an empty object) when the folder exists and nothing is new.
  new_emails: EmailHeader[] | Record<string, never>;
  deleted_uids: number[];
  read_uids: number[];
  meta: PageMeta;
}

export interface EmailTexts {
  cid_to_part: Record<string, string>;
  text: string | null;
  html: string | null;
}

export interface FoldersReply {
  folders: string[];
  folder_meta: Record<string, { count: number; folders: string[] }>;
}

export const SEEN = "\\Seen";
export const FLAGGED = "\\Flagged";

export function isUnread(email: EmailHeader): boolean {
  return !email.flags.includes(SEEN);
}

export function isStarred(email: EmailHeader): boolean {
  return email.flags.includes(FLAGGED);
}

export function attachmentParts(email: EmailHeader): Array<[string, PartDescription]> {
  const out: Array<[string, PartDescription]> = [];
  for (const number of email.parts.attachments ?? []) {
    const part = email.parts[number];
    if (!part || typeof part !== "object" || Array.isArray(part)) continue;
    // Inline images that the HTML shows through cid: are part of the body, not attachments.
    if (part.content_id && !part.name && part.type.toUpperCase() === "IMAGE") continue;
    out.push([number, part]);
  }
  return out;
}

export function hasAttachments(email: EmailHeader): boolean {
  return attachmentParts(email).length > 0;
}

// One key per message across accounts and folders.
export function emailKey(email: Pick<EmailHeader, "account_name" | "folder_name" | "uid">): string {
  return `${email.account_name}\u0000${email.folder_name}\u0000${email.uid}`;
}
