import { describe, expect, it } from "vitest";
import {
  accountToForm,
  emptyAccountForm,
  fieldForServerError,
  formToSettings,
  settingsToForm,
  type JsonObject,
} from "./form";

const DEFAULTS: JsonObject = {
  columns: [],
  contacts: [],
  system: {
    batch_size: 50,
    initial_batches: 3,
    sync_days: 0,
    sync_interval: 60000,
    undo_ms: 5000,
    load_contact_icons: true,
    group_single_sender_threads: true,
    remote_icons: true,
  },
  style: { sidebar_folders: [] },
  accounts: [],
};

// Everything a settings file can hold, as GET /api/settings returns it (no passwords).
const FULL: JsonObject = {
  columns: ["from", "subject", "date"],
  contacts: [["Ana Silva", "ana@x.org"]],
  system: {
    batch_size: 25,
    initial_batches: 2,
    sync_days: 30,
    sync_interval: 120000,
    undo_ms: 7500,
    load_contact_icons: false,
    group_single_sender_threads: false,
    remote_icons: false,
  },
  style: { header_background: "#224466", sidebar_folders: ["Receipts", "Lists/rust"] },
  accounts: [
    {
      name: "Work",
      imap_connection: {
        username: "me@work.org",
        host: "imap.work.org",
        port: 993,
        ssl: true,
        ssl_verify_hostname: true,
      },
      smtp_connection: {
        tls: true,
        username: "me@work.org",
        host: "smtp.work.org",
        port: 587,
        ssl: false,
        ssl_verify_hostname: false,
      },
      folders: {
        save_sent_copies: true,
        copy_on_move: false,
        inbox: "INBOX",
        sent: "Sent Items",
        archive: "Archive",
        drafts: "Drafts",
        trash: "Deleted Items",
        spam: "Junk",
      },
      contacts: [["Boss", "boss@work.org"]],
    },
    {
      // as account setup saves it: a partial folder map, no switches
      name: "Home",
      imap_connection: {
        username: "me",
        host: "127.0.0.1",
        port: 10143,
        ssl: false,
        ssl_verify_hostname: true,
      },
      smtp_connection: {
        tls: false,
        username: "me",
        host: "127.0.0.1",
        port: 10025,
        ssl: false,
        ssl_verify_hostname: true,
      },
      folders: { sent: "Sent", drafts: "Drafts", inbox: "INBOX" },
    },
  ],
};

const roundTrip = (record: JsonObject) => formToSettings(settingsToForm(record), record);

describe("settings form round trip", () => {
  it.each([
    ["defaults", DEFAULTS],
    ["a full settings file", FULL],
  ])("%s come back unchanged, in the same key order", (_label, record) => {
    const { body, errors } = roundTrip(record);
    expect(errors).toEqual({});
    expect(JSON.stringify(body)).toBe(JSON.stringify(record));
  });

  it("shows milliseconds as seconds", () => {
    const form = settingsToForm(FULL);
    expect(form.system.sync_interval).toBe("120");
    expect(form.system.undo_ms).toBe("7.5");
  });
});

describe("settings form to body", () => {
  it.each([
    ["batch_size", "100", 100],
    ["batch_size", " 7 ", 7],
    ["sync_days", "0", 0],
    ["sync_interval", "90", 90000],
    ["undo_ms", "1.5", 1500],
    ["undo_ms", "0", 0],
  ])("%s typed as %j is stored as %j", (key, typed, stored) => {
    const form = settingsToForm(DEFAULTS);
    form.system[key] = typed;
    const { body, errors } = formToSettings(form, DEFAULTS);
    expect(errors).toEqual({});
    expect((body.system as JsonObject)[key]).toBe(stored);
  });

  it.each([
    ["batch_size", "50.0", "Enter a whole number."],
    ["batch_size", "abc", "Enter a whole number."],
    ["batch_size", "", "Enter a whole number."],
    ["batch_size", "0", "Enter 1 or more."],
    ["sync_days", "-1", "Enter 0 or more."],
    ["sync_interval", "soon", "Enter a number."],
  ])("%s typed as %j is refused with %j", (key, typed, message) => {
    const form = settingsToForm(DEFAULTS);
    form.system[key] = typed;
    expect(formToSettings(form, DEFAULTS).errors).toEqual({ [`system.${key}`]: message });
  });

  it("turns the header colour off by leaving the key out", () => {
    const form = settingsToForm(FULL);
    form.header_background_on = false;
    form.sidebar_folders = " Receipts \n\n Travel ";
    const style = formToSettings(form, FULL).body.style as JsonObject;
    expect(style).toEqual({ sidebar_folders: ["Receipts", "Travel"] });
  });

  it("sends a typed password and leaves a blank one out", () => {
    const form = settingsToForm(FULL);
    form.accounts[0].imap.password = "s3cret";
    const [work, home] = formToSettings(form, FULL).body.accounts as JsonObject[];
    expect((work.imap_connection as JsonObject).password).toBe("s3cret");
    expect(work.smtp_connection).not.toHaveProperty("password");
    expect(home.imap_connection).not.toHaveProperty("password");
  });

  it("keeps an account's own keys when another account is removed", () => {
    const form = settingsToForm(FULL);
    form.accounts.shift();
    const accounts = formToSettings(form, FULL).body.accounts as JsonObject[];
    expect(accounts).toEqual([(FULL.accounts as JsonObject[])[1]]);
  });

  it("saves an account found by account setup with its passwords and folder map", () => {
    const found: JsonObject = {
      imap_connection: {
        username: "me@x.org",
        password: "pw",
        host: "imap.x.org",
        port: 993,
        ssl: true,
        ssl_verify_hostname: true,
      },
      smtp_connection: {
        username: "me@x.org",
        password: "pw",
        host: "smtp.x.org",
        port: 465,
        ssl: true,
        ssl_verify_hostname: true,
        tls: false,
      },
      folders: { sent: "Sent", trash: "Trash", inbox: "INBOX" },
    };
    const account = accountToForm(found);
    account.name = "me@x.org";
    const form = settingsToForm(DEFAULTS);
    form.accounts.push(account);
    const { body, errors } = formToSettings(form, DEFAULTS);
    expect(errors).toEqual({});
    expect(body.accounts).toEqual([
      {
        name: "me@x.org",
        imap_connection: {
          username: "me@x.org",
          password: "pw",
          host: "imap.x.org",
          port: 993,
          ssl: true,
          ssl_verify_hostname: true,
        },
        smtp_connection: {
          tls: false,
          username: "me@x.org",
          password: "pw",
          host: "smtp.x.org",
          port: 465,
          ssl: true,
          ssl_verify_hostname: true,
        },
        folders: { inbox: "INBOX", sent: "Sent", trash: "Trash" },
      },
    ]);
    expect(Object.keys((body.accounts as JsonObject[])[0])[0]).toBe("name");
  });

  it("writes a hand-made account in the model's key order", () => {
    const account = { ...emptyAccountForm(), name: "New" };
    account.imap = { ...account.imap, host: "h", username: "u" };
    const form = settingsToForm(DEFAULTS);
    form.accounts.push(account);
    const [record] = formToSettings(form, DEFAULTS).body.accounts as JsonObject[];
    expect(Object.keys(record)).toEqual(["name", "imap_connection", "smtp_connection", "folders"]);
    expect(Object.keys(record.smtp_connection as JsonObject)).toEqual([
      "tls",
      "port",
      "ssl",
      "ssl_verify_hostname",
    ]);
    expect(record.imap_connection).toEqual({
      username: "u",
      host: "h",
      port: 993,
      ssl: true,
      ssl_verify_hostname: true,
    });
  });

  it("names every field of a new account that cannot be saved", () => {
    const form = settingsToForm(FULL);
    const blank = emptyAccountForm();
    blank.imap.port = "99999";
    blank.smtp.port = "smtp";
    form.accounts.push(blank);
    const second = emptyAccountForm();
    second.name = "Work";
    form.accounts.push(second);
    expect(formToSettings(form, FULL).errors).toEqual({
      "accounts.2.name": "Give the account a name.",
      "accounts.2.imap.port": "Enter a port from 1 to 65535.",
      "accounts.2.smtp.port": "Enter a port from 1 to 65535.",
      "accounts.3.name": "Another account has this name.",
    });
  });
});

describe("fieldForServerError", () => {
  const form = settingsToForm(FULL);
  form.accounts.push({ ...emptyAccountForm(), name: "Home" });
  it.each([
    [
      "Incorrect type for system.batch_size (got=50.0, gotType=float, wantedType=int)",
      "system.batch_size",
    ],
    [
      "Incorrect type for style.header_background (got=1, gotType=int, wantedType=str)",
      "style.header_background",
    ],
    [
      "Incorrect type for accounts.imap_connection.port (got=x, gotType=str, wantedType=int)",
      "accounts",
    ],
    ["Cannot have duplicate account names!", "accounts.2.name"],
    ["Missing key: colour", null],
    ["Something else broke", null],
  ])("%s -> %s", (message, field) => {
    expect(fieldForServerError(message, form)).toBe(field);
  });
});
