import type { Contact } from "./types";

// Addresses as people read them: the name when there is one, else the address; the full
// form "Name <address>" where both matter (tooltips, reply fields).
export function displayName(contact: Contact): string {
  const [name, address] = contact;
  const trimmed = name?.trim();
  return trimmed ? trimmed : address;
}

export function fullAddress(contact: Contact): string {
  const [name, address] = contact;
  const trimmed = name?.trim();
  if (!trimmed) return address;
  // Names with specials must be quoted to survive being parsed again.
  const quoted = /[",.;:<>@()[\]\\]/.test(trimmed)
    ? `"${trimmed.replace(/(["\\])/g, "\\$1")}"`
    : trimmed;
  return address ? `${quoted} <${address}>` : quoted;
}

// The short name used where space is tight (thread sender lists): the first word of the
// name, or the part of the address before the at sign.
export function shortName(contact: Contact): string {
  const [name, address] = contact;
  const trimmed = name?.trim();
  if (trimmed) {
    // "Last, First" puts the given name second.
    const given = trimmed.includes(",") ? trimmed.split(",")[1].trim() : trimmed;
    const word = given.split(/\s+/)[0].replace(/^["']+|["']+$/g, "");
    return word || trimmed;
  }
  const at = address.indexOf("@");
  return at > 0 ? address.slice(0, at) : address;
}

// "Ana, Bo, Carla" then "and N others" after `limit` names.
export function summarise(
  contacts: Contact[],
  limit = 3,
  name: (c: Contact) => string = displayName,
): string {
  const names = contacts.map(name).filter((n) => n.length > 0);
  if (names.length <= limit) return names.join(", ");
  const rest = names.length - limit;
  return `${names.slice(0, limit).join(", ")} and ${rest} other${rest === 1 ? "" : "s"}`;
}

export function initial(contact: Contact | undefined): string {
  if (!contact) return "?";
  const text = displayName(contact).replace(/^["'(<\s]+/, "");
  const first = [...text][0];
  return first ? first.toLocaleUpperCase() : "?";
}

// A stable hue per address, so the same person keeps the same colour everywhere.
export function avatarHue(address: string): number {
  let hash = 0;
  for (const ch of address.toLowerCase()) hash = (hash * 31 + ch.codePointAt(0)!) >>> 0;
  return hash % 360;
}

export function sameAddress(a: string, b: string): boolean {
  return a.trim().toLowerCase() === b.trim().toLowerCase();
}
