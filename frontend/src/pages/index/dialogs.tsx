import { signal } from "@preact/signals";
import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { EmailHeader } from "./logic/types";
import { copyOnMove, moveEmails, targetFolders } from "./store";
import { folderLabel } from "./settings";

// The move/copy picker and the shortcut overlay: modal dialogs with focus kept inside and
// given back to where it was when they close.

interface PickerState {
  mode: "move" | "copy";
  emails: EmailHeader[];
}

export const picker = signal<PickerState | null>(null);
export const helpOpen = signal(false);

export function openPicker(mode: "move" | "copy", emails: EmailHeader[]): void {
  if (emails.length === 0) return;
  picker.value = { mode, emails };
}

// Layout effects run as the dialog enters and leaves the page, before the next key: with
// plain effects, which may run a frame later, the first keys typed after opening went to the
// message list (as shortcuts) instead of the dialog. A key pressed after the dialog closed
// ("/" for the search box) may still have put the focus where the user wants it, so focus
// only comes back when nothing outside the dialog holds it.
function useRestoreFocus(dialog: RefObject<HTMLElement | null>) {
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const node = dialog.current;
    return () => {
      const now = document.activeElement;
      const unclaimed = !now || now === document.body || !now.isConnected || !!node?.contains(now);
      if (unclaimed) before?.focus?.();
    };
  }, [dialog]);
}

export function matchFolders(names: string[], text: string): string[] {
  const q = text.trim().toLowerCase();
  if (!q) return names;
  const scored = names
    .map((n) => ({ n, label: folderLabel(n).toLowerCase(), raw: n.toLowerCase() }))
    .filter((x) => x.label.includes(q) || x.raw.includes(q))
    .map((x) => ({ ...x, score: x.label.startsWith(q) || x.raw.startsWith(q) ? 0 : 1 }));
  return scored.sort((a, b) => a.score - b.score).map((x) => x.n);
}

function Picker({ state }: { state: PickerState }) {
  const dialog = useRef<HTMLDivElement>(null);
  useRestoreFocus(dialog);
  const [text, setText] = useState("");
  const [active, setActive] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const account = state.emails[0].account_name;
  const current = state.emails[0].folder_name;
  const options = matchFolders(
    targetFolders(account).filter((f) => f !== current),
    text,
  );
  useLayoutEffect(() => input.current?.focus(), []);
  useEffect(() => setActive(0), [text]);

  const choose = (folder: string | undefined) => {
    if (!folder) return;
    picker.value = null;
    const copy = state.mode === "copy" || copyOnMove(account);
    moveEmails(state.emails, folder, { copy });
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown") {
      setActive((a) => Math.min(options.length - 1, a + 1));
      e.preventDefault();
    } else if (e.key === "ArrowUp") {
      setActive((a) => Math.max(0, a - 1));
      e.preventDefault();
    } else if (e.key === "Enter") {
      choose(options[active]);
      e.preventDefault();
    } else if (e.key === "Escape") {
      picker.value = null;
      e.preventDefault();
    }
    e.stopPropagation();
  };
  const title = state.mode === "move" ? "Move to folder" : "Copy to folder";
  return (
    <div class="dialog-backdrop" onClick={() => (picker.value = null)}>
      <div
        ref={dialog}
        class="dialog picker"
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onClick={(e) => e.stopPropagation()}
      >
        <h2 class="dialog-title">{title}</h2>
        <input
          ref={input}
          class="picker-input"
          type="text"
          placeholder="Type a folder name"
          value={text}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
          onKeyDown={onKey}
          role="combobox"
          aria-expanded="true"
          aria-controls="picker-options"
          aria-activedescendant={options.length ? `picker-${active}` : undefined}
        />
        <ul class="picker-options" id="picker-options" role="listbox" aria-label="Folders">
          {options.map((f, i) => (
            <li
              key={f}
              id={`picker-${i}`}
              role="option"
              aria-selected={i === active}
              class={i === active ? "active" : ""}
              onMouseEnter={() => setActive(i)}
              onClick={() => choose(f)}
            >
              {folderLabel(f)}
            </li>
          ))}
          {options.length === 0 && <li class="picker-none">No folder matches</li>}
        </ul>
      </div>
    </div>
  );
}

export const SHORTCUTS: Array<[string, string]> = [
  ["j / ↓", "Next message"],
  ["k / ↑", "Previous message"],
  ["Enter / o", "Open message"],
  ["u / Esc", "Back to the list"],
  ["e", "Archive"],
  ["# / Delete", "Move to Trash"],
  ["!", "Mark as spam"],
  ["v", "Move to folder"],
  ["Shift+v", "Copy to folder"],
  ["s", "Star or unstar"],
  ["z", "Undo"],
  ["r", "Reply"],
  ["a", "Reply all"],
  ["f", "Forward"],
  ["c", "Compose"],
  ["/", "Search"],
  ["g then i, s, d, a, t", "Go to Inbox, Sent, Drafts, Archive, Trash"],
  ["?", "This list"],
];

function Help() {
  const dialog = useRef<HTMLDivElement>(null);
  useRestoreFocus(dialog);
  const close = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => close.current?.focus(), []);
  return (
    <div class="dialog-backdrop" onClick={() => (helpOpen.value = false)}>
      <div
        ref={dialog}
        class="dialog help"
        role="dialog"
        aria-modal="true"
        aria-label="Keyboard shortcuts"
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key === "Escape" || e.key === "?") {
            helpOpen.value = false;
            e.preventDefault();
            e.stopPropagation();
          }
        }}
      >
        <div class="dialog-head">
          <h2 class="dialog-title">Keyboard shortcuts</h2>
          <button
            ref={close}
            class="icon-button"
            aria-label="Close"
            onClick={() => (helpOpen.value = false)}
          >
            ×
          </button>
        </div>
        <dl class="shortcuts">
          {SHORTCUTS.map(([keys, what]) => (
            <div key={keys} class="shortcut">
              <dt>
                <kbd>{keys}</kbd>
              </dt>
              <dd>{what}</dd>
            </div>
          ))}
        </dl>
      </div>
    </div>
  );
}

export function Dialogs() {
  return (
    <>
      {picker.value && <Picker state={picker.value} />}
      {helpOpen.value && <Help />}
    </>
  );
}
