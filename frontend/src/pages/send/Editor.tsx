import type { ComponentChild } from "preact";
import { useRef } from "preact/hooks";
import { applyMark, type Mark } from "./markdown";
import { body, opened, preview, rendered } from "./store";

function LinkGlyph() {
  return (
    <svg
      class="icon"
      width="16"
      height="16"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      aria-hidden="true"
    >
      <path d="M10 14a5 5 0 0 0 7 0l3-3a5 5 0 0 0-7-7l-1 1M14 10a5 5 0 0 0-7 0l-3 3a5 5 0 0 0 7 7l1-1" />
    </svg>
  );
}

const TOOLBAR: { mark: Mark; label: string; key: string; glyph: ComponentChild }[] = [
  { mark: "bold", label: "Bold", key: "Ctrl+B", glyph: "B" },
  { mark: "italic", label: "Italic", key: "Ctrl+I", glyph: "I" },
  { mark: "link", label: "Link", key: "Ctrl+K", glyph: <LinkGlyph /> },
  { mark: "list", label: "List", key: "", glyph: "•" },
  { mark: "quote", label: "Quote", key: "", glyph: "❝" },
  { mark: "code", label: "Code", key: "", glyph: "</>" },
];

const MARK_KEYS: Record<string, Mark> = { b: "bold", i: "italic", k: "link" };

// One tab stop for the whole toolbar; the arrow keys move within it.
function toolbarKeys(e: KeyboardEvent) {
  if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
  const buttons = [
    ...(e.currentTarget as HTMLElement).querySelectorAll<HTMLButtonElement>("button"),
  ];
  const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
  if (at < 0) return;
  e.preventDefault();
  buttons[(at + (e.key === "ArrowRight" ? 1 : buttons.length - 1)) % buttons.length].focus();
}

// The Markdown editor: its formatting toolbar, the text and, beside it, the formatted preview.
export function Editor() {
  const editor = useRef<HTMLTextAreaElement>(null);
  const mode = opened().start.mode;

  const mark = (m: Mark) => {
    const area = editor.current;
    if (!area) return;
    const result = applyMark(
      { text: body.value, start: area.selectionStart, end: area.selectionEnd },
      m,
    );
    body.value = result.text;
    requestAnimationFrame(() => {
      area.focus();
      area.setSelectionRange(result.start, result.end);
    });
  };

  return (
    <>
      <div class="editor-toolbar" role="toolbar" aria-label="Formatting" onKeyDown={toolbarKeys}>
        {TOOLBAR.map((t, i) => (
          <button
            type="button"
            key={t.mark}
            tabIndex={i === 0 ? 0 : -1}
            class={`icon-button mark-${t.mark}`}
            title={t.key ? `${t.label} (${t.key})` : t.label}
            aria-label={t.label}
            onClick={() => mark(t.mark)}
          >
            {t.glyph}
          </button>
        ))}
        <span class="toolbar-hint">Markdown</span>
        <button
          type="button"
          tabIndex={-1}
          class="icon-button preview-toggle"
          aria-pressed={preview.value}
          onClick={() => (preview.value = !preview.value)}
        >
          Preview
        </button>
      </div>
      <div class={`editor${preview.value ? " with-preview" : ""}`}>
        <textarea
          ref={editor}
          id="compose-body"
          class="editor-text"
          aria-label="Message"
          placeholder="Write your message. Markdown works: **bold**, _italic_, - lists, > quotes."
          value={body.value}
          autoFocus={mode === "reply" || mode === "reply_all" || mode === "edit"}
          onInput={(e) => (body.value = e.currentTarget.value)}
          onKeyDown={(e) => {
            const m = e.ctrlKey || e.metaKey ? MARK_KEYS[e.key] : undefined;
            if (!m) return;
            e.preventDefault();
            mark(m);
          }}
        />
        {preview.value && (
          <section class="editor-preview" aria-label="Preview" data-testid="preview">
            {rendered.value ? (
              <div class="preview-body" dangerouslySetInnerHTML={{ __html: rendered.value }} />
            ) : (
              <p class="muted">The formatted message appears here.</p>
            )}
          </section>
        )}
      </div>
    </>
  );
}
