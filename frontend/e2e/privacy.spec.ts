// projects: dovecot
import { createServer, type Server } from "node:https";
import { readFileSync } from "node:fs";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { test as base, expect, shot, BASE_URL } from "./harness";

// The switch for outside look-ups of contact icons. Orvelle runs in debug mode so that both
// icon services can be pointed at one loopback HTTPS server (the mail stack's certificate),
// which counts every request it gets.

interface Services {
  url: string;
  hits: string[];
}

const test = base.extend<{ services: Services }>({
  services: async ({ stack }, use) => {
    if (!stack) throw new Error("the mail stack is not running");
    const hits: string[] = [];
    const tls = join(stack.MAILTEST_DIR, "tls");
    const server: Server = createServer(
      { cert: readFileSync(join(tls, "cert.pem")), key: readFileSync(join(tls, "key.pem")) },
      (req, res) => {
        hits.push(req.url ?? "");
        res.writeHead(404, { "Content-Type": "text/plain" });
        res.end("no icon");
      },
    );
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
    const port = (server.address() as AddressInfo).port;
    await use({ url: `https://127.0.0.1:${port}`, hits });
    await new Promise((r) => server.close(r));
  },
  extraEnv: async ({ services }, use) => {
    await use({
      ORVELLE_DEBUG: "on",
      ORVELLE_AVATAR_URL: `${services.url}/avatar`,
      ORVELLE_SITE_ICON_URL: `${services.url}/icons`,
    });
  },
});

test.use({ system: { load_contact_icons: true, remote_icons: false } });

const rows = (page: Page) => page.locator("[data-testid=message-list] [role=option]");

// The icon images in view have all loaded (lazy ones further down are never asked for): the
// requests behind them are done. Their number, or -1 while some are still loading.
async function iconsSettled(page: Page, selector: string): Promise<number> {
  return page.locator(selector).evaluateAll((imgs) => {
    const shown = imgs.filter((i) => i.getBoundingClientRect().top < window.innerHeight);
    const done = shown.every(
      (i) => (i as HTMLImageElement).complete && (i as HTMLImageElement).naturalWidth > 0,
    );
    return done ? shown.length : -1;
  });
}

test("with outside look-ups off no icon service hears of any correspondent", async ({
  app,
  page,
  services,
}) => {
  await app.open(page);
  await expect(rows(page).first()).toBeVisible();
  await expect.poll(() => iconsSettled(page, ".row .avatar-image")).toBeGreaterThan(0);
  // The placeholder is transparent: the sender's initial shows.
  await expect(rows(page).first().locator(".avatar-initial")).toHaveText(/^\S$/);
  await shot(page, "privacy-main-no-lookups");

  await app.open(page, "/contacts");
  await expect(page.locator(".contact-row").first()).toBeVisible();
  await expect.poll(() => iconsSettled(page, ".contact-avatar-image")).toBeGreaterThan(0);
  await expect(page.locator(".contact-row").first().locator(".contact-avatar")).toHaveText(/\S/);
  await shot(page, "privacy-contacts-no-lookups");

  await app.open(page, "/send");
  await page.locator("#compose-to").fill("bob");
  await expect(page.getByRole("option", { name: /Bob Builder/ })).toBeVisible();

  expect(services.hits).toEqual([]);

  // Switched on in Settings → Reading, without a restart: the next page asks again.
  await page.goto(`${BASE_URL}/settings#reading`);
  await expect(page.locator(".settings-form")).toBeVisible();
  const toggle = page.getByLabel("Fetch sender pictures from the internet");
  await expect(toggle).not.toBeChecked();
  await expect(page.locator("#system-remote_icons-hint")).toContainText("Gravatar");
  await shot(page, "privacy-settings-reading");
  await toggle.check();
  await page.getByRole("button", { name: "Save reading" }).click();
  await expect(page.locator(".toast")).toContainText("Reading saved");

  await app.open(page);
  await expect(rows(page).first()).toBeVisible();
  await expect.poll(() => services.hits.length).toBeGreaterThan(0);
  expect(services.hits.some((h) => h.startsWith("/avatar/avatar/"))).toBe(true);
});
