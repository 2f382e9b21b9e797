import { describe, expect, it } from "vitest";
import { groupThreads, normaliseSubject } from "./threads";
import { header } from "./fixtures";
import type { EmailHeader } from "./types";

const ana: [string, string] = ["Ana Silva", "ana@example.test"];
const bo: [string, string] = ["Bo Berg", "bo@example.test"];

function shape(emails: EmailHeader[], groupSingleSender = true): number[][] {
  return groupThreads(emails, { groupSingleSender }).map((t) => t.messages.map((m) => m.uid));
}

describe("groupThreads", () => {
  it.each<[string, EmailHeader[], number[][]]>([
    ["unrelated messages stay apart", [header(3), header(2), header(1)], [[3], [2], [1]]],
    [
      "a References chain is one thread, placed at its newest message",
      [
        header(4, {
          subject: "Re: plan",
          references: ["<m1@example.test>", "<m2@example.test>"],
          from: [bo],
        }),
        header(3, { subject: "Other" }),
        header(2, {
          subject: "Re: plan",
          in_reply_to: "<m1@example.test>",
          references: ["<m1@example.test>"],
          from: [bo],
        }),
        header(1, { subject: "plan", from: [ana] }),
      ],
      [[4, 2, 1], [3]],
    ],
    [
      "replies to a message we never loaded still form one thread",
      [
        header(3, { subject: "Re: trip", references: ["<gone@x>"], from: [ana] }),
        header(2, { subject: "Re: trip", references: ["<gone@x>"], from: [bo] }),
      ],
      [[3, 2]],
    ],
    [
      "a reply subject joins the message it answers when headers are missing",
      [
        header(2, { subject: "RE: Fwd: Budget", from: [bo] }),
        header(1, { subject: "budget", from: [ana] }),
      ],
      [[2, 1]],
    ],
    [
      "a malformed In-Reply-To ties nothing together",
      [
        header(2, { in_reply_to: "abc", from: [bo] }),
        header(1, { in_reply_to: "abc", from: [ana] }),
      ],
      [[2], [1]],
    ],
    [
      "equal subjects without any reply are separate messages",
      [
        header(2, { subject: "Weekly status", from: [bo] }),
        header(1, { subject: "Weekly status", from: [ana] }),
      ],
      [[2], [1]],
    ],
    [
      "threads never cross accounts",
      [
        header(2, {
          subject: "Re: plan",
          account_name: "Home",
          references: ["<m1@example.test>"],
          from: [bo],
        }),
        header(1, { subject: "plan", from: [ana] }),
      ],
      [[2], [1]],
    ],
  ])("%s", (_name, emails, expected) => {
    expect(shape(emails)).toEqual(expected);
  });

  it("group_single_sender_threads off splits a one-sender conversation, keeping list order", () => {
    const emails = [
      header(4, { subject: "Re: build failed", references: ["<m1@example.test>"], from: [ana] }),
      header(3, { subject: "Lunch", from: [bo] }),
      header(1, { subject: "build failed", from: [ana] }),
    ];
    expect(shape(emails, true)).toEqual([[4, 1], [3]]);
    expect(shape(emails, false)).toEqual([[4], [3], [1]]);
  });

  it("a thread counts unread messages and lists its senders oldest first, once each", () => {
    const [thread] = groupThreads(
      [
        header(3, { subject: "Re: x", references: ["<m1@example.test>"], from: [ana], flags: [] }),
        header(2, {
          subject: "Re: x",
          references: ["<m1@example.test>"],
          from: [bo],
          flags: ["\\Seen", "\\Flagged"],
        }),
        header(1, { subject: "x", from: [["ANA", "Ana@Example.test"]], flags: [] }),
      ],
      { groupSingleSender: true },
    );
    expect(thread.unread).toBe(2);
    expect(thread.starred).toBe(true);
    expect(thread.senders.map((s) => s[1])).toEqual(["Ana@Example.test", "bo@example.test"]);
  });
});

describe("normaliseSubject", () => {
  it.each([
    ["Re: Re: Hello", "hello"],
    ["AW: WG: Angebot", "angebot"],
    ["Fwd: RE[2]: Plan  B", "plan b"],
    ["Regarding the plan", "regarding the plan"],
  ])("%s -> %s", (input, expected) => {
    expect(normaliseSubject(input)).toBe(expected);
  });
});
