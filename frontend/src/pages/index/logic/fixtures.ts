import type { EmailHeader } from "./types";

// A header record as the back end sends it, with only what a test cares about changed.
export function header(uid: number, fields: Partial<EmailHeader> = {}): EmailHeader {
  return {
    uid,
    seq: uid,
    flags: ["\\Seen"],
    size: 100,
    excerpt: `excerpt ${uid}`,
    content_encoding: "7BIT",
    parts: {
      "1": { type: "TEXT", subtype: "PLAIN", encoding: "7BIT", content_id: null, size: 10 },
      attachments: [],
      plain: "1",
    },
    account_name: "Work",
    server_folder_name: "INBOX",
    folder_name: "inbox",
    date: `2026-03-0${Math.min(9, Math.max(1, uid % 10))}T10:00:00+00:00`,
    subject: `Subject ${uid}`,
    from: [["Ana Silva", "ana@example.test"]],
    to: [["Me", "me@example.test"]],
    send: [],
    cc: [],
    bcc: [],
    reply_to: [],
    in_reply_to: null,
    message_id: `<m${uid}@example.test>`,
    references: null,
    ...fields,
  };
}
