import { describe, expect, it } from "vitest";
import { relativeDate, parseDate } from "./dates";
import { displayName, fullAddress, initial, shortName, summarise } from "./addresses";
import type { Contact } from "./types";

describe("relativeDate", () => {
  const now = new Date("2026-03-12T15:30:00Z");
  const opts = { now, locale: "en-GB", timeZone: "Europe/Berlin" };
  it.each([
    ["today shows the time", "2026-03-12T14:05:00+01:00", "14:05"],
    [
      "today in the user's zone, though yesterday in the sender's",
      "2026-03-11T23:30:00-01:00",
      "01:30",
    ],
    ["earlier this year shows day and month", "2026-01-02T10:00:00+00:00", "2 Jan"],
    ["an older year shows the full date", "2024-03-12T10:00:00+00:00", "12/03/2024"],
    ["no zone given is read as UTC", "2026-03-12T09:00:00", "10:00"],
    ["no date at all", null, ""],
    ["an unreadable date", "yesterday", ""],
  ])("%s", (_name, iso, expected) => {
    expect(relativeDate(iso, opts)).toBe(expected);
  });

  it("parses the -00:00-less form the back end sends for a zone of -0000", () => {
    expect(parseDate("2020-12-14T14:59:00")?.toISOString()).toBe("2020-12-14T14:59:00.000Z");
  });
});

describe("addresses", () => {
  const cases: Array<[Contact, string, string, string, string]> = [
    // contact, display, full, short, initial
    [["Ana Silva", "ana@example.test"], "Ana Silva", "Ana Silva <ana@example.test>", "Ana", "A"],
    [[null, "bo@example.test"], "bo@example.test", "bo@example.test", "bo", "B"],
    [["  ", "x@example.test"], "x@example.test", "x@example.test", "x", "X"],
    [
      ["O'Brien, Seán", "sean@example.ie"],
      "O'Brien, Seán",
      '"O\'Brien, Seán" <sean@example.ie>',
      "Seán",
      "O",
    ],
    [
      ['"Quoted" Person', "q@example.org"],
      '"Quoted" Person',
      '"\\"Quoted\\" Person" <q@example.org>',
      "Quoted",
      "Q",
    ],
    [["Élodie", "e@example.fr"], "Élodie", "Élodie <e@example.fr>", "Élodie", "É"],
    [[null, ""], "", "", "", "?"],
  ];
  it.each(cases)("%j", (contact, display, full, short, first) => {
    expect(displayName(contact)).toBe(display);
    expect(fullAddress(contact)).toBe(full);
    expect(shortName(contact)).toBe(short);
    expect(initial(contact)).toBe(first);
  });

  it.each([
    [1, "A"],
    [3, "A, B, C"],
    [4, "A, B, C and 1 other"],
    [7, "A, B, C and 4 others"],
  ])("summarise %i recipients", (count, expected) => {
    const contacts: Contact[] = "ABCDEFG"
      .slice(0, count)
      .split("")
      .map((n) => [n, `${n}@x`]);
    expect(summarise(contacts)).toBe(expected);
  });
});
