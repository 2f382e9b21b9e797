// Completion for the address fields: which contacts to offer for what the user has typed,
// best first, with the matched range so the list can highlight it.
import type { ContactTuple } from "./addresses";

export interface Suggestion {
  name: string | null;
  email: string;
  // Where the query matched, as [start, end) in the name or in the address.
  match: { field: "name" | "email"; start: number; end: number };
}

// Case and accents do not matter when typing a name: "jose" finds "José".
export function fold(text: string): string {
  return text
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase();
}

// Folding can change a string's length (ß stays, but composed letters shrink), so the
// match position is mapped back through the folded prefix of each character.
function foldedIndexMap(text: string): number[] {
  const map: number[] = [];
  let folded = 0;
  for (let i = 0; i < text.length; i++) {
    map.push(folded);
    folded += fold(text[i]).length;
  }
  map.push(folded);
  return map;
}

function originalRange(text: string, start: number, end: number): [number, number] {
  const map = foldedIndexMap(text);
  const s = map.findIndex((f) => f >= start);
  let e = map.findIndex((f) => f >= end);
  if (e === -1) e = text.length;
  return [Math.max(s, 0), e];
}

function wordStart(text: string, q: string): number {
  const re = /[\s.\-_'"(@]+/g;
  let at = 0;
  for (;;) {
    if (text.startsWith(q, at)) return at;
    const m = re.exec(text);
    if (!m) return -1;
    at = m.index + m[0].length;
  }
}

// Lower is better. Order: the address starts with the query; a word of the name starts
// with it (the name itself first); the query occurs inside the address; inside the name.
function score(name: string, email: string, q: string): [number, Suggestion["match"]] | null {
  if (email.startsWith(q)) return [0, { field: "email", start: 0, end: q.length }];
  const w = wordStart(name, q);
  if (w === 0) return [1, { field: "name", start: 0, end: q.length }];
  if (w > 0) return [2, { field: "name", start: w, end: w + q.length }];
  const local = email.indexOf("@");
  const domainWord = wordStart(email, q);
  if (domainWord > 0) return [3, { field: "email", start: domainWord, end: domainWord + q.length }];
  const inEmail = email.indexOf(q);
  if (inEmail > 0 && inEmail < local)
    return [4, { field: "email", start: inEmail, end: inEmail + q.length }];
  const inName = name.indexOf(q);
  if (inName > 0) return [5, { field: "name", start: inName, end: inName + q.length }];
  if (inEmail > 0) return [6, { field: "email", start: inEmail, end: inEmail + q.length }];
  return null;
}

export function rankContacts(
  query: string,
  contacts: ContactTuple[],
  options: { limit?: number; exclude?: string[] } = {},
): Suggestion[] {
  const q = fold(query.trim());
  if (!q) return [];
  const limit = options.limit ?? 8;
  const excluded = new Set((options.exclude ?? []).map((e) => e.toLowerCase()));
  // The store keeps one row per (name, address); one address is offered once, under the
  // best of its rows, and a row with a name beats one without.
  const best = new Map<string, { s: number; sug: Suggestion }>();
  for (const [rawName, email] of contacts) {
    if (!email) continue;
    const key = email.toLowerCase();
    if (excluded.has(key)) continue;
    const name = rawName ?? "";
    const scored = score(fold(name), fold(email), q);
    if (!scored) continue;
    const [s, match] = scored;
    const text = match.field === "name" ? name : email;
    const [start, end] = originalRange(text, match.start, match.end);
    const sug: Suggestion = {
      name: rawName || null,
      email,
      match: { field: match.field, start, end },
    };
    const prior = best.get(key);
    if (!prior || s < prior.s || (s === prior.s && !prior.sug.name && sug.name)) {
      best.set(key, { s, sug });
    }
  }
  return [...best.values()]
    .sort((a, b) => {
      if (a.s !== b.s) return a.s - b.s;
      const an = a.sug.name ?? a.sug.email;
      const bn = b.sug.name ?? b.sug.email;
      if (an.length !== bn.length) return an.length - bn.length;
      return an.localeCompare(bn);
    })
    .slice(0, limit)
    .map((b) => b.sug);
}
