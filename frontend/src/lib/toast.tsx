import { signal } from "@preact/signals";

// Toasts stack at the bottom left, newest last; each can be dismissed, and each carries at
// most one action (such as "Undo"). Every toast text is also read out by the live region.
export interface Toast {
  id: number;
  text: string;
  kind: "info" | "error";
  action?: { label: string; run: () => void };
  timeout: number;
}

export const toasts = signal<Toast[]>([]);
let nextId = 1;
const timers = new Map<number, ReturnType<typeof setTimeout>>();

export function dismissToast(id: number): void {
  clearTimeout(timers.get(id));
  timers.delete(id);
  toasts.value = toasts.value.filter((t) => t.id !== id);
}

export function showToast(
  text: string,
  options: { kind?: Toast["kind"]; action?: Toast["action"]; timeout?: number } = {},
): number {
  const toast: Toast = {
    id: nextId++,
    text,
    kind: options.kind ?? "info",
    action: options.action,
    timeout: options.timeout ?? (options.kind === "error" ? 8000 : 4000),
  };
  toasts.value = [...toasts.value, toast];
  if (toast.timeout > 0)
    timers.set(
      toast.id,
      setTimeout(() => dismissToast(toast.id), toast.timeout),
    );
  announce(text);
  return toast.id;
}

export const liveText = signal("");

// Screen readers pick up a change of the polite live region's text; the same text twice in
// a row would be a no-op, so it is cleared first.
export function announce(text: string): void {
  liveText.value = "";
  queueMicrotask(() => {
    liveText.value = text;
  });
}

export function LiveRegion() {
  return (
    <div
      class="visually-hidden"
      role="status"
      aria-live="polite"
      aria-atomic="true"
      data-testid="live-region"
    >
      {liveText.value}
    </div>
  );
}

export function Toasts() {
  return (
    <div class="toasts" aria-live="off">
      {toasts.value.map((t) => (
        <div
          key={t.id}
          class={`toast toast-${t.kind}`}
          role={t.kind === "error" ? "alert" : undefined}
        >
          <span class="toast-text">{t.text}</span>
          {t.action && (
            <button
              class="toast-action"
              onClick={() => {
                dismissToast(t.id);
                t.action?.run();
              }}
            >
              {t.action.label}
            </button>
          )}
          <button
            class="toast-close"
            aria-label="Dismiss"
            title="Dismiss"
            onClick={() => dismissToast(t.id)}
          >
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
