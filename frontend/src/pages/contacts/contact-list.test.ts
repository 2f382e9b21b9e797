import { describe, expect, it } from "vitest";
import { filterContacts, fromRows, initials, sortContacts } from "./list";

const rows = [
  [3, null, "noname@x.org"],
  [1, "Álvaro Núñez", "alvaro@x.org"],
  [2, "bo andersen", "bo@y.com"],
  [4, "Ana Silva", "ana@work.org"],
  [5, "", "empty@x.org"],
];
const contacts = fromRows(rows);

describe("contacts list", () => {
  it("reads the page's rows, an empty name counting as none", () => {
    expect(contacts[0]).toEqual({ id: 3, name: null, email: "noname@x.org" });
    expect(contacts[4].name).toBeNull();
    expect(fromRows(null)).toEqual([]);
  });

  it("sorts by name whatever the case and accents, unnamed last", () => {
    expect(sortContacts(contacts).map((c) => c.id)).toEqual([1, 4, 2, 5, 3]);
  });

  it.each([
    ["", [3, 1, 2, 4, 5]],
    ["nunez", [1]],
    ["ANA", [4]],
    ["x.org", [3, 1, 5]],
    ["ana work", [4]],
    ["ana home", []],
  ])("filter %j", (query, ids) => {
    expect(filterContacts(contacts, query).map((c) => c.id)).toEqual(ids);
  });

  it.each([
    [{ name: "Ana Silva", email: "a@x" }, "AS"],
    [{ name: "Cher", email: "c@x" }, "C"],
    [{ name: null, email: "bo@y.com" }, "B"],
  ])("initials of %o", (c, expected) => {
    expect(initials(c)).toBe(expected);
  });
});
