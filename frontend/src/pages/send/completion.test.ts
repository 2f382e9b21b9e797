import { describe, expect, it } from "vitest";
import type { ContactTuple } from "./addresses";
import { rankContacts } from "./completion";

const contacts: ContactTuple[] = [
  ["Anabelle Roy", "roy@example.com"],
  ["Ana Silva", "ana.silva@work.org"],
  [null, "ana.silva@work.org"],
  ["Bo Andersen", "bo@example.com"],
  ["José Núñez", "jn@correo.es"],
  [null, "banana@fruit.net"],
  ["Dana Scully", "scully@fbi.gov"],
  ["Support", "help@ana-tools.io"],
];

const emails = (query: string, options = {}) =>
  rankContacts(query, contacts, options).map((s) => s.email);

describe("rankContacts", () => {
  it.each([
    // address prefix, then name prefix, then a later word of a name, then inside an address
    [
      "ana",
      [
        "ana.silva@work.org",
        "roy@example.com",
        "help@ana-tools.io",
        "banana@fruit.net",
        "scully@fbi.gov",
      ],
    ],
    ["and", ["bo@example.com"]],
    ["SCUL", ["scully@fbi.gov"]],
    ["jose", ["jn@correo.es"]],
    ["nunez", ["jn@correo.es"]],
    // a word of the domain; equal ranks go shortest name first
    ["example.com", ["bo@example.com", "roy@example.com"]],
    ["   ", []],
    ["zzz", []],
  ])("%s", (query, expected) => {
    expect(emails(query)).toEqual(expected);
  });

  it("offers an address once, under its named row", () => {
    const found = rankContacts("ana.s", contacts);
    expect(found).toHaveLength(1);
    expect(found[0].name).toBe("Ana Silva");
  });

  it("leaves out addresses already in the field, whatever their case", () => {
    expect(emails("ana", { exclude: ["ANA.SILVA@work.org"] })).not.toContain("ana.silva@work.org");
  });

  it("stops at the limit, keeping the best", () => {
    expect(emails("a", { limit: 2 })).toHaveLength(2);
  });

  it("marks the matched part in the original text, accents included", () => {
    const [jose] = rankContacts("nun", contacts);
    expect(jose.match).toEqual({ field: "name", start: 5, end: 8 });
    expect("José Núñez".slice(jose.match.start, jose.match.end)).toBe("Núñ");
    const [silva] = rankContacts("silva", contacts);
    expect(silva.match.field).toBe("name");
    expect("Ana Silva".slice(silva.match.start, silva.match.end)).toBe("Silva");
  });
});
