import type { ComponentChildren, Ref } from "preact";

// Form controls shared by every page. Their look is in controls.css.

// What a control inside a Field spreads onto itself: its id (which the label names) and the
// ids of the hint and error that a screen reader reads with it.
export interface ControlProps {
  id: string;
  "aria-describedby"?: string;
  "aria-invalid"?: true;
}

export function controlProps(id: string, hint?: string, error?: string): ControlProps {
  const described = [hint ? `${id}-hint` : "", error ? `${id}-error` : ""].filter(Boolean);
  return {
    id,
    ...(described.length ? { "aria-describedby": described.join(" ") } : {}),
    ...(error ? { "aria-invalid": true as const } : {}),
  };
}

// One labelled control with its one-line hint and, when the last save or check refused it,
// the reason right under it. The control comes from `children`, which is handed the props
// that tie it to the label, hint and error: `{(c) => <TextInput {...c} ... />}`.
export function Field({
  id,
  label,
  hint,
  error,
  children,
}: {
  id: string;
  label: string;
  hint?: string;
  error?: string;
  children: (control: ControlProps) => ComponentChildren;
}) {
  return (
    <div class={`field${error ? " field-invalid" : ""}`}>
      <label for={id} class="field-label">
        {label}
      </label>
      <div class="field-control">{children(controlProps(id, hint, error))}</div>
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

// A one-line text box; inside a Field, spread the Field's control props onto it.
export function TextInput({
  value,
  onInput,
  type = "text",
  placeholder,
  autoComplete = "off",
  inputMode,
  ref,
  ...control
}: ControlProps & {
  value: string;
  onInput(v: string): void;
  type?: "text" | "password" | "email";
  placeholder?: string;
  autoComplete?: string;
  inputMode?: "numeric" | "decimal" | "email" | "text";
  ref?: Ref<HTMLInputElement>;
}) {
  return (
    <input
      {...control}
      ref={ref}
      class="input"
      // Preact types each input type on its own; the union of three is none of them.
      type={type as "text"}
      value={value}
      placeholder={placeholder}
      autoComplete={autoComplete}
      inputMode={inputMode}
      spellcheck={false}
      onInput={(e) => onInput(e.currentTarget.value)}
    />
  );
}

// An on/off switch with its label beside it and its hint under the label.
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
        {...controlProps(id, hint)}
        type="checkbox"
        role="switch"
        class="switch"
        checked={checked}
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
