// projects: fake
import type { Page } from "@playwright/test";
import { test, expect, shot } from "./harness";

// Contact icons would be fetched from outside services; tests stay on loopback.
test.use({ system: { load_contact_icons: false } });

const row = (page: Page, email: string) => page.locator(`.contact-row[data-email="${email}"]`);

async function addContact(page: Page, name: string, email: string) {
  await page.getByRole("button", { name: "+ Add contact" }).click();
  await page.getByLabel("Name").fill(name);
  await page.getByLabel("E-mail address").fill(email);
  await page.getByRole("button", { name: "Add", exact: true }).click();
}

test("contacts add, edit, delete and completion in compose", async ({ app, page }) => {
  await app.open(page, "/contacts");
  await addContact(page, "Zed Zebra", "zed@zoo.example");
  await expect(row(page, "zed@zoo.example")).toContainText("Zed Zebra");

  // The same pair again is refused by the API, and said so in place.
  await addContact(page, "Zed Zebra", "zed@zoo.example");
  await expect(page.getByTestId("contact-error")).toHaveText(/This contact already exists/);
  await shot(page, "contacts-duplicate");
  await page.getByRole("button", { name: "Cancel" }).click();

  await page.getByRole("button", { name: "Edit Zed Zebra" }).click();
  await page.getByLabel("Name").fill("Zed Z. Zebra");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await expect(row(page, "zed@zoo.example")).toContainText("Zed Z. Zebra");

  await page.getByLabel("Filter contacts").fill("zebra");
  await expect(page.locator(".contact-row")).toHaveCount(1);
  await shot(page, "contacts-filtered");

  // The compose page offers the contact as the user types.
  await app.open(page, "/send");
  await page.locator("#compose-to").fill("zeb");
  const option = page.getByRole("option", { name: /Zed Z\. Zebra/ });
  await expect(option).toBeVisible();
  await expect(option.locator("mark")).toHaveText("Zeb");
  await shot(page, "compose-completion");
  await page.locator("#compose-to").press("Enter");
  await expect(page.locator(".chip")).toHaveText(/Zed Z\. Zebra/);
  await expect(page.locator(".chip")).toHaveAttribute("title", "zed@zoo.example");

  await app.open(page, "/contacts");
  await page.getByRole("button", { name: "Delete Zed Z. Zebra" }).click();
  await expect(row(page, "zed@zoo.example")).toHaveCount(0);
  await expect(page.locator(".toast")).toContainText("Deleted Zed Z. Zebra");
  await page.reload();
  await expect(page.locator("#app[data-ready=true]")).toBeAttached();
  await expect(row(page, "zed@zoo.example")).toHaveCount(0);
});

test("deleting can be undone, and a contact deleted elsewhere is said to be gone", async ({
  app,
  page,
}) => {
  await app.open(page, "/contacts");
  await addContact(page, "Undo Me", "undo@zoo.example");
  await page.getByRole("button", { name: "Delete Undo Me" }).click();
  await page.locator(".toast").getByRole("button", { name: "Undo" }).click();
  await expect(row(page, "undo@zoo.example")).toContainText("Undo Me");
  await page.reload();
  await expect(page.locator("#app[data-ready=true]")).toBeAttached();
  await expect(row(page, "undo@zoo.example")).toContainText("Undo Me");

  // Open it for editing, then delete it behind the page's back.
  await page.getByRole("button", { name: "Edit Undo Me" }).click();
  await page.evaluate(async () => {
    const rows = (window.ORVELLE.contacts as [number, string, string][]).filter(
      (r) => r[2] === "undo@zoo.example",
    );
    for (const [id] of rows) {
      await fetch(`/api/contacts/${id}`, {
        method: "DELETE",
        headers: { "Orvelle-Session-Token": window.ORVELLE.session_token },
      });
    }
  });
  await page.getByLabel("Name").fill("Undo Me Again");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await expect(page.getByTestId("contact-error")).toHaveText(/no longer exists/);
  await shot(page, "contacts-gone");
});
