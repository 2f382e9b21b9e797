// projects: fake
import type { Page } from "@playwright/test";
import { test, expect, shot } from "./harness";

// Layout and appearance: the narrow window, the dark scheme, contact icons.

const rows = (page: Page) => page.locator("[data-testid=message-list] [role=option]");

test("a narrow window shows the reading pane in place of the list", async ({ app, page }) => {
  await page.setViewportSize({ width: 720, height: 700 });
  await app.open(page);
  await expect(rows(page).first()).toBeVisible();
  await expect(page.getByTestId("reading-pane")).toBeHidden();
  await shot(page, "fake-narrow-list");
  await rows(page).first().click();
  await expect(page.getByTestId("reading-pane")).toBeVisible();
  await expect(page.getByTestId("message-list")).toBeHidden();
  await shot(page, "fake-narrow-reading");
  await page.keyboard.press("u");
  await expect(page.getByTestId("message-list")).toBeVisible();
});

test.describe("dark scheme", () => {
  test.use({ colorScheme: "dark" });
  test("the dark scheme follows the system setting", async ({ app, page }) => {
    await app.open(page);
    await rows(page).first().click();
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(bg).toBe("rgb(22, 24, 29)");
    await shot(page, "fake-dark");
  });
});

test.describe("contact icons", () => {
  test.use({ system: { load_contact_icons: true } });
  test("a contact icon shows when the route has one and the initial when it does not", async ({
    app,
    page,
  }) => {
    let served = 0;
    await page.route("**/contact-icon/**", async (route) => {
      // Every other address has an icon; the rest get what a missing route answers.
      if (served++ % 2 === 0) {
        await route.fulfill({
          contentType: "image/png",
          body: Buffer.from(
            "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360f8cfc0f01f0005000201a5f7f6d10000000049454e44ae426082",
            "hex",
          ),
        });
      } else {
        await route.fulfill({ status: 404, contentType: "application/json", body: "{}" });
      }
    });
    await app.open(page);
    await expect(rows(page).first()).toBeVisible();
    // Count once every image has loaded or gone: a 404 removes its image only when the error
    // arrives, so counting earlier sees images that are about to fall back to the initial.
    const loaded = () =>
      page
        .locator(".row .avatar-image")
        .evaluateAll((imgs) =>
          imgs.every(
            (i) => (i as HTMLImageElement).complete && (i as HTMLImageElement).naturalWidth > 0,
          )
            ? imgs.length
            : -1,
        );
    await expect.poll(loaded).toBeGreaterThan(0);
    expect(await loaded()).toBeLessThan(await rows(page).count());
    await expect(rows(page).first().locator(".avatar-initial")).toHaveText(/^\S$/);
  });
});
