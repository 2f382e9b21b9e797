import type { Page } from "@playwright/test";
import { test, expect, shot, type App, type Probe } from "./harness";

// Hostile mail, a server that is down, syncs and attachments, against the real back end.

const rows = (page: Page) => page.locator("[data-testid=message-list] [role=option]");
const pane = (page: Page) => page.getByTestId("reading-pane");

// The hostile message Dovecot holds (mailbox.py hostile); on the simulated server the
// texts of its first message are swapped for the same HTML on their way to the page.
function hostileHtml(url: string): string {
  return `<html><head>
<meta http-equiv="refresh" content="0;url=${url}/refresh">
<style>body { background: url('${url}/css-bg.png'); } @import url('${url}/import.css');</style>
<script>window.parent.__pwned = 'script'; fetch('${url}/script');</script>
<link rel="stylesheet" href="${url}/link.css">
</head><body onload="window.parent.__pwned='onload'">
<p>Hostile content below.</p>
<img src="${url}/pixel.png" width="1" height="1" alt="">
<img src="x" onerror="window.parent.__pwned='onerror'">
<a href="javascript:window.parent.__pwned='link'">click me</a>
<a id="landing" href="${url}/landing">landing page</a>
<form action="${url}/form"><input name="q"><button>go</button></form>
<iframe src="${url}/frame"></iframe>
<svg><script>window.parent.__pwned='svg'</script></svg>
<div style="background-image:url(${url}/inline-bg.png)">styled</div>
</body></html>`;
}

async function openHostile(app: App, page: Page, probe: Probe): Promise<void> {
  if (app.backend === "fake") {
    await page.route("**/api/emails/**/text?*", async (route) => {
      const uid = new URL(route.request().url()).searchParams.get("uid")!;
      const body = {
        emails: { [uid]: { cid_to_part: {}, text: null, html: hostileHtml(probe.url) } },
      };
      await route.fulfill({ contentType: "application/json", body: JSON.stringify(body) });
    });
  }
  await app.open(page);
  const row =
    app.backend === "dovecot"
      ? rows(page).filter({ hasText: "Hostile newsletter" })
      : rows(page).first();
  await row.click();
  await expect(page.frameLocator("[data-testid=message-frame]").locator("body")).toContainText(
    "Hostile content below.",
  );
}

test.describe("hostile HTML", () => {
  test.use({ hostile: true, seedCount: 2 });

  test("a hostile message runs nothing and fetches nothing until allowed", async ({
    app,
    page,
    probe,
    context,
  }, info) => {
    const ownRequests: string[] = [];
    page.on("request", (r) => {
      if (r.frame() !== page.mainFrame()) ownRequests.push(r.url());
    });
    await openHostile(app, page, probe);
    const frame = page.locator("[data-testid=message-frame]");
    const sandbox = (await frame.getAttribute("sandbox")) ?? "";
    expect(sandbox).not.toMatch(/allow-scripts|allow-same-origin/);
    await page.waitForTimeout(1000);
    expect(
      await page.evaluate(() => (window as unknown as { __pwned?: string }).__pwned),
    ).toBeUndefined();
    expect(probe.hits).toEqual([]);
    // Nothing from the frame reached our own server either.
    expect(ownRequests.filter((u) => u.includes("127.0.0.1:4420"))).toEqual([]);
    const banner = page.getByTestId("remote-banner");
    await expect(banner).toContainText(/Remote images are hidden \((\d+)\)/);
    await shot(page, `${info.project.name}-hostile-blocked`);

    // The javascript: link has lost its target; clicking it does nothing.
    await page.frameLocator("[data-testid=message-frame]").getByText("click me").click();
    await page.waitForTimeout(300);
    expect(
      await page.evaluate(() => (window as unknown as { __pwned?: string }).__pwned),
    ).toBeUndefined();

    await banner.getByRole("button", { name: "Show images" }).click();
    await expect.poll(() => probe.hits).toContain("/pixel.png");
    await expect(banner).toBeHidden();
    await page.waitForTimeout(500);
    for (const never of ["/script", "/refresh", "/form", "/frame", "/link.css", "/import.css"]) {
      expect(probe.hits, never).not.toContain(never);
    }
    expect(
      await page.evaluate(() => (window as unknown as { __pwned?: string }).__pwned),
    ).toBeUndefined();
    await shot(page, `${info.project.name}-hostile-allowed`);

    // A link opens outside the page (a new tab in a browser), never inside the frame.
    const popup = context.waitForEvent("page");
    await page.frameLocator("[data-testid=message-frame]").locator("#landing").click();
    const opened = await popup;
    await expect.poll(() => opened.url()).toContain("/landing");
    expect(page.url()).not.toContain("orvelle-open");
  });
});

test.describe("a server that is down", () => {
  // The broken account points at a port nothing listens on (and, on the simulated server,
  // has no password, which stops it before it connects).
  test.use({
    extraAccounts: [
      {
        name: "Broken",
        imap_connection: {
          username: "nobody",
          host: "127.0.0.1",
          port: 9,
          ssl: true,
          ssl_verify_hostname: true,
        },
        smtp_connection: {
          tls: false,
          username: "nobody",
          host: "127.0.0.1",
          port: 9,
          ssl: true,
          ssl_verify_hostname: true,
        },
        folders: { save_sent_copies: false, copy_on_move: false, inbox: "INBOX" },
      },
    ],
    seedCount: 3,
  });

  test("an account that cannot connect shows its error and leaves the others working", async ({
    app,
    page,
  }, info) => {
    await app.open(page);
    await expect(rows(page).first()).toBeVisible();
    await expect(page.getByTestId("list-error")).toContainText("Broken:");
    await expect(
      page.locator(".account-section[data-account=Broken] [data-testid=account-error]"),
    ).toBeVisible();
    await shot(page, `${info.project.name}-account-down`);
    // Opening mail of the working account still works.
    await rows(page).first().click();
    await expect(page.frameLocator("[data-testid=message-frame]").locator("body")).not.toBeEmpty();
  });
});

test.describe("sync", () => {
  test.use({ system: { sync_interval: 1500 }, seedCount: 6 });

  test("a sync tick shows new mail, drops deleted mail and clears read marks without moving the open message", async ({
    app,
    page,
  }, info) => {
    await app.open(page);
    if (app.backend === "fake") {
      // The first sync of a new account rebuilds its UID list: a reload, not an empty
      // folder, and the open message stays open. (The simulated server invents new
      // subjects on every fetch, so the reload shows as new subjects for the same UIDs.)
      const first = rows(page).nth(2);
      const subject = (await first.locator(".row-subject").textContent())!;
      const uid = (await first.getAttribute("data-uid"))!;
      await first.click();
      await expect(pane(page).locator(".reading-subject")).toHaveText(subject);
      await expect(rows(page).nth(2).locator(".row-subject")).not.toHaveText(subject, {
        timeout: 10000,
      });
      await expect(rows(page)).toHaveCount(9);
      const same = page.locator(`[data-testid=message-list] [role=option][data-uid="${uid}"]`);
      await expect(same).toHaveAttribute("aria-selected", "true");
      await expect(pane(page).locator(".reading-subject")).toHaveText(
        (await same.locator(".row-subject").textContent())!,
      );
      await shot(page, `${info.project.name}-after-reload`);
      return;
    }
    // Let the first sync (which stores UIDVALIDITY, a reload) pass.
    await expect(rows(page).filter({ hasText: "Message 006" })).toBeVisible();
    await page.waitForTimeout(2500);
    await rows(page).filter({ hasText: "Message 004" }).click();
    await expect(pane(page).locator(".reading-subject")).toHaveText("Message 004");
    await expect(
      rows(page).filter({ hasText: "Message 003" }).locator(".unread-dot"),
    ).toBeVisible();
    app.server("append", "inbox", "Fresh arrival");
    app.server("delete", "inbox", "Message 005");
    app.server("seen", "inbox", "Message 003");
    await expect(rows(page).first()).toContainText("Fresh arrival", { timeout: 10000 });
    await expect(rows(page).filter({ hasText: "Message 005" })).toHaveCount(0);
    await expect(rows(page).filter({ hasText: "Message 003" }).locator(".unread-dot")).toHaveCount(
      0,
    );
    await expect(pane(page).locator(".reading-subject")).toHaveText("Message 004");
    await expect(page.getByTestId("live-region")).toContainText("1 new message");
    await shot(page, `${info.project.name}-after-sync`);
  });
});
