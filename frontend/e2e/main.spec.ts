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
  test.use({ system: { batch_size: 4, initial_batches: 1 } });

  test("the inbox loads and pages on scroll", async ({ app, page }, info) => {
    await openInbox(app, page);
    await expect(rows(page)).toHaveCount(4);
    await shot(page, `${info.project.name}-inbox`);
    const list = page.getByTestId("message-list");
    for (let i = 0; i < 6 && !(await page.getByText("No more messages").isVisible()); i++) {
      await list.evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await page.waitForTimeout(300);
    }
    await expect(page.getByText("No more messages")).toBeVisible();
    const total = await rows(page).count();
    expect(total).toBeGreaterThan(4);
    await shot(page, `${info.project.name}-inbox-end`);
  });

  test("a message opens in the reading pane", async ({ app, page }, info) => {
    await openInbox(app, page);
    const first = rows(page).first();
    const subject = (await first.locator(".row-subject").textContent())!;
    await first.click();
    await expect(pane(page).locator(".reading-subject")).toHaveText(subject);
    const frame = page.frameLocator("[data-testid=message-frame]");
    await expect(frame.locator("body")).not.toBeEmpty();
    if (app.backend === "dovecot") await expect(frame.locator("body")).toContainText(`this is ${subject}`);
    await shot(page, `${info.project.name}-message-open`);
  });
});
