// The compose window renders Markdown itself and sends the result as the message's HTML
// part, so the preview is exactly what recipients get. Line breaks are kept (a single
// newline is a break, as people type mail), tables and strikethrough work, and bare web
// addresses become links.
import { Marked } from "marked";
import DOMPurify from "dompurify";

const marked = new Marked({ gfm: true, breaks: true, async: false });

export function renderMarkdown(text: string): string {
  if (text.trim() === "") return "";
  const html = marked.parse(text) as string;
  // Raw HTML typed into the Markdown passes through, minus anything active.
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true } });
}

export interface Edit {
  text: string;
  start: number;
  end: number;
}

export type Mark = "bold" | "italic" | "code" | "link" | "list" | "quote";

const WRAP: Partial<Record<Mark, string>> = { bold: "**", italic: "_", code: "`" };

// What a toolbar button does to the text and its selection. Inline marks wrap the
// selection (or unwrap it when it is wrapped already); line marks prefix every selected
// line. The returned selection covers the text the user had selected.
export function applyMark(edit: Edit, mark: Mark): Edit {
  const { text, start, end } = edit;
  const selected = text.slice(start, end);
  const wrap = WRAP[mark];
  if (wrap) {
    if (mark === "code" && selected.includes("\n")) {
      const block = "```\n" + selected + (selected.endsWith("\n") ? "" : "\n") + "```";
      return {
        text: text.slice(0, start) + block + text.slice(end),
        start: start + 4,
        end: start + 4 + selected.length,
      };
    }
    const before = text.slice(start - wrap.length, start);
    const after = text.slice(end, end + wrap.length);
    if (before === wrap && after === wrap) {
      return {
        text: text.slice(0, start - wrap.length) + selected + text.slice(end + wrap.length),
        start: start - wrap.length,
        end: end - wrap.length,
      };
    }
    const placeholder =
      selected || (mark === "bold" ? "bold text" : mark === "italic" ? "italic text" : "code");
    return {
      text: text.slice(0, start) + wrap + placeholder + wrap + text.slice(end),
      start: start + wrap.length,
      end: start + wrap.length + placeholder.length,
    };
  }
  if (mark === "link") {
    const label = selected || "link text";
    const inserted = `[${label}](https://)`;
    // Select the address part so the user can type it over.
    const urlStart = start + label.length + 3;
    return {
      text: text.slice(0, start) + inserted + text.slice(end),
      start: urlStart,
      end: urlStart + 8,
    };
  }
  const prefix = mark === "list" ? "- " : "> ";
  const lineStart = text.lastIndexOf("\n", start - 1) + 1;
  const lines = text.slice(lineStart, end).split("\n");
  const allPrefixed = lines.every((l) => l.startsWith(prefix));
  const changed = lines.map((l) => (allPrefixed ? l.slice(prefix.length) : prefix + l)).join("\n");
  const delta = changed.length - (end - lineStart);
  const firstDelta = allPrefixed ? -prefix.length : prefix.length;
  return {
    text: text.slice(0, lineStart) + changed + text.slice(end),
    start: Math.max(lineStart, start + firstDelta),
    end: end + delta,
  };
}
