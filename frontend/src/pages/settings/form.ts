// The settings page edits a form made of texts and switches; the back end stores a
// settings record of integers, booleans, texts and lists. These functions convert one
// into the other. A record goes through the form and back unchanged: keys the page does
// not edit (columns, contacts, an account's contacts, anything unknown) are carried over
// from the record the page was loaded with, and optional keys that were absent stay absent
// unless the user fills them in.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export const ALIASES = ["inbox", "sent", "archive", "drafts", "trash", "spam"] as const;
export type Alias = (typeof ALIASES)[number];

export interface IntegerField {
  key: string;
  label: string;
  hint: string;
  min: number;
  // Shown in seconds while stored in milliseconds: scale 1000.
  scale: number;
  unit?: string;
}

export interface ToggleField {
  key: string;
  label: string;
  hint: string;
  // The settings section that shows it (Appearance when absent).
  section?: "reading";
}

export const SYSTEM_INTEGERS: IntegerField[] = [
  {
    key: "batch_size",
    label: "Messages per page",
    hint: "How many messages a folder loads at a time.",
    min: 1,
    scale: 1,
  },
  {
    key: "initial_batches",
    label: "Pages on opening",
    hint: "How many pages a folder loads when you open it.",
    min: 1,
    scale: 1,
  },
  {
    key: "sync_days",
    label: "Days of mail",
    hint: "List only messages of the last this many days; 0 lists all. Changing it empties the cache.",
    min: 0,
    scale: 1,
    unit: "days",
  },
  {
    key: "sync_interval",
    label: "Check for new mail every",
    hint: "Seconds between checks of the open folder.",
    min: 1,
    scale: 1000,
    unit: "seconds",
  },
  {
    key: "undo_ms",
    label: "Undo time",
    hint: "Seconds the Undo button stays after archive, trash, spam or move.",
    min: 0,
    scale: 1000,
    unit: "seconds",
  },
];

export const SYSTEM_TOGGLES: ToggleField[] = [
  {
    key: "load_contact_icons",
    label: "Contact icons",
    hint: "Show senders' pictures or site icons in the message list.",
  },
  {
    key: "group_single_sender_threads",
    label: "Group threads of one sender",
    hint: "Show a conversation with a single sender as one row.",
  },
  {
    key: "remote_icons",
    label: "Fetch sender pictures from the internet",
    hint: "Sends a hash of each new sender's address to Gravatar and their domain to DuckDuckGo.",
    section: "reading",
  },
];

export const READING_TOGGLES = SYSTEM_TOGGLES.filter((t) => t.section === "reading");
export const APPEARANCE_TOGGLES = SYSTEM_TOGGLES.filter((t) => t.section === undefined);

export interface ConnectionForm {
  host: string;
  port: string;
  username: string;
  // Empty keeps the password the keyring already holds.
  password: string;
  ssl: boolean;
  ssl_verify_hostname: boolean;
  tls: boolean; // SMTP only: STARTTLS
}

export interface AccountForm {
  name: string;
  imap: ConnectionForm;
  smtp: ConnectionForm;
  save_sent_copies: boolean;
  copy_on_move: boolean;
  folders: Record<Alias, string>;
  // The record this form was made from (null for a new account), for the keys it does not edit.
  original: JsonObject | null;
}

export interface SettingsForm {
  system: Record<string, string | boolean>;
  header_background_on: boolean;
  header_background: string;
  sidebar_folders: string;
  accounts: AccountForm[];
}

export type FieldErrors = Record<string, string>;

const isObject = (v: Json | undefined): v is JsonObject =>
  typeof v === "object" && v !== null && !Array.isArray(v);

export function clone<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

function text(v: Json | undefined): string {
  return typeof v === "string" ? v : typeof v === "number" ? String(v) : "";
}

function scaled(v: Json | undefined, scale: number): string {
  if (typeof v === "boolean") v = v ? 1 : 0;
  if (typeof v !== "number") return "";
  return String(v / scale);
}

function connectionToForm(record: Json | undefined): ConnectionForm {
  const r = isObject(record) ? record : {};
  return {
    host: text(r.host),
    port: text(r.port),
    username: text(r.username),
    // Only a record from account setup carries one; the settings route never returns it.
    password: text(r.password),
    ssl: r.ssl === true,
    ssl_verify_hostname: r.ssl_verify_hostname !== false,
    tls: r.tls === true,
  };
}

export function accountToForm(record: JsonObject): AccountForm {
  const folders = isObject(record.folders) ? record.folders : {};
  return {
    name: text(record.name),
    imap: connectionToForm(record.imap_connection),
    smtp: connectionToForm(record.smtp_connection),
    save_sent_copies: folders.save_sent_copies === true,
    copy_on_move: folders.copy_on_move === true,
    folders: Object.fromEntries(ALIASES.map((a) => [a, text(folders[a])])) as Record<Alias, string>,
    original: clone(record),
  };
}

export function emptyAccountForm(): AccountForm {
  const connection = (port: string, ssl: boolean): ConnectionForm => ({
    host: "",
    port,
    username: "",
    password: "",
    ssl,
    ssl_verify_hostname: true,
    tls: false,
  });
  return {
    name: "",
    imap: connection("993", true),
    smtp: connection("465", true),
    save_sent_copies: false,
    copy_on_move: false,
    folders: Object.fromEntries(ALIASES.map((a) => [a, ""])) as Record<Alias, string>,
    original: null,
  };
}

export function settingsToForm(settings: JsonObject): SettingsForm {
  const system = isObject(settings.system) ? settings.system : {};
  const style = isObject(settings.style) ? settings.style : {};
  const form: SettingsForm = {
    system: {},
    header_background_on: typeof style.header_background === "string",
    header_background:
      typeof style.header_background === "string" ? style.header_background : "#2b5797",
    sidebar_folders: Array.isArray(style.sidebar_folders)
      ? style.sidebar_folders.map(text).join("\n")
      : "",
    accounts: Array.isArray(settings.accounts)
      ? settings.accounts.filter(isObject).map(accountToForm)
      : [],
  };
  for (const f of SYSTEM_INTEGERS) form.system[f.key] = scaled(system[f.key], f.scale);
  for (const f of SYSTEM_TOGGLES) form.system[f.key] = system[f.key] !== false;
  return form;
}

// A whole number as typed; null when it is not one (a fraction, letters, blank).
export function parseInteger(value: string): number | null {
  const t = value.trim();
  if (!/^[+-]?\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : null;
}

function parseScaled(value: string, scale: number): number | null {
  if (scale === 1) return parseInteger(value);
  const t = value.trim();
  if (!/^[+-]?(\d+(\.\d*)?|\.\d+)$/.test(t)) return null;
  return Math.round(Number(t) * scale);
}

// Sets or removes an optional text key: a blank field leaves the key out.
function setText(target: JsonObject, key: string, value: string): void {
  if (value.trim() !== "") target[key] = value.trim();
  else delete target[key];
}

function connectionToRecord(
  form: ConnectionForm,
  base: Json | undefined,
  smtp: boolean,
  path: string,
  errors: FieldErrors,
): JsonObject {
  const record: JsonObject = isObject(base) ? clone(base) : {};
  delete record.password;
  setText(record, "username", form.username);
  if (form.password !== "") record.password = form.password;
  setText(record, "host", form.host);
  if (form.port.trim() === "") {
    delete record.port;
  } else {
    const port = parseInteger(form.port);
    if (port === null || port < 1 || port > 65535)
      errors[`${path}.port`] = "Enter a port from 1 to 65535.";
    else record.port = port;
  }
  record.ssl = form.ssl;
  record.ssl_verify_hostname = form.ssl_verify_hostname;
  if (smtp) record.tls = form.tls;
  else delete record.tls;
  // An existing record keeps its own key order; a new one gets the model's.
  return isObject(base) ? record : reorder(record, smtp ? CONNECTION_ORDER_SMTP : CONNECTION_ORDER);
}

const CONNECTION_ORDER = ["username", "password", "host", "port", "ssl", "ssl_verify_hostname"];
const CONNECTION_ORDER_SMTP = ["tls", ...CONNECTION_ORDER];
const FOLDER_ORDER = ["save_sent_copies", "copy_on_move", ...ALIASES];
const ACCOUNT_ORDER = ["name", "imap_connection", "smtp_connection", "folders", "contacts"];

// Known keys in the model's order, unknown ones after them in their own order. A record
// that already had the model's order comes back in the same order.
function reorder(record: JsonObject, order: string[]): JsonObject {
  const out: JsonObject = {};
  for (const k of order) if (k in record) out[k] = record[k];
  for (const k of Object.keys(record)) if (!(k in out)) out[k] = record[k];
  return out;
}

export function accountToRecord(form: AccountForm, index: number, errors: FieldErrors): JsonObject {
  const base = form.original ?? {};
  const record: JsonObject = clone(base);
  const path = `accounts.${index}`;
  if (form.name.trim() === "") errors[`${path}.name`] = "Give the account a name.";
  record.name = form.name.trim();
  record.imap_connection = connectionToRecord(
    form.imap,
    base.imap_connection,
    false,
    `${path}.imap`,
    errors,
  );
  record.smtp_connection = connectionToRecord(
    form.smtp,
    base.smtp_connection,
    true,
    `${path}.smtp`,
    errors,
  );
  const folders: JsonObject = isObject(base.folders) ? clone(base.folders) : {};
  // A switch that was absent and is still off stays absent, so a round trip adds nothing.
  for (const key of ["save_sent_copies", "copy_on_move"] as const) {
    if (form[key] || key in folders) folders[key] = form[key];
  }
  for (const alias of ALIASES) setText(folders, alias, form.folders[alias]);
  record.folders = isObject(base.folders) ? folders : reorder(folders, FOLDER_ORDER);
  return reorder(record, ACCOUNT_ORDER);
}

// Builds the settings body for PUT from the form and the record the page was loaded
// with. Values the form cannot turn into what the model wants go into `errors` under the
// form's own field paths ("system.batch_size", "accounts.0.imap.port"); the body is only
// worth sending when `errors` is empty.
export function formToSettings(
  form: SettingsForm,
  base: JsonObject,
): { body: JsonObject; errors: FieldErrors } {
  const errors: FieldErrors = {};
  const body: JsonObject = clone(base);
  const system: JsonObject = isObject(base.system) ? clone(base.system) : {};
  for (const f of SYSTEM_INTEGERS) {
    const raw = String(form.system[f.key] ?? "");
    const value = parseScaled(raw, f.scale);
    if (value === null)
      errors[`system.${f.key}`] = f.scale === 1 ? "Enter a whole number." : "Enter a number.";
    else if (value < f.min * f.scale) errors[`system.${f.key}`] = `Enter ${f.min} or more.`;
    else system[f.key] = value;
  }
  for (const f of SYSTEM_TOGGLES) system[f.key] = form.system[f.key] === true;
  body.system = system;

  const style: JsonObject = isObject(base.style) ? clone(base.style) : {};
  if (form.header_background_on) style.header_background = form.header_background;
  else delete style.header_background;
  style.sidebar_folders = form.sidebar_folders
    .split("\n")
    .map((s) => s.trim())
    .filter((s) => s !== "");
  body.style = style;

  body.accounts = form.accounts.map((a, i) => accountToRecord(a, i, errors));
  const seen = new Map<string, number>();
  form.accounts.forEach((a, i) => {
    const name = a.name.trim();
    if (seen.has(name) && name !== "")
      errors[`accounts.${i}.name`] = "Another account has this name.";
    seen.set(name, i);
  });
  return { body, errors };
}

// Where to show an error of the settings route. Validation names a path without list
// positions ("accounts.imap_connection.port") or only a key ("Missing key: foo"); the
// form field is found from those and the form's values.
export function fieldForServerError(message: string, form: SettingsForm): string | null {
  if (message.includes("Cannot have duplicate account names")) {
    const seen = new Set<string>();
    for (let i = 0; i < form.accounts.length; i++) {
      const name = form.accounts[i].name.trim();
      if (seen.has(name)) return `accounts.${i}.name`;
      seen.add(name);
    }
    return "accounts";
  }
  const typed = /^Incorrect type for ([\w.]+)/.exec(message);
  if (typed) {
    const path = typed[1];
    const parts = path.split(".");
    if (parts[0] === "system" || parts[0] === "style") {
      if (parts[1] === "header_background" || parts[1] === "sidebar_folders")
        return `style.${parts[1]}`;
      return path;
    }
    // Paths inside accounts carry no position, so the error belongs to the whole section.
    if (parts[0] === "accounts") return "accounts";
    return path;
  }
  return null;
}
