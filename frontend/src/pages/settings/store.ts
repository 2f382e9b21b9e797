// The settings page's state: the record last loaded or saved (`base`), the form being
// edited, and the errors of the last save or test. Unsaved edits live in sessionStorage as
// well (without passwords), so that a reload after a refused save loses nothing typed.
import { signal } from "@preact/signals";
import { errorMessage, get, post } from "../../lib/api";
import {
  accountToForm,
  clone,
  fieldForServerError,
  formToSettings,
  settingsToForm,
  APPEARANCE_TOGGLES,
  READING_TOGGLES,
  SYSTEM_INTEGERS,
  type FieldErrors,
  type JsonObject,
  type SettingsForm,
} from "./form";

export type Section = "accounts" | "folders" | "reading" | "appearance" | "advanced";

export const base = signal<JsonObject | null>(null);
export const settingsFile = signal("");
export const form = signal<SettingsForm | null>(null);
export const loadError = signal<string | null>(null);
export const errors = signal<FieldErrors>({});
export const sectionErrors = signal<Partial<Record<Section, string>>>({});
export const saving = signal<Section | null>(null);
export const restored = signal(false);

const STORAGE_KEY = "orvelle.settings.unsaved";
const READING = [...SYSTEM_INTEGERS, ...READING_TOGGLES].map((f) => f.key);
const APPEARANCE = APPEARANCE_TOGGLES.map((f) => f.key);

// The form errors that belong to a section, by their field paths.
export function sectionOf(path: string): Section {
  if (path.startsWith("accounts")) return path.includes(".folders.") ? "folders" : "accounts";
  if (path.startsWith("style.")) return "appearance";
  const key = path.split(".")[1] ?? "";
  return APPEARANCE.includes(key) ? "appearance" : "reading";
}

function withoutPasswords(f: SettingsForm): SettingsForm {
  const copy = clone(f);
  for (const a of copy.accounts) {
    a.imap.password = "";
    a.smtp.password = "";
    for (const key of ["imap_connection", "smtp_connection"]) {
      const record = a.original?.[key];
      if (record && typeof record === "object" && !Array.isArray(record))
        delete (record as JsonObject).password;
    }
  }
  return copy;
}

function persist(): void {
  try {
    if (form.value && base.value && isDirty(form.value, base.value)) {
      sessionStorage.setItem(STORAGE_KEY, JSON.stringify(withoutPasswords(form.value)));
    } else {
      sessionStorage.removeItem(STORAGE_KEY);
    }
  } catch {
    /* storage full or switched off: the form still holds the edits */
  }
}

export function isDirty(f: SettingsForm, b: JsonObject, section?: Section): boolean {
  const { body } = formToSettings(f, b);
  const pick = (r: JsonObject) => {
    const system = (r.system ?? {}) as JsonObject;
    switch (section) {
      case "accounts":
      case "folders":
        return r.accounts;
      case "reading":
        return READING.map((k) => system[k]);
      case "appearance":
        return [APPEARANCE.map((k) => system[k]), r.style];
      default:
        return r;
    }
  };
  // Typed passwords count as changes; the loaded record never holds one.
  const typed = f.accounts.some((a) => a.imap.password || a.smtp.password);
  return (
    JSON.stringify(pick(body)) !== JSON.stringify(pick(b)) ||
    ((section ?? "accounts") === "accounts" && typed)
  );
}

export function update(change: (f: SettingsForm) => void): void {
  if (!form.value) return;
  const next = clone(form.value);
  change(next);
  form.value = next;
  persist();
}

export async function load(): Promise<void> {
  loadError.value = null;
  try {
    const reply = await get<{ settings: JsonObject; settings_file: string }>("/api/settings");
    base.value = reply.settings;
    settingsFile.value = reply.settings_file;
    let initial = settingsToForm(reply.settings);
    try {
      const kept = sessionStorage.getItem(STORAGE_KEY);
      if (kept) {
        initial = JSON.parse(kept) as SettingsForm;
        restored.value = true;
      }
    } catch {
      sessionStorage.removeItem(STORAGE_KEY);
    }
    form.value = initial;
  } catch (err) {
    loadError.value = errorMessage(err);
  }
}

export function discardUnsaved(): void {
  sessionStorage.removeItem(STORAGE_KEY);
  restored.value = false;
  errors.value = {};
  sectionErrors.value = {};
  if (base.value) form.value = settingsToForm(base.value);
}

// Saves one section: the record last loaded with that section's keys taken from the form,
// as one PUT of the whole settings. Other sections' unsaved edits stay in the form.
export async function save(section: Section): Promise<boolean> {
  const f = form.value;
  const b = base.value;
  if (!f || !b || saving.value) return false;
  const { body, errors: found } = formToSettings(f, b);
  const mine = Object.fromEntries(
    Object.entries(found).filter(([path]) =>
      section === "accounts" || section === "folders"
        ? path.startsWith("accounts")
        : sectionOf(path) === section,
    ),
  );
  const others = Object.fromEntries(
    Object.entries(errors.value).filter(
      ([path]) => !(path in found) && sectionOf(path) !== section,
    ),
  );
  errors.value = { ...others, ...mine };
  sectionErrors.value = { ...sectionErrors.value, [section]: undefined };
  if (Object.keys(mine).length > 0) {
    persist();
    return false;
  }
  const out = clone(b);
  if (section === "accounts" || section === "folders") out.accounts = body.accounts;
  const system = { ...((out.system as JsonObject) ?? {}) };
  const sent = body.system as JsonObject;
  if (section === "reading") for (const k of READING) system[k] = sent[k];
  if (section === "appearance") {
    for (const k of APPEARANCE) system[k] = sent[k];
    out.style = body.style;
  }
  out.system = system;
  saving.value = section;
  try {
    await post("/api/settings", out, "PUT");
    // What the file now holds: the passwords went to the keyring.
    for (const a of (out.accounts as JsonObject[]) ?? []) {
      for (const key of ["imap_connection", "smtp_connection"])
        delete (a[key] as JsonObject | undefined)?.password;
    }
    base.value = out;
    update((next) => {
      if (section === "accounts" || section === "folders") {
        next.accounts = ((out.accounts as JsonObject[]) ?? []).map(accountToForm);
      }
    });
    if (!isDirty(form.value!, out)) restored.value = false;
    return true;
  } catch (err) {
    const message = errorMessage(err);
    const field = fieldForServerError(message, f);
    if (field && field !== "accounts") errors.value = { ...errors.value, [field]: message };
    else sectionErrors.value = { ...sectionErrors.value, [section]: message };
    persist();
    return false;
  } finally {
    saving.value = null;
  }
}
