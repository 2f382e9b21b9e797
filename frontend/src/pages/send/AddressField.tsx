import { useRef, useState } from "preact/hooks";
import {
  type Address,
  type ContactTuple,
  formatAddress,
  parseAddressList,
  sameAddress,
} from "./addresses";
import { rankContacts, type Suggestion } from "./completion";

interface Props {
  id: string;
  label: string;
  value: Address[];
  onChange(value: Address[]): void;
  contacts: ContactTuple[];
  // Addresses the server refused at the last send, shown as such.
  refused: string[];
  autoFocus?: boolean;
}

function Highlight({ text, start, end }: { text: string; start: number; end: number }) {
  return (
    <>
      {text.slice(0, start)}
      <mark>{text.slice(start, end)}</mark>
      {text.slice(end)}
    </>
  );
}

// One recipient field: typed or pasted addresses become chips; typing offers contacts.
// The text still being typed is part of the value the form sends (see commit on blur),
// so nothing typed is lost by pressing Send straight away.
export function AddressField({ id, label, value, onChange, contacts, refused, autoFocus }: Props) {
  const [draft, setDraft] = useState("");
  const [active, setActive] = useState(0);
  const [open, setOpen] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const suggestions: Suggestion[] = open
    ? rankContacts(draft, contacts, { exclude: value.map((a) => a.email), limit: 8 })
    : [];
  const listId = `${id}-suggestions`;

  const add = (found: Address[]) => {
    const next = [...value];
    for (const a of found) if (!next.some((b) => sameAddress(a, b))) next.push(a);
    onChange(next);
  };
  const commit = (text = draft) => {
    if (text.trim() !== "") add(parseAddressList(text));
    setDraft("");
    setOpen(false);
  };
  const choose = (s: Suggestion) => {
    add([{ name: s.name, email: s.email, valid: true }]);
    setDraft("");
    setOpen(false);
    input.current?.focus();
  };
  const remove = (index: number) => {
    onChange(value.filter((_, i) => i !== index));
    input.current?.focus();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (suggestions.length > 0) {
      if (e.key === "ArrowDown") {
        e.preventDefault();
        setActive((active + 1) % suggestions.length);
        return;
      }
      if (e.key === "ArrowUp") {
        e.preventDefault();
        setActive((active - 1 + suggestions.length) % suggestions.length);
        return;
      }
      if ((e.key === "Enter" || e.key === "Tab") && !e.ctrlKey) {
        e.preventDefault();
        choose(suggestions[Math.min(active, suggestions.length - 1)]);
        return;
      }
      if (e.key === "Escape") {
        // Closes the list only, not the window.
        e.preventDefault();
        e.stopPropagation();
        setOpen(false);
        return;
      }
    }
    if ((e.key === "Enter" && !e.ctrlKey) || e.key === "," || e.key === ";") {
      if (draft.trim() !== "") {
        e.preventDefault();
        commit();
      } else if (e.key === "Enter") {
        e.preventDefault();
      }
    } else if (e.key === "Backspace" && draft === "" && value.length > 0) {
      e.preventDefault();
      const last = value[value.length - 1];
      onChange(value.slice(0, -1));
      // Back to text, so a typo in the last address can be fixed rather than retyped.
      setDraft(formatAddress(last));
    }
  };

  const onPaste = (e: ClipboardEvent) => {
    const text = e.clipboardData?.getData("text") ?? "";
    if (/[,;\n\t]/.test(text) || text.includes("@")) {
      e.preventDefault();
      commit(draft + text);
    }
  };

  return (
    <div class="address-row">
      <label class="address-label" for={id}>
        {label}
      </label>
      <div class="address-field" onClick={() => input.current?.focus()}>
        <ul class="chips" aria-label={`${label} recipients`}>
          {value.map((a, i) => {
            const isRefused = refused.some((r) => sameAddress(a, { email: r }));
            const bad = !a.valid || isRefused;
            const why = isRefused ? "Refused by the server" : !a.valid ? "Not a valid address" : "";
            return (
              <li
                key={`${a.email}-${i}`}
                class={`chip${bad ? " chip-bad" : ""}`}
                title={why ? `${a.email} — ${why}` : a.email}
                data-email={a.email}
              >
                <span class="chip-text">{a.name || a.email}</span>
                {why && <span class="visually-hidden">({why})</span>}
                <button
                  type="button"
                  class="chip-remove"
                  aria-label={`Remove ${a.name || a.email}`}
                  onClick={(e) => {
                    e.stopPropagation();
                    remove(i);
                  }}
                >
                  ×
                </button>
              </li>
            );
          })}
        </ul>
        <input
          ref={input}
          id={id}
          class="address-input"
          type="text"
          autoComplete="off"
          spellcheck={false}
          autoFocus={autoFocus}
          value={draft}
          role="combobox"
          aria-autocomplete="list"
          aria-expanded={suggestions.length > 0}
          aria-controls={listId}
          aria-activedescendant={
            suggestions.length > 0
              ? `${listId}-${Math.min(active, suggestions.length - 1)}`
              : undefined
          }
          onInput={(e) => {
            setDraft(e.currentTarget.value);
            setActive(0);
            setOpen(true);
          }}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          onBlur={() => commit()}
        />
        {suggestions.length > 0 && (
          <ul
            class="suggestions"
            id={listId}
            role="listbox"
            aria-label={`Contacts matching ${draft}`}
          >
            {suggestions.map((s, i) => (
              <li
                key={s.email}
                id={`${listId}-${i}`}
                role="option"
                aria-selected={i === active}
                class={i === active ? "active" : undefined}
                // mousedown, not click: the input's blur would commit the typed text first
                onMouseDown={(e) => {
                  e.preventDefault();
                  choose(s);
                }}
              >
                <span class="suggestion-name">
                  {s.match.field === "name" && s.name ? (
                    <Highlight text={s.name} start={s.match.start} end={s.match.end} />
                  ) : (
                    (s.name ?? "")
                  )}
                </span>
                <span class="suggestion-email">
                  {s.match.field === "email" ? (
                    <Highlight text={s.email} start={s.match.start} end={s.match.end} />
                  ) : (
                    s.email
                  )}
                </span>
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
