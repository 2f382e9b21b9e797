// Address fields accept what people paste: lists copied from another client's header
// ("Silva, Ana" <ana@x.org>; bo@y.com), spreadsheet columns (one per line or tab), and
// the unquoted "Last, First <address>" form some clients produce. Parsing never throws:
// anything that cannot be an address is returned with `valid` false so the field can
// show it in red instead of dropping what the user typed.

export interface Address {
  name: string | null;
  email: string;
  valid: boolean;
}

// The form the send and drafts routes take for one recipient: a bare address, or a
// (name, address) pair. Pairs only ever travel inside a list (a bare pair would be
// read as two addresses).
export type AddressForm = string | [string, string];

const SEPARATORS = new Set([",", ";", "\n", "\r", "\t"]);

// Split at separators that are outside quotes, angle brackets and comments.
function splitTopLevel(text: string): string[] {
  const pieces: string[] = [];
  let current = "";
  let quoted = false;
  let angle = 0;
  let comment = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      current += c;
      if (c === "\\" && i + 1 < text.length) current += text[++i];
      else if (c === '"') quoted = false;
      continue;
    }
    if (c === '"') quoted = true;
    else if (c === "<") angle++;
    else if (c === ">" && angle > 0) angle--;
    else if (c === "(") comment++;
    else if (c === ")" && comment > 0) comment--;
    else if (SEPARATORS.has(c) && angle === 0 && comment === 0) {
      pieces.push(current);
      current = "";
      continue;
    }
    current += c;
  }
  pieces.push(current);
  return pieces.map((p) => p.trim()).filter((p) => p !== "");
}

function unquote(name: string): string {
  const t = name.trim();
  if (t.length >= 2 && t.startsWith('"') && t.endsWith('"')) {
    return t.slice(1, -1).replace(/\\(.)/g, "$1");
  }
  if (t.length >= 2 && t.startsWith("'") && t.endsWith("'")) return t.slice(1, -1);
  return t;
}

// A deliberately loose check: the SMTP server has the last word, this only catches what
// can never be delivered (no @, empty local part or domain, blanks, stray brackets).
export function isPlausibleEmail(email: string): boolean {
  const at = email.lastIndexOf("@");
  if (at <= 0 || at === email.length - 1) return false;
  if (/[\s<>(),;"]/.test(email)) return false;
  const domain = email.slice(at + 1);
  return !domain.startsWith(".") && !domain.endsWith(".") && !domain.includes("..");
}

function parseOne(piece: string): Address {
  const open = piece.lastIndexOf("<");
  const close = piece.lastIndexOf(">");
  if (open !== -1 && close > open) {
    const email = piece
      .slice(open + 1, close)
      .trim()
      .replace(/^mailto:/i, "");
    const name = unquote(piece.slice(0, open)) || null;
    return { name, email, valid: isPlausibleEmail(email) };
  }
  // address (Name), the old comment form
  const comment = /^([^\s()]+)\s*\((.*)\)\s*$/.exec(piece);
  if (comment) {
    const email = comment[1];
    return { name: comment[2].trim() || null, email, valid: isPlausibleEmail(email) };
  }
  const email = unquote(piece).replace(/^mailto:/i, "");
  return { name: null, email, valid: isPlausibleEmail(email) };
}

export function parseAddressList(text: string): Address[] {
  const pieces = splitTopLevel(text);
  // "Silva, Ana <ana@x.org>": a piece without an @ cannot be an address on its own, so it
  // is the first half of a name that held a comma; join it to the piece that follows.
  const merged: string[] = [];
  for (let i = 0; i < pieces.length; i++) {
    let piece = pieces[i];
    while (!piece.includes("@") && i + 1 < pieces.length && pieces[i + 1].includes("<")) {
      piece = `${piece}, ${pieces[++i]}`;
    }
    merged.push(piece);
  }
  return merged.map(parseOne);
}

const NEEDS_QUOTES = /[()<>[\]:;@\\,."]/;

export function formatAddress(address: Pick<Address, "name" | "email">): string {
  if (!address.name) return address.email;
  const name = NEEDS_QUOTES.test(address.name)
    ? `"${address.name.replace(/(["\\])/g, "\\$1")}"`
    : address.name;
  return `${name} <${address.email}>`;
}

export function toAddressForms(addresses: Address[]): AddressForm[] {
  return addresses.map((a) => (a.name ? [a.name, a.email] : a.email));
}

// Contact tuples from the back end and header records: [name or null, address].
export type ContactTuple = [string | null, string];

export function fromContactTuple([name, email]: ContactTuple): Address {
  return { name: name || null, email, valid: isPlausibleEmail(email) };
}

export function sameAddress(a: { email: string }, b: { email: string }): boolean {
  return a.email.toLowerCase() === b.email.toLowerCase();
}
