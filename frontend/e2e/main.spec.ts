import type { Page } from "@playwright/test";
import { test, expect, shot, type App } from "./harness";

// The main page against the real back end, on the simulated server and on Dovecot.

const rows = (page: Page) => page.locator("[data-testid=message-list] [role=option]");
const pane = (page: Page) => page.getByTestId("reading-pane");

async function openInbox(app: App, page: Page) {
  await app.open(page);
  await expect(rows(page).first()).toBeVisible();
}

test.describe("reading", () => {
  // Dovecot's inbox holds 40 plain messages and one with parts; the simulated one holds 9,
  // so its pane is made small enough that they do not all fit.
  test.use({
    system: async ({ backend }, use) =>
      use({ batch_size: backend === "fake" ? 2 : 10, initial_batches: 1 }),
    seedCount: 40,
  });

  test("the inbox loads and pages on scroll", async ({ app, page }, info) => {
    const fake = app.backend === "fake";
    if (fake) await page.setViewportSize({ width: 1280, height: 250 });
    await openInbox(app, page);
    const total = fake ? 9 : 41;
    const list = page.getByTestId("message-list");
    await expect(list).toHaveAttribute("data-count", fake ? "6" : "20");
    await shot(page, `${info.project.name}-inbox`);
    // The DOM holds the rows in view, not the folder.
    expect(await rows(page).count()).toBeLessThan(fake ? 9 : 30);
    for (let i = 0; i < 10 && (await list.getAttribute("data-count")) !== String(total); i++) {
      await list.evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await page.waitForTimeout(200);
    }
    await expect(list).toHaveAttribute("data-count", String(total));
    await list.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await expect(page.getByText("No more messages")).toBeVisible();
    await shot(page, `${info.project.name}-inbox-end`);
  });

  test("a message opens in the reading pane", async ({ app, page }, info) => {
    await openInbox(app, page);
    const row =
      app.backend === "dovecot"
        ? rows(page).filter({ hasText: "Message 040" })
        : rows(page).first();
    const subject = (await row.locator(".row-subject").textContent())!;
    await row.click();
    await expect(pane(page).locator(".reading-subject")).toHaveText(subject);
    const frame = page.frameLocator("[data-testid=message-frame]");
    await expect(frame.locator("body")).not.toBeEmpty();
    if (app.backend === "dovecot")
      await expect(frame.locator("body")).toContainText(`this is ${subject}`);
    await shot(page, `${info.project.name}-message-open`);
  });
});
