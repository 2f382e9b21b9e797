// projects: dovecot
import type { Page } from "@playwright/test";
import { readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { test, expect, shot } from "./harness";

// The simulated server's messages have no attachments and no inline images: Dovecot only.

const rows = (page: Page) => page.locator("[data-testid=message-list] [role=option]");
const pane = (page: Page) => page.getByTestId("reading-pane");

test.use({ seedCount: 1 });

test("attachments download and inline images show", async ({ app, page }, info) => {
  await app.open(page);
  await rows(page).filter({ hasText: "Quarterly report with attachment" }).click();
  const frame = page.frameLocator("[data-testid=message-frame]");
  await expect(frame.locator("img[alt=chart]")).toHaveJSProperty("complete", true);
  expect(
    await frame.locator("img[alt=chart]").evaluate((img: HTMLImageElement) => img.naturalWidth),
  ).toBe(1);
  const card = pane(page).getByRole("button", { name: /report\.pdf/ });
  await expect(card).toContainText("application/pdf");
  await card.click();
  const saved = join(app.orvelle.appDir, "home", "Downloads", "report.pdf");
  await expect(page.locator(".toast")).toContainText(`Saved ${saved}`);
  expect(existsSync(saved) && readFileSync(saved, "latin1").startsWith("%PDF")).toBe(true);
  await shot(page, `${info.project.name}-attachment`);
});
