import { openNewCompose } from "../../lib/handoff";
import { compose } from "./ReadingPane";
import { helpOpen, openPicker, picker } from "./dialogs";
import { emailKey, isStarred } from "./logic/types";
import {
  closeReading,
  openKey,
  openThread,
  openThreadByKey,
  selectFolder,
  selectedKey,
  threads,
} from "./store";
import { moveEmails, setStarred, undoMove } from "./actions";
import type { Alias } from "./settings";

// The shortcuts people bring from other mail clients. Ignored while typing in a field and
// while a dialog is open (the dialog handles its own keys).
const GO: Record<string, Alias> = { i: "inbox", s: "sent", d: "drafts", a: "archive", t: "trash" };
let pendingG = 0;

function typing(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el) return false;
  return el.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName);
}

function current() {
  const list = threads.value;
  const index = list.findIndex((t) => t.key === selectedKey.value);
  return { list, index, thread: index >= 0 ? list[index] : openThread.value };
}

function step(delta: number, narrow: boolean): void {
  const { list, index } = current();
  if (list.length === 0) return;
  const next =
    index < 0
      ? delta > 0
        ? 0
        : list.length - 1
      : Math.max(0, Math.min(list.length - 1, index + delta));
  const key = list[next].key;
  // In three panes the reading pane follows the selection; in one pane it waits for Enter.
  if (!narrow || openKey.value !== null) openThreadByKey(key);
  else selectedKey.value = key;
  document.querySelector<HTMLElement>("[data-testid=message-list]")?.focus({ preventScroll: true });
}

function openedMessage() {
  const t = openThread.value ?? current().thread;
  return t ? (t.messages.find((m) => emailKey(m) === emailKey(t.latest)) ?? t.latest) : null;
}

export function handleKey(e: KeyboardEvent, { narrow }: { narrow: boolean }): void {
  if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
  if (picker.value || helpOpen.value) return;
  if (typing(e.target)) return;
  const key = e.key;

  if (pendingG && Date.now() - pendingG < 1500) {
    pendingG = 0;
    const alias = GO[key];
    if (alias) {
      selectFolder(null, alias);
      e.preventDefault();
      return;
    }
  }
  pendingG = 0;

  const { thread } = current();
  const messages = thread?.messages ?? [];
  const handled = (() => {
    switch (key) {
      case "j":
      case "ArrowDown":
        step(1, narrow);
        return true;
      case "k":
      case "ArrowUp":
        step(-1, narrow);
        return true;
      case "Enter":
      case "o":
        if (selectedKey.value) openThreadByKey(selectedKey.value);
        return true;
      case "u":
      case "Escape":
        if (openKey.value) {
          closeReading();
          document.querySelector<HTMLElement>("[data-testid=message-list]")?.focus();
        }
        return true;
      case "e":
        moveEmails(messages, "archive");
        return true;
      case "#":
      case "Delete":
        moveEmails(messages, "trash");
        return true;
      case "!":
        moveEmails(messages, "spam");
        return true;
      case "v":
        openPicker("move", messages);
        return true;
      case "V":
        openPicker("copy", messages);
        return true;
      case "s": {
        const m = openedMessage();
        if (m) void setStarred(isStarred(m) ? messages.filter(isStarred) : [m], !isStarred(m));
        return true;
      }
      case "z":
        undoMove();
        return true;
      case "r":
      case "a":
      case "f": {
        const m = openedMessage();
        if (m) void compose(key === "r" ? "reply" : key === "a" ? "reply_all" : "forward", m);
        return true;
      }
      case "c":
        void openNewCompose();
        return true;
      case "/":
        document.getElementById("search-input")?.focus();
        return true;
      case "?":
        helpOpen.value = true;
        return true;
      case "g":
        pendingG = Date.now();
        return true;
      default:
        return false;
    }
  })();
  if (handled) e.preventDefault();
}
