import { beforeEach, describe, expect, it, vi } from "vitest";
import { form, base, errors, sectionErrors, load, restored, save, update } from "./store";
import type { JsonObject } from "./form";

const SETTINGS: JsonObject = {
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
  },
  style: { sidebar_folders: [] },
  accounts: [
    {
      name: "Work",
      imap_connection: {
        username: "me@w.org",
        host: "imap.w.org",
        port: 993,
        ssl: true,
        ssl_verify_hostname: true,
      },
      smtp_connection: {
        tls: false,
        username: "me@w.org",
        host: "smtp.w.org",
        port: 465,
        ssl: true,
        ssl_verify_hostname: true,
      },
      folders: { inbox: "INBOX" },
    },
  ],
};

// The settings route as the page meets it: GET gives the record, PUT answers with `reply`.
function backend(reply: { status: number; body: unknown }) {
  const puts: JsonObject[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (path: string, init: RequestInit = {}) => {
      if ((init.method ?? "GET") === "PUT") {
        puts.push(JSON.parse(String(init.body)));
        return new Response(JSON.stringify(reply.body), { status: reply.status });
      }
      return new Response(
        JSON.stringify({ settings: SETTINGS, settings_file: "/x/settings.json" }),
        { status: 200 },
      );
    }),
  );
  return puts;
}

beforeEach(async () => {
  window.ORVELLE = { session_token: "t" } as typeof window.ORVELLE;
  sessionStorage.clear();
  errors.value = {};
  sectionErrors.value = {};
  restored.value = false;
});

describe("saving one section", () => {
  it("sends that section's edits and leaves the others' unsaved edits out", async () => {
    const puts = backend({ status: 200, body: { saved: true } });
    await load();
    update((f) => {
      f.system.batch_size = "20";
      f.system.load_contact_icons = false;
      f.accounts[0].imap.password = "secret";
    });
    expect(await save("reading")).toBe(true);
    const [sent] = puts;
    expect((sent.system as JsonObject).batch_size).toBe(20);
    expect((sent.system as JsonObject).load_contact_icons).toBe(true);
    expect(JSON.stringify(sent.accounts)).not.toContain("secret");
    // The appearance edit and the typed password are still in the form, unsaved.
    expect(form.value!.system.load_contact_icons).toBe(false);
    expect(form.value!.accounts[0].imap.password).toBe("secret");
    expect((base.value!.system as JsonObject).batch_size).toBe(20);
  });

  it("puts a refusal of the back end at its field and keeps the edits for a reload", async () => {
    backend({
      status: 500,
      body: {
        status_code: 500,
        error_name: "TypeError",
        error_message: "Incorrect type for system.sync_days (got=x, gotType=str, wantedType=int)",
      },
    });
    await load();
    update((f) => {
      f.system.sync_days = "9";
      f.accounts[0].imap.password = "secret";
    });
    expect(await save("reading")).toBe(false);
    expect(errors.value["system.sync_days"]).toMatch(/^Incorrect type for system.sync_days/);
    expect((base.value!.system as JsonObject).sync_days).toBe(0);

    const kept = sessionStorage.getItem("orvelle.settings.unsaved")!;
    expect(kept).toContain('"sync_days":"9"');
    expect(kept).not.toContain("secret");
    form.value = null;
    await load();
    expect(restored.value).toBe(true);
    expect(form.value!.system.sync_days).toBe("9");
  });

  it("refuses a value the form cannot convert without asking the back end", async () => {
    const puts = backend({ status: 200, body: { saved: true } });
    await load();
    update((f) => (f.system.undo_ms = "soon"));
    expect(await save("reading")).toBe(false);
    expect(puts).toEqual([]);
    expect(errors.value).toEqual({ "system.undo_ms": "Enter a number." });
  });
});
