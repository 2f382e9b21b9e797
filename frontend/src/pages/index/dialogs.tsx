import { signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { Dialog } from "../../lib/dialog";
import type { EmailHeader } from "./logic/types";
import { copyOnMove, moveEmails, targetFolders } from "./actions";
import { folderLabel } from "./settings";

// The move/copy picker and the shortcut overlay.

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
  const [text, setText] = useState("");
  const [active, setActive] = useState(0);
  const account = state.emails[0].account_name;
  const current = state.emails[0].folder_name;
  const options = matchFolders(
    targetFolders(account).filter((f) => f !== current),
    text,
  );
  useEffect(() => setActive(0), [text]);

  const choose = (folder: string | undefined) => {
    if (!folder) return;
    picker.value = null;
    const copy = state.mode === "copy" || copyOnMove(account);
    moveEmails(state.emails, folder, { copy });
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown") setActive((a) => Math.min(options.length - 1, a + 1));
    else if (e.key === "ArrowUp") setActive((a) => Math.max(0, a - 1));
    else if (e.key === "Enter") choose(options[active]);
    else return;
    e.preventDefault();
  };
  const title = state.mode === "move" ? "Move to folder" : "Copy to folder";
  return (
    <Dialog class="picker" label={title} onClose={() => (picker.value = null)}>
      <h2 class="dialog-title">{title}</h2>
      <input
        autoFocus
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
    </Dialog>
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
  const close = () => (helpOpen.value = false);
  return (
    <Dialog
      class="help"
      label="Keyboard shortcuts"
      onClose={close}
      // "?" opened the list and closes it again.
      onKeyDown={(e) => {
        if (e.key !== "?") return;
        close();
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      <div class="dialog-head">
        <h2 class="dialog-title">Keyboard shortcuts</h2>
        <button autoFocus class="icon-button" aria-label="Close" onClick={close}>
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
    </Dialog>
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
