import { useEffect, useMemo, useState } from "preact/hooks";
import { Icon, type IconName } from "../../lib/icons";
import { request, errorMessage } from "../../lib/api";
import { showToast } from "../../lib/toast";
import { openCompose, type ComposeKind } from "../../lib/handoff";
import { Avatar } from "./MessageList";
import { displayName, fullAddress, summarise } from "./logic/addresses";
import { fullDate, relativeDate } from "./logic/dates";
import { FRAME_SANDBOX } from "./logic/links";

// The sanitizer is the largest piece of the page and is needed only once a message opens,
// so the list paints without it.
type Preparer = typeof import("./logic/prepare");
let preparer: Preparer | null = null;
let preparerLoading: Promise<Preparer> | null = null;
export function loadPreparer(): Promise<Preparer> {
  preparerLoading ??= import("./logic/prepare").then((m) => (preparer = m));
  return preparerLoading;
}
import {
  attachmentParts,
  emailKey,
  isStarred,
  type Contact,
  type EmailHeader,
  type EmailTexts,
} from "./logic/types";
import {
  allowRemote,
  closeReading,
  downloadAttachment,
  loadTexts,
  openMessage,
  openMessageKey,
  openThread,
  partPath,
  remoteAllowed,
  texts,
} from "./store";
import { moveEmails, setStarred } from "./actions";
import { openPicker } from "./dialogs";

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(bytes < 10240 ? 1 : 0)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

// Inline (cid:) parts come through the part route with our token and go into the frame as
// data: URLs: the frame has no origin of its own, so it could not send the token itself.
const MAX_INLINE = 8 * 1024 * 1024;
async function fetchInlineParts(
  email: EmailHeader,
  t: EmailTexts,
): Promise<Record<string, string>> {
  const html = t.html ?? t.text ?? "";
  const out: Record<string, string> = {};
  await Promise.all(
    Object.entries(t.cid_to_part).map(async ([cid, part]) => {
      if (!html.includes(cid)) return;
      const desc = email.parts[part];
      if (desc && typeof desc === "object" && !Array.isArray(desc) && desc.size > MAX_INLINE)
        return;
      try {
        const blob = await (await request(partPath(email, part))).blob();
        out[cid] = await new Promise<string>((resolve, reject) => {
          const reader = new FileReader();
          reader.onload = () => resolve(String(reader.result));
          reader.onerror = () => reject(reader.error);
          reader.readAsDataURL(blob);
        });
      } catch {
        /* the image stays empty; the text still shows */
      }
    }),
  );
  return out;
}

function themeColors() {
  const css = getComputedStyle(document.documentElement);
  return {
    text: css.getPropertyValue("--text").trim() || "#1c1f24",
    background: css.getPropertyValue("--bg").trim() || "#ffffff",
    link: css.getPropertyValue("--accent").trim() || "#2f5fd0",
  };
}

function Body({ email }: { email: EmailHeader }) {
  const key = emailKey(email);
  const state = texts.value[key];
  const allowed = remoteAllowed.value[key] ?? false;
  const [cids, setCids] = useState<Record<string, string> | null>(null);
  const [ready, setReady] = useState(preparer !== null);

  useEffect(() => {
    if (!ready) void loadPreparer().then(() => setReady(true));
  }, [ready]);

  useEffect(() => {
    setCids(null);
    const t = state?.texts;
    if (!t) return;
    let live = true;
    void fetchInlineParts(email, t).then((map) => live && setCids(map));
    return () => {
      live = false;
    };
    // The key names the message: a new header object for it (a flag changed) must not
    // fetch its inline parts again.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- see above
  }, [key, state?.texts]);

  const prepared = useMemo(() => {
    const t = state?.texts;
    if (!t || cids === null || !ready || !preparer) return null;
    const source = t.html ?? t.text;
    if (source === null) return null;
    return preparer.prepareHtml(source, {
      allowRemote: allowed,
      cidUrls: cids,
      linkBase: `${location.origin}${location.pathname}${location.search}`,
      ownHosts: [location.hostname],
      kind: t.html !== null ? "html" : "text",
      colors: themeColors(),
    });
  }, [state?.texts, cids, allowed, ready]);

  if (!state || state.loading || (state.texts && (cids === null || !preparer))) {
    return (
      <div class="body-loading" aria-busy="true" data-testid="body-loading">
        <span class="sk-bar" style={{ width: "70%" }} />
        <span class="sk-bar" style={{ width: "90%" }} />
        <span class="sk-bar" style={{ width: "55%" }} />
      </div>
    );
  }
  if (state.error) {
    return (
      <div class="body-error" role="alert">
        <Icon name="warning" /> {state.error}
        <button class="link-button" onClick={() => void loadTexts(email, true)}>
          Retry
        </button>
      </div>
    );
  }
  if (!prepared) return <p class="body-empty">This message has no text.</p>;
  return (
    <>
      {prepared.blocked > 0 && (
        <div class="remote-banner" data-testid="remote-banner">
          <Icon name="image" />
          <span>Remote images are hidden ({prepared.blocked}).</span>
          <button class="link-button" onClick={() => allowRemote(email)}>
            Show images
          </button>
        </div>
      )}
      <iframe
        class={`message-frame${state.texts?.html !== null ? " html" : " text"}`}
        title={`Message: ${email.subject || "(no subject)"}`}
        sandbox={FRAME_SANDBOX}
        referrerpolicy="no-referrer"
        srcdoc={prepared.doc}
        data-testid="message-frame"
      />
    </>
  );
}

function Attachments({ email }: { email: EmailHeader }) {
  const parts = attachmentParts(email);
  if (parts.length === 0) return null;
  return (
    <ul class="attachments" aria-label="Attachments">
      {parts.map(([number, part]) => {
        const name = part.name ?? `part-${number}.${part.subtype.toLowerCase()}`;
        return (
          <li key={number}>
            <button
              class="attachment"
              title={`Download ${name}`}
              onClick={() => void downloadAttachment(email, number, name)}
            >
              <Icon name={part.type.toUpperCase() === "IMAGE" ? "image" : "file"} size={20} />
              <span class="attachment-name">{name}</span>
              <span class="attachment-meta">
                {formatSize(part.size)} · {`${part.type}/${part.subtype}`.toLowerCase()}
              </span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}

function Recipients({ label, contacts }: { label: string; contacts: Contact[] }) {
  const [all, setAll] = useState(false);
  if (contacts.length === 0) return null;
  const shown = all || contacts.length <= 3 ? contacts : contacts.slice(0, 3);
  return (
    <div class="recipients">
      <span class="recipients-label">{label}</span>{" "}
      {shown.map((c, i) => (
        <span key={i} title={fullAddress(c)}>
          {displayName(c)}
          {i < shown.length - 1 ? ", " : ""}
        </span>
      ))}
      {!all && contacts.length > 3 && (
        <button class="link-button" onClick={() => setAll(true)}>
          and {contacts.length - 3} others
        </button>
      )}
    </div>
  );
}

export async function compose(kind: ComposeKind, email: EmailHeader): Promise<void> {
  const t = texts.value[emailKey(email)]?.texts;
  try {
    await openCompose(kind, { ...email, html: t?.html ?? null, text: t?.text ?? null });
  } catch (err) {
    showToast(`Could not open the compose window: ${errorMessage(err)}`, { kind: "error" });
  }
}

function ActionButton(props: {
  icon: IconName;
  label: string;
  keyName: string;
  onClick: () => void;
  pressed?: boolean;
  filled?: boolean;
}) {
  return (
    <button
      class="icon-button"
      title={`${props.label} (${props.keyName})`}
      aria-label={props.label}
      aria-pressed={props.pressed}
      onClick={props.onClick}
      data-action={props.label.toLowerCase()}
    >
      <Icon name={props.icon} size={18} filled={props.filled} />
    </button>
  );
}

function Actions({ email, messages }: { email: EmailHeader; messages: EmailHeader[] }) {
  const starred = isStarred(email);
  const draft = email.folder_name === "drafts";
  return (
    <div class="actions" role="toolbar" aria-label="Message actions">
      {draft && (
        <ActionButton
          icon="edit"
          label="Edit draft"
          keyName="Enter"
          onClick={() => void compose("edit", email)}
        />
      )}
      <ActionButton
        icon="reply"
        label="Reply"
        keyName="r"
        onClick={() => void compose("reply", email)}
      />
      <ActionButton
        icon="replyAll"
        label="Reply all"
        keyName="a"
        onClick={() => void compose("reply_all", email)}
      />
      <ActionButton
        icon="forward"
        label="Forward"
        keyName="f"
        onClick={() => void compose("forward", email)}
      />
      <span class="actions-gap" />
      <ActionButton
        icon="archive"
        label="Archive"
        keyName="e"
        onClick={() => moveEmails(messages, "archive")}
      />
      <ActionButton
        icon="trash"
        label="Delete"
        keyName="#"
        onClick={() => moveEmails(messages, "trash")}
      />
      <ActionButton
        icon="spam"
        label="Spam"
        keyName="!"
        onClick={() => moveEmails(messages, "spam")}
      />
      <ActionButton
        icon="move"
        label="Move"
        keyName="v"
        onClick={() => openPicker("move", messages)}
      />
      <ActionButton
        icon="copy"
        label="Copy"
        keyName="Shift+v"
        onClick={() => openPicker("copy", messages)}
      />
      <ActionButton
        icon="star"
        label={starred ? "Unstar" : "Star"}
        keyName="s"
        pressed={starred}
        filled={starred}
        onClick={() => void setStarred([email], !starred)}
      />
    </div>
  );
}

export function ReadingPane() {
  const thread = openThread.value;
  if (!thread) {
    return (
      <section class="reading-pane empty" aria-label="Reading pane">
        <p class="reading-placeholder">Select a message to read it.</p>
      </section>
    );
  }
  const openKeyValue = openMessageKey.value;
  const current = thread.messages.find((m) => emailKey(m) === openKeyValue) ?? thread.latest;
  const older = [...thread.messages].reverse(); // oldest first, as a conversation reads
  const sender = current.from[0];
  return (
    <section class="reading-pane" aria-label="Reading pane" data-testid="reading-pane">
      <header class="reading-header">
        <div class="reading-top">
          <button
            class="icon-button back-button"
            aria-label="Back to the list"
            title="Back (u)"
            onClick={closeReading}
          >
            <Icon name="back" />
          </button>
          <h1 class="reading-subject">{current.subject || "(no subject)"}</h1>
        </div>
        <Actions email={current} messages={thread.messages} />
        {thread.messages.length > 1 && (
          <ol class="thread-stack" aria-label="Conversation">
            {older.map((m) =>
              emailKey(m) === emailKey(current) ? (
                <li key={emailKey(m)} class="thread-item open" aria-current="true">
                  <span class="thread-from">{displayName(m.from[0] ?? [null, ""])}</span>
                  <span class="thread-date">{relativeDate(m.date)}</span>
                </li>
              ) : (
                <li key={emailKey(m)} class="thread-item">
                  <button class="thread-line" onClick={() => void openMessage(m)}>
                    <span class="thread-from">{displayName(m.from[0] ?? [null, ""])}</span>
                    <span class="thread-excerpt">{m.excerpt}</span>
                    <span class="thread-date">{relativeDate(m.date)}</span>
                  </button>
                </li>
              ),
            )}
          </ol>
        )}
        <div class="reading-meta">
          <Avatar contact={sender} size={40} />
          <div class="reading-people">
            <div class="reading-from">
              <strong>{sender ? displayName(sender) : "(unknown sender)"}</strong>
              {sender && sender[0] && <span class="reading-address"> &lt;{sender[1]}&gt;</span>}
            </div>
            <Recipients label="To" contacts={current.to} />
            <Recipients label="Cc" contacts={current.cc} />
          </div>
          <time class="reading-date" dateTime={current.date ?? undefined}>
            {fullDate(current.date)}
          </time>
        </div>
        <Attachments email={current} />
      </header>
      <div class="reading-body">
        <Body email={current} key={emailKey(current)} />
      </div>
    </section>
  );
}

export function recipientsSummary(email: EmailHeader): string {
  return summarise(email.to);
}
