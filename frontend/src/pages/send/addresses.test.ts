import { describe, expect, it } from "vitest";
import { formatAddress, parseAddressList, toAddressForms } from "./addresses";

const A = (name: string | null, email: string, valid = true) => ({ name, email, valid });

describe("parseAddressList", () => {
  const cases: [string, string, ReturnType<typeof A>[]][] = [
    ["bare address", "ana@x.org", [A(null, "ana@x.org")]],
    ["name and address", "Ana Silva <ana@x.org>", [A("Ana Silva", "ana@x.org")]],
    [
      "quoted name holding a comma",
      '"Silva, Ana" <ana@x.org>, bo@y.com',
      [A("Silva, Ana", "ana@x.org"), A(null, "bo@y.com")],
    ],
    [
      "escaped quote inside a quoted name",
      '"Ana \\"Nana\\" Silva" <ana@x.org>',
      [A('Ana "Nana" Silva', "ana@x.org")],
    ],
    [
      "unquoted Last, First form",
      "Silva, Ana <ana@x.org>; Bo <bo@y.com>",
      [A("Silva, Ana", "ana@x.org"), A("Bo", "bo@y.com")],
    ],
    [
      "semicolons, blank pieces and spaces",
      " ana@x.org ;; ; bo@y.com ; ",
      [A(null, "ana@x.org"), A(null, "bo@y.com")],
    ],
    [
      "one per line, pasted from a column",
      "ana@x.org\r\nbo@y.com\n\ncy@z.net",
      [A(null, "ana@x.org"), A(null, "bo@y.com"), A(null, "cy@z.net")],
    ],
    [
      "tab-separated from a spreadsheet row",
      "ana@x.org\tbo@y.com",
      [A(null, "ana@x.org"), A(null, "bo@y.com")],
    ],
    ["comment form", "ana@x.org (Ana Silva)", [A("Ana Silva", "ana@x.org")]],
    [
      "comma inside a comment is no separator",
      "ana@x.org (Silva, Ana), bo@y.com",
      [A("Silva, Ana", "ana@x.org"), A(null, "bo@y.com")],
    ],
    ["mailto prefix", "<mailto:ana@x.org>", [A(null, "ana@x.org")]],
    ["plus tag and subdomain", "Ana <ana+lists@mail.x.org>", [A("Ana", "ana+lists@mail.x.org")]],
    ["empty angle brackets are invalid", "Ana <>", [A("Ana", "", false)]],
    ["no at sign is kept, flagged", "ana, bo@y.com", [A(null, "ana", false), A(null, "bo@y.com")]],
    ["blank inside an address is flagged", "ana silva@x.org", [A(null, "ana silva@x.org", false)]],
    ["domain with a trailing dot is flagged", "ana@x.", [A(null, "ana@x.", false)]],
    ["nothing at all", "  ,; \n", []],
  ];
  it.each(cases)("%s", (_label, input, expected) => {
    expect(parseAddressList(input)).toEqual(expected);
  });
});

describe("formatAddress", () => {
  it.each([
    [{ name: null, email: "ana@x.org" }, "ana@x.org"],
    [{ name: "Ana Silva", email: "ana@x.org" }, "Ana Silva <ana@x.org>"],
    [{ name: "Silva, Ana", email: "ana@x.org" }, '"Silva, Ana" <ana@x.org>'],
    [{ name: 'Ana "Nana"', email: "ana@x.org" }, '"Ana \\"Nana\\"" <ana@x.org>'],
  ])("%o -> %s", (address, expected) => {
    expect(formatAddress(address)).toBe(expected);
  });

  it("parses back what it formats", () => {
    const list = [
      A("Silva, Ana", "ana@x.org"),
      A('Ana "Nana"', "nana@x.org"),
      A(null, "bo@y.com"),
      A("Cy (work)", "cy@z.net"),
    ];
    expect(parseAddressList(list.map(formatAddress).join(", "))).toEqual(list);
  });
});

describe("toAddressForms", () => {
  it("keeps a named recipient as a pair and an unnamed one as a bare address", () => {
    expect(toAddressForms(parseAddressList('"Silva, Ana" <ana@x.org>, bo@y.com'))).toEqual([
      ["Silva, Ana", "ana@x.org"],
      "bo@y.com",
    ]);
  });
});
