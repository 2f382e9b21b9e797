import { describe, expect, it } from "vitest";
import { applyMark, renderMarkdown, type Edit, type Mark } from "./markdown";

describe("renderMarkdown", () => {
  it.each([
    ["emphasis", "**bold** and _it_", "<p><strong>bold</strong> and <em>it</em></p>"],
    ["a single newline is a break", "one\ntwo", "<p>one<br>two</p>"],
    [
      "bare web address becomes a link",
      "see https://example.org",
      '<a href="https://example.org">https://example.org</a>',
    ],
    ["table", "| a |\n|---|\n| 1 |", "<td>1</td>"],
    ["strikethrough", "~~gone~~", "<del>gone</del>"],
  ])("%s", (_label, input, expected) => {
    expect(renderMarkdown(input)).toContain(expected);
  });

  it("drops scripts and event handlers from raw HTML", () => {
    const html = renderMarkdown('<img src="x.png" onerror="alert(1)"><script>alert(2)</script>ok');
    expect(html).not.toMatch(/onerror|<script|alert/);
    expect(html).toContain("ok");
  });

  it("renders nothing for blank text", () => {
    expect(renderMarkdown("  \n ")).toBe("");
  });
});

const sel = (text: string): Edit => {
  // "[" and "]" mark the selection in the fixture text.
  const start = text.indexOf("[");
  const end = text.indexOf("]") - 1;
  return { text: text.replace("[", "").replace("]", ""), start, end };
};
const show = (e: Edit) =>
  e.text.slice(0, e.start) + "[" + e.text.slice(e.start, e.end) + "]" + e.text.slice(e.end);

describe("applyMark", () => {
  it.each<[Mark, string, string]>([
    ["bold", "say [hi] now", "say **[hi]** now"],
    ["bold", "say **[hi]** now", "say [hi] now"],
    ["bold", "say [] now", "say **[bold text]** now"],
    ["italic", "[x]", "_[x]_"],
    ["code", "run [ls]", "run `[ls]`"],
    ["code", "[a\nb]", "```\n[a\nb]\n```"],
    ["link", "see [docs]", "see [docs]([https://])"],
    ["list", "[one\ntwo]", "- [one\n- two]"],
    ["list", "- o[ne\n- two]", "o[ne\ntwo]"],
    ["quote", "hi\nth[ere]", "hi\n> th[ere]"],
  ])("%s: %j -> %j", (mark, before, after) => {
    expect(show(applyMark(sel(before), mark))).toBe(after);
  });
});
