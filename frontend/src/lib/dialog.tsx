import type { ComponentChildren } from "preact";
import { useId, useLayoutEffect, useRef } from "preact/hooks";

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "summary",
  '[tabindex]:not([tabindex="-1"])',
].join(", ");

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)];
}

interface DialogProps {
  // The dialog's accessible name: a label, or the id of its visible title.
  label?: string;
  labelledBy?: string;
  describedBy?: string;
  // "alertdialog" for a question that interrupts the user.
  role?: "dialog" | "alertdialog";
  // Classes beside "dialog", for a dialog's own layout.
  class?: string;
  // Escape, and a click beside the dialog unless `dismissOnBackdrop` is false.
  onClose(): void;
  dismissOnBackdrop?: boolean;
  // Sees every key first; a key it calls preventDefault on is left to it.
  onKeyDown?(e: KeyboardEvent): void;
  children: ComponentChildren;
}

// A modal dialog over a dimmed page. It takes the focus as it renders (its [autofocus]
// element, else its first control), keeps Tab and Shift+Tab inside, closes on Escape, and as
// it leaves gives the focus back to where it was.
//
// Layout effects run as the dialog enters and leaves the page, before the next key: with
// plain effects, which may run a frame later, the first keys typed after opening went to the
// page behind it (as shortcuts) instead of the dialog. A key pressed after the dialog closed
// ("/" for the search box) may already have put the focus where the user wants it, so the
// focus only goes back when nothing outside the dialog holds it.
export function Dialog({
  label,
  labelledBy,
  describedBy,
  role = "dialog",
  class: extra,
  onClose,
  dismissOnBackdrop = true,
  onKeyDown,
  children,
}: DialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const node = ref.current!;
    const before = document.activeElement as HTMLElement | null;
    (node.querySelector<HTMLElement>("[autofocus]") ?? focusables(node)[0] ?? node).focus();
    return () => {
      const now = document.activeElement;
      const unclaimed = !now || now === document.body || !now.isConnected || node.contains(now);
      if (unclaimed) before?.focus?.();
    };
  }, []);

  const keys = (e: KeyboardEvent) => {
    onKeyDown?.(e);
    if (e.defaultPrevented) return;
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    } else if (e.key === "Tab") {
      const node = ref.current!;
      const items = focusables(node);
      const at = document.activeElement;
      const first = items[0];
      const last = items[items.length - 1];
      if (!first) e.preventDefault();
      else if (e.shiftKey && (at === first || at === node)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && at === last) {
        e.preventDefault();
        first.focus();
      }
    }
  };

  return (
    <div
      class="dialog-backdrop"
      // A press beside the dialog must not take the focus out of it.
      onMouseDown={(e) => e.target === e.currentTarget && e.preventDefault()}
      onClick={(e) => dismissOnBackdrop && e.target === e.currentTarget && onClose()}
    >
      <div
        ref={ref}
        class={extra ? `dialog ${extra}` : "dialog"}
        role={role}
        aria-modal="true"
        aria-label={label}
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        tabIndex={-1}
        onKeyDown={keys}
      >
        {children}
      </div>
    </div>
  );
}

// A question to answer before going on: the safe answer (`cancel`) first and focused, then
// the other choices, a `danger` one in red. Escape gives the safe answer.
export function Confirm({
  title,
  text,
  cancel,
  onCancel,
  actions,
}: {
  title: string;
  text: ComponentChildren;
  cancel: string;
  onCancel(): void;
  actions: { label: string; run(): void; danger?: boolean }[];
}) {
  const id = useId();
  return (
    <Dialog
      role="alertdialog"
      labelledBy={`${id}-title`}
      describedBy={`${id}-text`}
      onClose={onCancel}
      dismissOnBackdrop={false}
    >
      <h2 id={`${id}-title`} class="dialog-title">
        {title}
      </h2>
      <p id={`${id}-text`}>{text}</p>
      <div class="dialog-actions">
        <button type="button" class="button" autoFocus onClick={onCancel}>
          {cancel}
        </button>
        {actions.map((a) => (
          <button
            key={a.label}
            type="button"
            class={a.danger ? "button danger" : "button"}
            onClick={a.run}
          >
            {a.label}
          </button>
        ))}
      </div>
    </Dialog>
  );
}
