// projects: fake
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { test, expect, shot, BASE_URL } from "./harness";

const settingsFile = (appDir: string) =>
  JSON.parse(readFileSync(join(appDir, "settings.json"), "utf8"));

async function openSettings(page: Page, section = "") {
  await page.goto(`${BASE_URL}/settings${section ? `#${section}` : ""}`);
  await expect(page.locator("#app[data-ready=true]")).toBeAttached();
  await expect(page.locator(".settings-form")).toBeVisible();
}

test("change settings and see them in the settings file", async ({ app, page }) => {
  await openSettings(page, "reading");
  await page.getByLabel("Messages per page").fill("25");
  await page.getByLabel("Check for new mail every").fill("90");
  await expect(page.getByText("Unsaved changes")).toBeVisible();
  await shot(page, "settings-reading");
  await page.getByRole("button", { name: "Save reading" }).click();
  await expect(page.locator(".toast")).toContainText("Reading saved");
  let file = settingsFile(app.orvelle.appDir);
  expect(file.system).toMatchObject({ batch_size: 25, sync_interval: 90000, initial_batches: 3 });

  await page.getByRole("tab", { name: "Appearance" }).click();
  await page.getByLabel("Contact icons").uncheck();
  await page.getByLabel("Own colour for the top bar").check();
  await page.getByLabel("Top bar colour").fill("#336699");
  await page.getByLabel("Folders in the sidebar").fill("Receipts\nLists");
  await shot(page, "settings-appearance");
  await page.getByRole("button", { name: "Save appearance" }).click();
  await expect(page.locator(".toast").last()).toContainText("Appearance saved");
  file = settingsFile(app.orvelle.appDir);
  expect(file.system).toMatchObject({ batch_size: 25, load_contact_icons: false });
  expect(file.style).toEqual({
    header_background: "#336699",
    sidebar_folders: ["Receipts", "Lists"],
  });
  // The account, saved with the file, kept its password out of it.
  expect(JSON.stringify(file.accounts)).not.toContain("password");
});

test("a value the form refuses is named at its field and nothing is saved", async ({
  app,
  page,
}) => {
  await openSettings(page, "reading");
  const before = readFileSync(join(app.orvelle.appDir, "settings.json"), "utf8");
  await page.getByLabel("Messages per page").fill("0");
  await page.getByRole("button", { name: "Save reading" }).click();
  await expect(page.locator("#system-batch_size-error")).toHaveText("Enter 1 or more.");
  await expect(page.getByLabel("Messages per page")).toHaveAttribute("aria-invalid", "true");
  expect(readFileSync(join(app.orvelle.appDir, "settings.json"), "utf8")).toBe(before);
});

test("a body the back end refuses shows its error at the field and survives a reload", async ({
  app,
  page,
}) => {
  await openSettings(page, "reading");
  const before = readFileSync(join(app.orvelle.appDir, "settings.json"), "utf8");
  // The form only sends whole numbers; to see the back end's own refusal, the body is
  // changed on its way to the real server.
  await page.route("**/api/settings", async (route) => {
    if (route.request().method() !== "PUT") return route.continue();
    const body = route.request().postDataJSON();
    body.system.batch_size = 25.5;
    await route.continue({ postData: JSON.stringify(body) });
  });
  await page.getByLabel("Messages per page").fill("25");
  await page.getByLabel("Days of mail").fill("7");
  await page.getByRole("button", { name: "Save reading" }).click();
  await expect(page.locator("#system-batch_size-error")).toContainText(
    "Incorrect type for system.batch_size",
  );
  await shot(page, "settings-refused");
  expect(readFileSync(join(app.orvelle.appDir, "settings.json"), "utf8")).toBe(before);

  await page.unroute("**/api/settings");
  await page.reload();
  await expect(page.locator(".settings-form")).toBeVisible();
  await expect(
    page.getByText("Your unsaved changes from before the reload are back"),
  ).toBeVisible();
  await expect(page.getByLabel("Messages per page")).toHaveValue("25");
  await expect(page.getByLabel("Days of mail")).toHaveValue("7");
  await page.getByRole("button", { name: "Save reading" }).click();
  await expect(page.locator(".toast")).toContainText("Reading saved");
  expect(settingsFile(app.orvelle.appDir).system).toMatchObject({ batch_size: 25, sync_days: 7 });
});
