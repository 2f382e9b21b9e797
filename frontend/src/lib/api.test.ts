import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, api, withQuery, TOKEN_HEADER } from "./api";

const TOKEN = "0d5e1c7a-4b1f-4c7e-9a53-2f1f6a3c9b10";

beforeEach(() => {
  window.ORVELLE = { session_token: TOKEN } as Window["ORVELLE"];
});
afterEach(() => vi.unstubAllGlobals());

function reply(status: number, body: string): typeof fetch {
  return vi.fn(
    async () => new Response(body, { status, statusText: "Status text" }),
  ) as unknown as typeof fetch;
}

describe("api", () => {
  it("sends the session token on every request", async () => {
    const fetchMock = reply(200, '{"ok":true}');
    vi.stubGlobal("fetch", fetchMock);
    await api("/api/folders");
    const init = (fetchMock as unknown as ReturnType<typeof vi.fn>).mock.calls[0][1] as RequestInit;
    expect(new Headers(init.headers).get(TOKEN_HEADER)).toBe(TOKEN);
  });

  it.each([
    // status, body, expected message, expected name
    [
      503,
      '{"status_code":503,"error_name":"ImapConnectionError","error_message":"Connection refused (account=Account(Work))"}',
      "Connection refused (account=Account(Work))",
      "ImapConnectionError",
    ],
    [404, '{"error":"Could not find part: 3"}', "Could not find part: 3", "Status text"],
    [502, "<html>bad gateway</html>", "<html>bad gateway</html>", "Status text"],
    [500, "", "HTTP 500", "Status text"],
  ])(
    "a %i reply becomes an ApiError carrying the server's message",
    async (status, body, message, name) => {
      vi.stubGlobal("fetch", reply(status, body));
      const err = await api("/api/x").catch((e: unknown) => e);
      expect(err).toBeInstanceOf(ApiError);
      expect((err as ApiError).message).toBe(message);
      expect((err as ApiError).errorName).toBe(name);
      expect((err as ApiError).status).toBe(status);
    },
  );

  it("turns a refused connection into a readable error", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))),
    );
    await expect(api("/api/x")).rejects.toMatchObject({
      status: 0,
      message: expect.stringContaining("not reachable"),
    });
  });
});

describe("withQuery", () => {
  it.each([
    [{}, "/p"],
    [{ reset: true, query: null, batch_size: undefined }, "/p?reset=true"],
    [{ uid: [3, 5] }, "/p?uid=3&uid=5"],
    [{ query: "a&b c/ü" }, "/p?query=a%26b+c%2F%C3%BC"],
  ])("%j", (query, expected) => {
    expect(withQuery("/p", query)).toBe(expected);
  });
});
