import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// Closing the compose window: nothing written may be lost without the user choosing so.
// The window here is a browser tab (no window_id), which closes through window.close().

type Store = typeof import("./store");
type Actions = typeof import("./actions");

describe("closing the compose window", () => {
  let store: Store;
  let actions: Actions;
  let draftReply: Response;
  let requests: { method: string; url: string; body: unknown }[];
  let closed: ReturnType<typeof vi.fn>;

  beforeEach(async () => {
    window.ORVELLE = { session_token: "t", contacts: [] } as unknown as Window["ORVELLE"];
    requests = [];
    draftReply = new Response('{"saved":true}');
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init: RequestInit = {}) => {
        const method = init.method ?? "GET";
        requests.push({ method, url, body: init.body ? JSON.parse(String(init.body)) : null });
        if (url.startsWith("/api/settings"))
          return new Response(
            JSON.stringify({
              settings: {
                accounts: [{ name: "Work", smtp_connection: { username: "me@x.test" } }],
              },
            }),
          );
        if (url === "/api/emails/Work/drafts") return draftReply;
        return new Response("{}", { status: 404 });
      }),
    );
    closed = vi.fn();
    vi.stubGlobal("close", closed);
    vi.resetModules();
    store = await import("./store");
    actions = await import("./actions");
    store.start();
    await vi.waitFor(() => expect(store.accounts.value).not.toBeNull());
  });

  afterEach(() => vi.unstubAllGlobals());

  const write = () => (store.body.value = "Half a thought");
  const drafts = () => requests.filter((r) => r.url === "/api/emails/Work/drafts");

  it("closes at once when nothing was written", async () => {
    await actions.close();
    expect(store.confirmClose.value).toBe(false);
    expect(closed).toHaveBeenCalledOnce();
  });

  it("asks first when something was written, and Discard then closes without saving", async () => {
    write();
    await actions.close();
    expect(store.confirmClose.value).toBe(true);
    expect(closed).not.toHaveBeenCalled();
    await actions.discard();
    expect(closed).toHaveBeenCalledOnce();
    expect(drafts()).toEqual([]);
  });

  it("'Save draft and close' saves the text, then closes", async () => {
    write();
    await actions.close();
    await actions.saveAndClose();
    expect(drafts()).toHaveLength(1);
    expect(drafts()[0].body).toMatchObject({ from: "me@x.test", text: "Half a thought" });
    expect(closed).toHaveBeenCalledOnce();
  });

  it("'Save draft and close' keeps the window open when the draft is refused", async () => {
    draftReply = new Response('{"error":"Mailbox is full"}', { status: 507 });
    write();
    await actions.close();
    await actions.saveAndClose();
    expect(closed).not.toHaveBeenCalled();
    expect(store.error.value).toBe("The draft was not saved: Mailbox is full");
    expect(store.body.value).toBe("Half a thought");
    expect(store.dirty.value).toBe(true);
  });
});
