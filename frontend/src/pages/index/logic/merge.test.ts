import { describe, expect, it } from "vitest";
import { applySync, appendPage, mergeByDate } from "./merge";
import { header } from "./fixtures";

const uids = (list: { uid: number }[]) => list.map((e) => e.uid);

describe("applySync", () => {
  const list = [header(10, { flags: [] }), header(9), header(8, { flags: ["\\Flagged"] })];

  it.each([
    {
      name: "nothing changed ({} for new_emails)",
      reply: { new_emails: {}, deleted_uids: [], read_uids: [] },
      expected: [10, 9, 8],
      added: 0,
      removed: 0,
    },
    {
      name: "new mail goes to the top",
      reply: { new_emails: [header(12), header(11)], deleted_uids: [], read_uids: [] },
      expected: [12, 11, 10, 9, 8],
      added: 2,
      removed: 0,
    },
    {
      name: "mail deleted elsewhere disappears",
      reply: { new_emails: {}, deleted_uids: [9], read_uids: [] },
      expected: [10, 8],
      added: 0,
      removed: 1,
    },
    {
      name: "new and deleted at once, a deleted UID the list never had is ignored",
      reply: { new_emails: [header(11)], deleted_uids: [8, 3], read_uids: [] },
      expected: [11, 10, 9],
      added: 1,
      removed: 1,
    },
    {
      name: "a new record the list already holds replaces it instead of doubling it",
      reply: { new_emails: [header(10, { subject: "fresh" })], deleted_uids: [], read_uids: [] },
      expected: [10, 9, 8],
      added: 0,
      removed: 0,
    },
  ])("$name", ({ reply, expected, added, removed }) => {
    const out = applySync(list, reply as never);
    expect(out.reload).toBe(false);
    expect(uids(out.emails)).toEqual(expected);
    expect(out.added.length).toBe(added);
    expect(out.removed).toBe(removed);
  });

  it("mail read elsewhere loses its unread mark and keeps its other flags", () => {
    const out = applySync([header(10, { flags: ["\\Flagged"] }), header(9, { flags: [] })], {
      new_emails: {},
      deleted_uids: [],
      read_uids: [10, 9],
    });
    expect(out.emails[0].flags.sort()).toEqual(["\\Flagged", "\\Seen"]);
    expect(out.emails[1].flags).toEqual(["\\Seen"]);
    expect(out.read).toBe(2);
  });

  it.each([
    [
      "every known UID deleted and the newest batch new (no stored UIDVALIDITY)",
      { new_emails: [header(10), header(9)], deleted_uids: [10, 9, 8], read_uids: [] },
    ],
    [
      "a UID reported both deleted and new (changed UIDVALIDITY)",
      { new_emails: [header(10)], deleted_uids: [10, 9, 8, 7, 6], read_uids: [] },
    ],
  ])("a rebuilt folder is a reload, never an emptied list: %s", (_name, reply) => {
    const out = applySync(list, reply);
    expect(out.reload).toBe(true);
    expect(uids(out.emails)).toEqual([10, 9, 8]);
  });

  it("the last message deleted with nothing new empties the list (not a reload)", () => {
    const out = applySync([header(5)], { new_emails: {}, deleted_uids: [5], read_uids: [] });
    expect(out.reload).toBe(false);
    expect(out.emails).toEqual([]);
  });
});

describe("appendPage", () => {
  it("adds the next page below and skips what a sync already brought", () => {
    expect(uids(appendPage([header(10), header(9)], [header(9), header(8), header(7)]))).toEqual([
      10, 9, 8, 7,
    ]);
  });
});

describe("mergeByDate", () => {
  it("interleaves accounts by date and keeps each account's own order", () => {
    const work = [
      header(3, { date: "2026-03-05T10:00:00+00:00" }),
      header(2, { date: "2026-03-01T10:00:00+00:00" }),
    ];
    const home = [
      header(7, { account_name: "Home", date: "2026-03-06T09:00:00+01:00" }), // 08:00 UTC
      header(6, { account_name: "Home", date: null }), // no date: stays after its neighbour
      header(5, { account_name: "Home", date: "2026-03-02T00:00:00" }),
    ];
    const merged = mergeByDate([work, home]).map((e) => `${e.account_name}:${e.uid}`);
    expect(merged).toEqual(["Home:7", "Home:6", "Work:3", "Home:5", "Work:2"]);
  });
});
