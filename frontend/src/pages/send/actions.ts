import { ApiError, errorMessage, post, segment } from "../../lib/api";
import { inDesktopWindow } from "../../lib/page";
import { showToast } from "../../lib/toast";
import { closeWindow } from "../../lib/window";
import { toAddressForms } from "./addresses";
import {
  account,
  attachments,
  bcc,
  body,
  busy,
  cc,
  confirmClose,
  dirty,
  draftSaved,
  error,
  formState,
  fromAddress,
  opened,
  quote,
  refused,
  rendered,
  savedState,
  sent,
  subject,
  to,
} from "./store";

// What the compose window does: send, save a draft, attach, close.

function fields() {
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
}

// Ctrl+Enter or Ctrl+S while an address is still being typed: the field commits it on
// blur, so leave it first.
function settle() {
  const active = document.activeElement as HTMLElement | null;
  if (active?.classList.contains("address-input")) {
    active.blur();
    active.focus();
  }
}

// The draft this window edits is moved to the trash once a newer copy exists (sent or saved).
let draftRetired = false;

async function retireDraft() {
  const { handOff, start } = opened();
  if (draftRetired || start.mode !== "edit" || typeof handOff?.uid !== "number") return;
  if (!handOff.account_name) return;
  draftRetired = true;
  try {
    await post(
      `/api/emails/${segment(handOff.account_name)}/${segment(handOff.folder_name ?? "drafts")}/move`,
      {
        message_uids: [handOff.uid],
        new_folder: "trash",
      },
    );
  } catch (err) {
    showToast(`The old draft stays in Drafts: ${errorMessage(err)}`, { kind: "error" });
  }
}

async function leave() {
  confirmClose.value = false;
  sent.value = true; // nothing left to warn about
  if (inDesktopWindow()) await closeWindow();
  else window.close(); // works when the main page opened this tab
}

export async function send(): Promise<void> {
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
  const { start } = opened();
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
    await leave();
  } catch (err) {
    const message = errorMessage(err);
    error.value = message;
    // Name the recipients the server turned down, so they can be fixed in place.
    const lower = message.toLowerCase();
    refused.value = all.map((a) => a.email).filter((e) => lower.includes(e.toLowerCase()));
  } finally {
    busy.value = "";
  }
}

export async function saveDraft(): Promise<void> {
  if (busy.value || sent.value) return;
  settle();
  if (!account.value) {
    error.value = "There is no account to save the draft in. Add one in the settings.";
    return;
  }
  const { start } = opened();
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
    savedState.value = formState.value;
    draftSaved.value = true;
    await retireDraft();
    showToast("Draft saved.");
  } catch (err) {
    error.value = `The draft was not saved: ${errorMessage(err)}`;
  } finally {
    busy.value = "";
  }
}

// Closes the window, first asking when something written would be lost.
export async function close(): Promise<void> {
  if (dirty.value) {
    confirmClose.value = true;
    return;
  }
  await leave();
}

// The answers of the close question.
export async function saveAndClose(): Promise<void> {
  confirmClose.value = false;
  await saveDraft();
  if (!dirty.value) await leave();
}

export async function discard(): Promise<void> {
  await leave();
}

export async function attach(): Promise<void> {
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
}
