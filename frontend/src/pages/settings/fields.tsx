import type { ComponentChildren } from "preact";

// One labelled control with its one-line hint and, when the last save or test refused it,
// the reason right under it.
export function Field({
  id,
  label,
  hint,
  error,
  children,
  inline = false,
}: {
  id: string;
  label: string;
  hint?: string;
  error?: string;
  children: ComponentChildren;
  inline?: boolean;
}) {
  return (
    <div class={`field${inline ? " field-inline" : ""}${error ? " field-invalid" : ""}`}>
      <label for={id} class="field-label">
        {label}
      </label>
      <div class="field-control">{children}</div>
      {hint && (
        <p class="field-hint" id={`${id}-hint`}>
          {hint}
        </p>
      )}
      {error && (
        <p class="field-error" id={`${id}-error`} role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

export function describedBy(id: string, hint?: string, error?: string): string | undefined {
  const ids = [hint ? `${id}-hint` : "", error ? `${id}-error` : ""].filter(Boolean).join(" ");
  return ids || undefined;
}

export function TextInput({
  id,
  value,
  onInput,
  error,
  hint,
  type = "text",
  placeholder,
  autoComplete = "off",
  inputMode,
}: {
  id: string;
  value: string;
  onInput(v: string): void;
  error?: string;
  hint?: string;
  type?: "text" | "password" | "email" | "number";
  placeholder?: string;
  autoComplete?: string;
  inputMode?: "numeric" | "decimal" | "email" | "text";
}) {
  return (
    <input
      id={id}
      class="input"
      type={type as "text"}
      value={value}
      placeholder={placeholder}
      autoComplete={autoComplete}
      inputMode={inputMode}
      spellcheck={false}
      aria-invalid={error ? true : undefined}
      aria-describedby={describedBy(id, hint, error)}
      onInput={(e) => onInput(e.currentTarget.value)}
    />
  );
}

export function Toggle({
  id,
  label,
  hint,
  checked,
  onChange,
}: {
  id: string;
  label: string;
  hint?: string;
  checked: boolean;
  onChange(v: boolean): void;
}) {
  return (
    <div class="field field-toggle">
      <input
        id={id}
        type="checkbox"
        role="switch"
        class="switch"
        checked={checked}
        aria-describedby={hint ? `${id}-hint` : undefined}
        onChange={(e) => onChange(e.currentTarget.checked)}
      />
      <label for={id} class="field-label">
        {label}
      </label>
      {hint && (
        <p class="field-hint" id={`${id}-hint`}>
          {hint}
        </p>
      )}
    </div>
  );
}
