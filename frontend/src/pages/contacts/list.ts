// The contacts page's list: rows as the page receives them, filtering as the user types,
// and the order the page shows.
import { fold } from "../send/completion";

export interface Contact {
  id: number;
  name: string | null;
  email: string;
}

export function fromRows(rows: unknown): Contact[] {
  if (!Array.isArray(rows)) return [];
  return rows
    .filter(
      (r): r is [number, string | null, string] => Array.isArray(r) && typeof r[0] === "number",
    )
    .map(([id, name, email]) => ({ id, name: name || null, email: email ?? "" }));
}

// Every word of the filter must occur in the name or the address; case and accents do not matter.
export function filterContacts(contacts: Contact[], query: string): Contact[] {
  const words = fold(query).split(/\s+/).filter(Boolean);
  if (words.length === 0) return contacts;
  return contacts.filter((c) => {
    const hay = fold(`${c.name ?? ""} ${c.email}`);
    return words.every((w) => hay.includes(w));
  });
}

// By name as people read it, unnamed contacts last, then by address.
export function sortContacts(contacts: Contact[]): Contact[] {
  return [...contacts].sort((a, b) => {
    if (!a.name !== !b.name) return a.name ? -1 : 1;
    const byName = (a.name ?? "").localeCompare(b.name ?? "", undefined, { sensitivity: "base" });
    return byName || a.email.localeCompare(b.email);
  });
}

export function initials(c: Pick<Contact, "name" | "email">): string {
  const source = c.name?.trim() || c.email;
  const words = source.split(/[\s@._-]+/).filter(Boolean);
  const letters =
    words.length > 1 && c.name ? words[0][0] + words[words.length - 1][0] : (source[0] ?? "?");
  return letters.toUpperCase();
}

// A stable colour per address, so a person keeps theirs between visits.
export function hue(email: string): number {
  let h = 0;
  for (const ch of email.toLowerCase()) h = (h * 31 + ch.charCodeAt(0)) % 360;
  return h;
}
