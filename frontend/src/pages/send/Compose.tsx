import { useSignalEffect } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Confirm } from "../../lib/dialog";
import { Icon } from "../../lib/icons";
import { PageBar } from "../../lib/PageBar";
import { inDesktopWindow } from "../../lib/page";
import { LiveRegion, Toasts } from "../../lib/toast";
import { attach, close, discard, saveAndClose, saveDraft, send } from "./actions";
import { Editor } from "./Editor";
import { QuoteFrame } from "./QuoteFrame";
import { Recipients } from "./Recipients";
import {
  accounts,
  accountsError,
  attachments,
  busy,
  confirmClose,
  dirty,
  draftSaved,
  error,
  loadAccounts,
  loadOriginal,
  opened,
  quote,
  quoteState,
  sent,
  subject,
} from "./store";

const TITLES = {
  new: "New message",
  reply: "Reply",
  reply_all: "Reply all",
  forward: "Forward",
  edit: "Draft",
};

function onKey(e: KeyboardEvent) {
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
  }
}

function Problems() {
  const list = accounts.value;
  return (
    <>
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
    </>
  );
}

// The original of a reply or forward (or the quote kept in a draft), folded away.
function Quote() {
  const editing = opened().start.mode === "edit";
  const q = quote.value;
  return (
    <>
      {quoteState.value === "loading" && (
        <div class="loading-line">
          {editing ? "Loading the draft…" : "Loading the original message…"}
        </div>
      )}
      {quoteState.value === "error" && (
        <button type="button" class="link-button" onClick={() => void loadOriginal()}>
          Retry loading the original message
        </button>
      )}
      {q && q.html && (
        <details class="quote">
          <summary title="Show the quoted message">…</summary>
          <div class="quote-intro" dangerouslySetInnerHTML={{ __html: q.intro }} />
          <QuoteFrame html={q.html} />
        </details>
      )}
    </>
  );
}

// Files to send along; only a desktop window can pick them.
function Attachments() {
  if (attachments.value.length === 0 && !inDesktopWindow()) return null;
  return (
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
                onClick={() => (attachments.value = attachments.value.filter((p) => p !== path))}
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
  );
}

function Actions() {
  const cannot = busy.value !== "" || !accounts.value?.length;
  return (
    <footer class="compose-actions">
      <button type="submit" class="button primary" disabled={cannot} title="Send (Ctrl+Enter)">
        <Icon name="sent" /> {busy.value === "sending" ? "Sending…" : "Send"}
      </button>
      <button
        type="button"
        class="button"
        disabled={cannot}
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
      <button type="button" class="button discard" title="Close (Esc)" onClick={() => void close()}>
        Close
      </button>
    </footer>
  );
}

// The compose window: one message, sent or kept as a draft. Its state is in store.ts, what
// it does in actions.ts.
export function Compose() {
  useEffect(() => {
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  // Leaving the page with unsaved words asks first.
  useSignalEffect(() => {
    if (!dirty.value) return;
    const handler = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = "";
    };
    window.addEventListener("beforeunload", handler);
    return () => window.removeEventListener("beforeunload", handler);
  });

  const title = TITLES[opened().start.mode];
  return (
    <div class="compose-page">
      <PageBar title={subject.value.trim() || title} />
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
          <Problems />
          <Recipients />
          <Editor />
          <Quote />
          <Attachments />
          <Actions />
        </form>
      )}
      {confirmClose.value && (
        <Confirm
          title="Close without sending?"
          text="This message has not been sent or saved."
          cancel="Keep writing"
          onCancel={() => (confirmClose.value = false)}
          actions={[
            { label: "Save draft and close", run: () => void saveAndClose() },
            { label: "Discard", run: () => void discard(), danger: true },
          ]}
        />
      )}
      <Toasts />
      <LiveRegion />
    </div>
  );
}
