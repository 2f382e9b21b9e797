import { describe, expect, it } from "vitest";
import {
  forwardSubject,
  prefill,
  quoteIntro,
  quotedOriginal,
  replySubject,
  splitDraftHtml,
  type HandOff,
} from "./prefill";

const original: HandOff = {
  uid: 7,
  account_name: "Work",
  folder_name: "inbox",
  subject: "Plans for Friday",
  date: "2026-03-12T09:30:00+01:00",
  from: [["Ana Silva", "ana@x.org"]],
  to: [
    ["Me", "me@work.org"],
    [null, "bo@y.com"],
  ],
  cc: [
    ["Cy", "cy@z.net"],
    [null, "ME@work.org"],
    [null, "bo@y.com"],
  ],
  reply_to: [],
  message_id: "<m3@x.org>",
  references: ["<m1@x.org>", "<m2@x.org>"],
};

const emails = (list: { email: string }[]) => list.map((a) => a.email);

describe("prefill", () => {
  it("starts empty without a hand-off", () => {
    expect(prefill(null)).toMatchObject({
      mode: "new",
      to: [],
      subject: "",
      replyToMessageId: null,
    });
  });

  it("replies to the sender with the threading headers", () => {
    const p = prefill(original, ["me@work.org"]);
    expect(p.mode).toBe("reply");
    expect(p.account).toBe("Work");
    expect(emails(p.to)).toEqual(["ana@x.org"]);
    expect(p.to[0].name).toBe("Ana Silva");
    expect(p.cc).toEqual([]);
    expect(p.subject).toBe("Re: Plans for Friday");
    expect(p.replyToMessageId).toBe("<m3@x.org>");
    expect(p.replyToMessageReferences).toEqual(["<m1@x.org>", "<m2@x.org>"]);
  });

  it("replies to Reply-To when the message names one", () => {
    const p = prefill({ ...original, reply_to: [["List", "list@x.org"]] });
    expect(emails(p.to)).toEqual(["list@x.org"]);
  });

  it("replies to all without ourselves and without repeats", () => {
    const p = prefill({ ...original, reply_all: true }, ["me@work.org"]);
    expect(p.mode).toBe("reply_all");
    expect(emails(p.to)).toEqual(["ana@x.org", "bo@y.com"]);
    expect(emails(p.cc)).toEqual(["cy@z.net"]);
  });

  it("replies to our own sent message by writing to its recipients", () => {
    const sent = { ...original, from: [["Me", "me@work.org"]] as HandOff["from"] };
    expect(emails(prefill(sent, ["me@work.org"]).to)).toEqual(["bo@y.com"]);
  });

  it.each([
    [null, null],
    ["", null],
    ["<a@x> <b@x>", ["<a@x>", "<b@x>"]],
  ])("reads References %j as %j", (refs, expected) => {
    expect(prefill({ ...original, references: refs }).replyToMessageReferences).toEqual(expected);
  });

  it("leaves threading out when the original has no Message-ID", () => {
    const p = prefill({ ...original, message_id: null });
    expect(p.replyToMessageId).toBeNull();
    expect(p.replyToMessageReferences).toBeNull();
  });

  it("forwards with no recipients and no threading", () => {
    const p = prefill({ ...original, forward: true });
    expect(p).toMatchObject({
      mode: "forward",
      to: [],
      subject: "Fwd: Plans for Friday",
      replyToMessageId: null,
    });
  });

  it("edits a draft with its own recipients", () => {
    const draft: HandOff = {
      ...original,
      edit: true,
      subject: "Draft",
      bcc: [[null, "hidden@x.org"]],
      text: "<p>hi</p>",
    };
    const p = prefill(draft);
    expect(p.mode).toBe("edit");
    expect(emails(p.to)).toEqual(["me@work.org", "bo@y.com"]);
    expect(emails(p.bcc)).toEqual(["hidden@x.org"]);
    expect(p.subject).toBe("Draft");
    expect(p.replyToMessageId).toBeNull();
  });

  it("keeps the threading of a draft that replies", () => {
    const draft: HandOff = {
      ...original,
      edit: true,
      in_reply_to: "<m3@x.org>",
      references: ["<m1@x.org>", "<m3@x.org>"],
    };
    expect(prefill(draft)).toMatchObject({
      replyToMessageId: "<m3@x.org>",
      replyToMessageReferences: ["<m1@x.org>"],
    });
  });
});

describe("subjects", () => {
  it.each([
    ["Hello", "Re: Hello", "Fwd: Hello"],
    ["Re: Hello", "Re: Hello", "Fwd: Re: Hello"],
    ["RE:Hello", "RE:Hello", "Fwd: RE:Hello"],
    ["AW: Hallo", "AW: Hallo", "Fwd: AW: Hallo"],
    ["Fwd: Hello", "Re: Fwd: Hello", "Fwd: Hello"],
    ["", "Re:", "Fwd:"],
  ])("%j", (subject, reply, forward) => {
    expect(replySubject(subject)).toBe(reply);
    expect(forwardSubject(subject)).toBe(forward);
  });
});

describe("quoting", () => {
  it("quotes the HTML part when there is one, else the rendered plain part", () => {
    expect(quotedOriginal({ html: "<p>hi</p>", text: "<p>plain</p>" })).toBe("<p>hi</p>");
    expect(quotedOriginal({ html: null, text: "<p>plain</p>" })).toBe("<p>plain</p>");
    expect(quotedOriginal({})).toBe("");
  });

  it.each([
    [
      "a reply draft",
      "<p>Yes.</p><p>On 1 Mar, Ana wrote:</p><blockquote><p>Lunch?</p></blockquote>",
      { intro: "<p>On 1 Mar, Ana wrote:</p>", quote: "<p>Lunch?</p>" },
    ],
    ["a quote without intro", "<p>Yes.</p><blockquote>x</blockquote>", { intro: "", quote: "x" }],
    [
      "a blockquote the user wrote, followed by text",
      "<blockquote>x</blockquote><p>after</p>",
      null,
    ],
    ["no quote at all", "<p>Yes.</p>", null],
  ])("splits the HTML of %s", (_label, html, expected) => {
    expect(splitDraftHtml(html)).toEqual(expected);
  });

  it("names the sender above a reply and escapes it", () => {
    const intro = quoteIntro({ ...original, from: [["<Ana>", "ana@x.org"]] }, "reply");
    expect(intro).toMatch(/^<p>On .*, &lt;Ana&gt; &lt;ana@x.org&gt; wrote:<\/p>$/);
  });

  it("lists the original headers above a forward", () => {
    const intro = quoteIntro(original, "forward");
    expect(intro).toContain("Forwarded message");
    expect(intro).toContain("Subject: Plans for Friday");
    expect(intro).toContain("Cc: Cy &lt;cy@z.net&gt;");
  });
});
