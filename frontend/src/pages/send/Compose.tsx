import type * as preact from "preact";
import { useComputed, useSignal, useSignalEffect } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import DOMPurify from "dompurify";
import { ApiError, errorMessage, get, post, request, segment } from "../../lib/api";
import { Icon } from "../../lib/icons";
import { inDesktopWindow, pageData } from "../../lib/page";
import { LiveRegion, showToast, Toasts } from "../../lib/toast";
import { WindowControls } from "../../lib/WindowControls";
import { closeWindow } from "../../lib/window";
import { type Address, type ContactTuple, toAddressForms } from "./addresses";
import { AddressField } from "./AddressField";
import { applyMark, type Mark, renderMarkdown } from "./markdown";
import { type HandOff, prefill, quotedOriginal, quoteIntro, splitDraftHtml } from "./prefill";
import { QuoteFrame } from "./QuoteFrame";

interface AccountInfo {
  name: string;
  from: string;
}

type JsonObject = Record<string, unknown>;

// The address a message of this account is sent from: its login name when that is an
// address (the usual case), else the account name when that is one.
export function accountAddress(account: JsonObject): string {
  const candidates = [
    (account.smtp_connection as JsonObject | undefined)?.username,
    (account.imap_connection as JsonObject | undefined)?.username,
    account.name,
  ];
  for (const c of candidates) if (typeof c === "string" && c.includes("@")) return c;
  return typeof account.name === "string" ? account.name : "";
}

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

const TOOLBAR: { mark: Mark; label: string; key: string; glyph: preact.ComponentChild }[] = [
  { mark: "bold", label: "Bold", key: "Ctrl+B", glyph: "B" },
  { mark: "italic", label: "Italic", key: "Ctrl+I", glyph: "I" },
  { mark: "link", label: "Link", key: "Ctrl+K", glyph: <LinkGlyph /> },
  { mark: "list", label: "List", key: "", glyph: "•" },
  { mark: "quote", label: "Quote", key: "", glyph: "❝" },
  { mark: "code", label: "Code", key: "", glyph: "</>" },
];

const TITLES = {
  new: "New message",
  reply: "Reply",
  reply_all: "Reply all",
  forward: "Forward",
  edit: "Draft",
};

export function Compose() {
  const data = pageData();
  const handOff = (data.reply as HandOff | undefined) ?? null;
  const contacts = (Array.isArray(data.contacts) ? data.contacts : []) as ContactTuple[];
  const start = useRef(prefill(handOff)).current;

  const accounts = useSignal<AccountInfo[] | null>(null);
  const accountsError = useSignal<string | null>(null);
  const account = useSignal<string>(start.account ?? "");
  const to = useSignal<Address[]>(start.to);
  const cc = useSignal<Address[]>(start.cc);
  const bcc = useSignal<Address[]>(start.bcc);
  const showCopies = useSignal(start.cc.length > 0 || start.bcc.length > 0);
  const subject = useSignal(start.subject);
  const body = useSignal(start.body);
  const attachments = useSignal<string[]>([]);
  const quote = useSignal<{ intro: string; html: string } | null>(null);
  const quoteState = useSignal<"none" | "loading" | "ready" | "error">(
    start.mode === "new" ? "none" : "loading",
  );
  const preview = useSignal(window.innerWidth >= 1000);
  const busy = useSignal<"" | "sending" | "saving">("");
  const error = useSignal<string | null>(null);
  const refused = useSignal<string[]>([]);
  const sent = useSignal(false);
  const confirmClose = useSignal(false);
  // The draft this window edits, moved to the trash once a newer copy exists.
  const draftUid = useRef<number | null>(
    start.mode === "edit" && typeof handOff?.uid === "number" ? handOff.uid : null,
  );
  const savedState = useSignal("");
  const draftSaved = useSignal(false);
  const editor = useRef<HTMLTextAreaElement>(null);

  const state = useComputed(() =>
    JSON.stringify([to.value, cc.value, bcc.value, subject.value, body.value, attachments.value]),
  );
  const dirty = useComputed(() => !sent.value && state.value !== savedState.value);
  const rendered = useComputed(() => renderMarkdown(body.value));

  const loadAccounts = async () => {
    accountsError.value = null;
    try {
      const reply = await get<{ settings: { accounts?: JsonObject[] } }>("/api/settings");
      const list = (reply.settings.accounts ?? []).map((a) => ({
        name: String(a.name ?? ""),
        from: accountAddress(a),
      }));
      accounts.value = list;
      if (!list.some((a) => a.name === account.value)) account.value = list[0]?.name ?? "";
      const own = list.map((a) => a.from.toLowerCase());
      // Drop our own addresses from a reply-all now that we know them.
      if (start.mode === "reply_all" || start.mode === "reply") {
        const again = prefill(handOff, own);
        if (to.peek() === start.to) to.value = again.to;
        if (cc.peek() === start.cc) cc.value = again.cc;
      }
    } catch (err) {
      accountsError.value = errorMessage(err);
    }
  };

  // The original of a reply or forward, or the body of the draft being edited.
  const loadOriginal = async () => {
    if (!handOff || start.mode === "new" || !handOff.account_name || handOff.uid === undefined) {
      quoteState.value = "none";
      return;
    }
    quoteState.value = "loading";
    const base = `/api/emails/${segment(handOff.account_name)}/${segment(handOff.folder_name ?? handOff.server_folder_name ?? "inbox")}`;
    try {
      let texts: { text?: string | null; html?: string | null } = handOff;
      if (start.mode === "edit" || (!handOff.text && !handOff.html)) {
        const reply = await get<{
          emails: Record<string, { text: string | null; html: string | null }>;
        }>(`${base}/text`, {
          uid: handOff.uid,
        });
        texts = reply.emails[String(handOff.uid)] ?? {};
      }
      if (start.mode === "edit") {
        // The Markdown the user wrote is the draft's plain part, as it is.
        const plain = handOff.parts?.plain;
        if (typeof plain === "string" && body.peek() === "") {
          const response = await request(`${base}/${handOff.uid}/${segment(plain)}`);
          body.value = await response.text();
          savedState.value = state.peek();
        }
        const split = texts.html ? splitDraftHtml(texts.html) : null;
        quote.value = split ? { intro: split.intro, html: DOMPurify.sanitize(split.quote) } : null;
      } else {
        quote.value = {
          intro: quoteIntro(handOff, start.mode),
          html: DOMPurify.sanitize(quotedOriginal(texts)),
        };
      }
      quoteState.value = "ready";
    } catch (err) {
      quoteState.value = "error";
      error.value = `Could not load the original message: ${errorMessage(err)}`;
    }
  };

  useEffect(() => {
    savedState.value = state.peek();
    void loadAccounts();
    void loadOriginal();
    // Once as the window opens; the loaders read and write signals, which never go stale.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- see above
  }, []);

  useSignalEffect(() => {
    const warn = dirty.value;
    const handler = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = "";
    };
    if (warn) window.addEventListener("beforeunload", handler);
    return () => window.removeEventListener("beforeunload", handler);
  });

  const fromAddress = () => accounts.value?.find((a) => a.name === account.value)?.from ?? "";

  const fields = () => {
    const q = quote.value;
    return {
      from: fromAddress(),
      to: toAddressForms(to.value),
      cc: toAddressForms(cc.value),
      bcc: toAddressForms(bcc.value),
      subject: subject.value,
      text: body.value,
      html: rendered.value + (q ? q.intro : ""),
      ...(attachments.value.length ? { attachments: attachments.value } : {}),
    };
  };

  // Ctrl+Enter or Ctrl+S while an address is still being typed: the field commits it on
  // blur, so leave it first.
  const settle = () => {
    const active = document.activeElement as HTMLElement | null;
    if (active?.classList.contains("address-input")) {
      active.blur();
      active.focus();
    }
  };

  const retireDraft = async () => {
    const uid = draftUid.current;
    if (uid === null || !handOff?.account_name) return;
    draftUid.current = null;
    try {
      await post(
        `/api/emails/${segment(handOff.account_name)}/${segment(handOff.folder_name ?? "drafts")}/move`,
        {
          message_uids: [uid],
          new_folder: "trash",
        },
      );
    } catch (err) {
      showToast(`The old draft stays in Drafts: ${errorMessage(err)}`, { kind: "error" });
    }
  };

  const send = async () => {
    if (busy.value || sent.value) return;
    settle();
    error.value = null;
    const all = [...to.value, ...cc.value, ...bcc.value];
    if (all.length === 0) {
      error.value = "Add at least one recipient.";
      document.getElementById("compose-to")?.focus();
      return;
    }
    if (all.some((a) => !a.valid)) {
      error.value = "Some addresses cannot be right (marked in red). Correct or remove them.";
      return;
    }
    if (!account.value) {
      error.value = "There is no account to send from. Add one in the settings.";
      return;
    }
    busy.value = "sending";
    refused.value = [];
    try {
      await post(`/api/emails/${segment(account.value)}`, {
        ...fields(),
        ...(quote.value?.html ? { replyToQuoteHtml: quote.value.html } : {}),
        ...(start.replyToMessageId ? { replyToMessageId: start.replyToMessageId } : {}),
        ...(start.replyToMessageReferences
          ? { replyToMessageReferences: start.replyToMessageReferences }
          : {}),
      });
      sent.value = true;
      await retireDraft();
      showToast("Message sent.");
      if (inDesktopWindow()) {
        await closeWindow();
      } else {
        window.close(); // works when the main page opened this tab
      }
    } catch (err) {
      const message = errorMessage(err);
      error.value = message;
      // Name the recipients the server turned down, so they can be fixed in place.
      const lower = message.toLowerCase();
      refused.value = all.map((a) => a.email).filter((e) => lower.includes(e.toLowerCase()));
    } finally {
      busy.value = "";
    }
  };

  const saveDraft = async () => {
    if (busy.value || sent.value) return;
    settle();
    if (!account.value) {
      error.value = "There is no account to save the draft in. Add one in the settings.";
      return;
    }
    busy.value = "saving";
    error.value = null;
    try {
      await post(`/api/emails/${segment(account.value)}/drafts`, {
        ...fields(),
        ...(quote.value?.html ? { reply_to_html: quote.value.html } : {}),
        ...(start.replyToMessageId ? { reply_to_message_id: start.replyToMessageId } : {}),
        ...(start.replyToMessageReferences
          ? { reply_to_message_references: start.replyToMessageReferences }
          : {}),
      });
      savedState.value = state.value;
      draftSaved.value = true;
      await retireDraft();
      showToast("Draft saved.");
    } catch (err) {
      error.value = `The draft was not saved: ${errorMessage(err)}`;
    } finally {
      busy.value = "";
    }
  };

  const close = async (force = false) => {
    if (dirty.value && !force) {
      confirmClose.value = true;
      return;
    }
    confirmClose.value = false;
    sent.value = true; // nothing left to warn about
    if (inDesktopWindow()) await closeWindow();
    else window.close();
  };

  const attach = async () => {
    try {
      const reply = await fetch("/select-files");
      if (!reply.ok)
        throw new ApiError(reply.status, reply.statusText, "The file dialog could not be opened.");
      const { filenames } = (await reply.json()) as { filenames: string[] };
      const next = [...attachments.value];
      for (const f of filenames) if (!next.includes(f)) next.push(f);
      attachments.value = next;
    } catch (err) {
      showToast(errorMessage(err), { kind: "error" });
    }
  };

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

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const ctrl = e.ctrlKey || e.metaKey;
      if (ctrl && e.key === "Enter") {
        e.preventDefault();
        void send();
      } else if (ctrl && (e.key === "s" || e.key === "S")) {
        e.preventDefault();
        void saveDraft();
      } else if (e.key === "Escape" && !e.defaultPrevented) {
        e.preventDefault();
        if (confirmClose.value) confirmClose.value = false;
        else void close();
      } else if (ctrl && document.activeElement === editor.current) {
        const m = e.key === "b" ? "bold" : e.key === "i" ? "italic" : e.key === "k" ? "link" : null;
        if (m) {
          e.preventDefault();
          mark(m);
        }
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
    // The handlers read the signals at the time of the key, so one set serves the window.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- see above
  }, []);

  const toolbarKeys = (e: KeyboardEvent) => {
    if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
    const buttons = [
      ...(e.currentTarget as HTMLElement).querySelectorAll<HTMLButtonElement>("button"),
    ];
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    if (at < 0) return;
    e.preventDefault();
    buttons[(at + (e.key === "ArrowRight" ? 1 : buttons.length - 1)) % buttons.length].focus();
  };

  const title = TITLES[start.mode];
  const list = accounts.value;

  return (
    <div class="compose-page">
      <header class="compose-bar">
        <h1 class="compose-title">{subject.value.trim() || title}</h1>
        <WindowControls />
      </header>
      {sent.value && !busy.value ? (
        <div class="compose-done" role="status">
          <p>Message sent.</p>
          <a class="button" href="/send">
            Write another
          </a>
        </div>
      ) : (
        <form
          class="compose-form"
          aria-label={title}
          aria-busy={busy.value !== ""}
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          {error.value && (
            <div class="form-error" role="alert" data-testid="compose-error">
              <Icon name="warning" />
              <span>{error.value}</span>
            </div>
          )}
          {accountsError.value && (
            <div class="form-error" role="alert">
              <Icon name="warning" />
              <span>Could not read your accounts: {accountsError.value}</span>
              <button type="button" class="link-button" onClick={() => void loadAccounts()}>
                Retry
              </button>
            </div>
          )}
          {list === null && !accountsError.value && (
            <div class="loading-line" aria-live="polite">
              Loading accounts…
            </div>
          )}
          {list && list.length === 0 && (
            <div class="form-error" role="alert">
              No account yet. <a href="/settings">Add one in the settings</a> to send mail.
            </div>
          )}
          {list && list.length > 1 && (
            <div class="address-row">
              <label class="address-label" for="compose-from">
                From
              </label>
              <select
                id="compose-from"
                class="compose-select"
                value={account.value}
                onChange={(e) => (account.value = e.currentTarget.value)}
              >
                {list.map((a) => (
                  <option key={a.name} value={a.name}>
                    {a.name === a.from ? a.from : `${a.name} — ${a.from}`}
                  </option>
                ))}
              </select>
            </div>
          )}
          <div class="address-with-toggle">
            <AddressField
              id="compose-to"
              label="To"
              value={to.value}
              onChange={(v) => (to.value = v)}
              contacts={contacts}
              refused={refused.value}
              autoFocus={start.mode === "new" || start.mode === "forward"}
            />
            {!showCopies.value && (
              <button
                type="button"
                class="link-button copies-toggle"
                onClick={() => (showCopies.value = true)}
              >
                Cc/Bcc
              </button>
            )}
          </div>
          {showCopies.value && (
            <>
              <AddressField
                id="compose-cc"
                label="Cc"
                value={cc.value}
                onChange={(v) => (cc.value = v)}
                contacts={contacts}
                refused={refused.value}
              />
              <AddressField
                id="compose-bcc"
                label="Bcc"
                value={bcc.value}
                onChange={(v) => (bcc.value = v)}
                contacts={contacts}
                refused={refused.value}
              />
            </>
          )}
          <div class="address-row">
            <label class="address-label" for="compose-subject">
              Subject
            </label>
            <input
              id="compose-subject"
              class="subject-input"
              type="text"
              value={subject.value}
              onInput={(e) => (subject.value = e.currentTarget.value)}
            />
          </div>
          <div
            class="editor-toolbar"
            role="toolbar"
            aria-label="Formatting"
            onKeyDown={toolbarKeys}
          >
            {TOOLBAR.map((t, i) => (
              <button
                type="button"
                key={t.mark}
                // One tab stop for the whole toolbar; the arrow keys move within it.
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
              autoFocus={
                start.mode === "reply" || start.mode === "reply_all" || start.mode === "edit"
              }
              onInput={(e) => (body.value = e.currentTarget.value)}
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
          {quoteState.value === "loading" && (
            <div class="loading-line">
              {start.mode === "edit" ? "Loading the draft…" : "Loading the original message…"}
            </div>
          )}
          {quoteState.value === "error" && (
            <button type="button" class="link-button" onClick={() => void loadOriginal()}>
              Retry loading the original message
            </button>
          )}
          {quote.value && quote.value.html && (
            <details class="quote">
              <summary title="Show the quoted message">…</summary>
              <div class="quote-intro" dangerouslySetInnerHTML={{ __html: quote.value.intro }} />
              <QuoteFrame html={quote.value.html} />
            </details>
          )}
          {(attachments.value.length > 0 || inDesktopWindow()) && (
            <section class="attachments" aria-label="Attachments">
              <ul>
                {attachments.value.map((path) => {
                  const name = path.split(/[\\/]/).pop() ?? path;
                  return (
                    <li key={path} class="attachment" title={path}>
                      <Icon name="paperclip" />
                      <span>{name}</span>
                      <button
                        type="button"
                        class="icon-button"
                        aria-label={`Remove ${name}`}
                        title="Remove"
                        onClick={() =>
                          (attachments.value = attachments.value.filter((p) => p !== path))
                        }
                      >
                        <Icon name="close" />
                      </button>
                    </li>
                  );
                })}
              </ul>
              {inDesktopWindow() && (
                <button type="button" class="button attach-button" onClick={() => void attach()}>
                  <Icon name="paperclip" /> Attach files
                </button>
              )}
            </section>
          )}
          <footer class="compose-actions">
            <button
              type="submit"
              class="button primary"
              disabled={busy.value !== "" || !list?.length}
              title="Send (Ctrl+Enter)"
            >
              <Icon name="sent" /> {busy.value === "sending" ? "Sending…" : "Send"}
            </button>
            <button
              type="button"
              class="button"
              disabled={busy.value !== "" || !list?.length}
              title="Save draft (Ctrl+S)"
              onClick={() => void saveDraft()}
            >
              {busy.value === "saving" ? "Saving…" : "Save draft"}
            </button>
            <span class="compose-status muted" aria-live="polite">
              {busy.value === "sending"
                ? "Sending your message…"
                : draftSaved.value && !dirty.value
                  ? "Draft saved"
                  : ""}
            </span>
            <button
              type="button"
              class="button discard"
              title="Close (Esc)"
              onClick={() => void close()}
            >
              Close
            </button>
          </footer>
        </form>
      )}
      {confirmClose.value && (
        <div class="dialog-backdrop">
          <div
            class="dialog"
            role="alertdialog"
            aria-modal="true"
            aria-labelledby="close-title"
            aria-describedby="close-text"
          >
            <h2 id="close-title">Close without sending?</h2>
            <p id="close-text">This message has not been sent or saved.</p>
            <div class="dialog-actions">
              <button
                type="button"
                class="button"
                autoFocus
                onClick={() => (confirmClose.value = false)}
              >
                Keep writing
              </button>
              <button
                type="button"
                class="button"
                onClick={async () => {
                  confirmClose.value = false;
                  await saveDraft();
                  if (!dirty.value) await close(true);
                }}
              >
                Save draft and close
              </button>
              <button type="button" class="button danger" onClick={() => void close(true)}>
                Discard
              </button>
            </div>
          </div>
        </div>
      )}
      <Toasts />
      <LiveRegion />
    </div>
  );
}
