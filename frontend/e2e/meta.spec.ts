// projects: fake
import { test, expect, shot } from "./harness";

test("the meta page leads to the change log", async ({ app, page }) => {
  await app.open(page, "/meta");
  await expect(page.getByRole("heading", { name: "About Orvelle" })).toBeVisible();
  const version = await page.evaluate(() => window.ORVELLE.version);
  await expect(page.locator(".meta-facts")).toContainText(version);
  await expect(page.locator(".meta-facts")).toContainText("server (open in a browser)");
  await expect(page.locator(".meta-facts code")).toContainText("settings.json");
  await shot(page, "meta");

  await page.getByRole("link", { name: /change log/ }).click();
  await expect(page).toHaveURL(/\/meta-file\/CHANGELOG\.md$/);
  await expect(page.locator("#app[data-ready=true]")).toBeAttached();
  await expect(page.locator("main > h1")).toHaveText("Changelog");
  await expect(page.locator("article.meta-file h2").first()).toBeVisible();
  await shot(page, "meta-file-changelog");
  await page.getByRole("link", { name: "← About Orvelle" }).click();
  await expect(page).toHaveURL(/\/meta$/);
});
