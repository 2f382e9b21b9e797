import type { Page } from "@playwright/test";
import { test, expect, shot, type App } from "./harness";

// Triage against the real back end. Dovecot is checked on the server itself; the
// simulated server through the API's folder counts (it has 9 messages per folder).

const UNDO_MS = 1500;
const rows = (page: Page) => page.locator("[data-testid=message-list] [role=option]");
const pane = (page: Page) => page.getByTestId("reading-pane");

test.use({ system: { undo_ms: UNDO_MS, sync_interval: 600000 }, seedCount: 6 });

// Opens the message the test acts on: "Message 006" on Dovecot, the first row otherwise.
async function openTarget(app: App, page: Page): Promise<string> {
  await app.open(page);
  const row =
    app.backend === "dovecot" ? rows(page).filter({ hasText: "Message 006" }) : rows(page).first();
  await expect(row).toBeVisible();
  const subject = (await row.locator(".row-subject").textContent())!;
  await row.click();
  await expect(pane(page).locator(".reading-subject")).toHaveText(subject);
  return subject;
}

async function count(app: App, page: Page, folder: string): Promise<number> {
  // A folder's UID list is renewed by syncs only.
  const reply = await app.api(page, `/api/emails/Demo/${encodeURIComponent(folder)}/sync`);
  return reply.meta.count;
}

test("star and unstar", async ({ app, page }, info) => {
  const subject = await openTarget(app, page);
  const star = pane(page).locator("[data-action=star]");
  await star.click();
  if (app.backend === "fake") {
    // The simulated server cannot flag messages: the error is shown and the star undone.
    await expect(page.locator(".toast-error")).toContainText("Could not star");
    await expect(pane(page).locator("[data-action=star]")).toHaveAttribute("aria-pressed", "false");
    await shot(page, `${info.project.name}-star-error`);
    return;
  }
  await expect(pane(page).locator("[data-action=unstar]")).toHaveAttribute("aria-pressed", "true");
  await expect(rows(page).filter({ hasText: subject }).locator(".row-mark.starred")).toBeVisible();
  await expect.poll(() => app.server("find", "inbox", subject).flags).toContain("\\Flagged");
  await shot(page, `${info.project.name}-starred`);
  await page.keyboard.press("s");
  await expect.poll(() => app.server("find", "inbox", subject).flags).not.toContain("\\Flagged");
  await expect(pane(page).locator("[data-action=star]")).toHaveAttribute("aria-pressed", "false");
});

test("archive undone sends nothing", async ({ app, page }, info) => {
  const subject = await openTarget(app, page);
  const before = app.backend === "fake" ? await count(app, page, "archive") : 0;
  await page.keyboard.press("e");
  await expect(rows(page).filter({ hasText: subject })).toHaveCount(0);
  const toast = page.locator(".toast").filter({ hasText: "Archived" });
  await expect(toast).toBeVisible();
  await shot(page, `${info.project.name}-archive-undo-bar`);
  await toast.getByRole("button", { name: "Undo" }).click();
  await expect(rows(page).filter({ hasText: subject })).toHaveCount(1);
  await page.waitForTimeout(UNDO_MS + 1000);
  if (app.backend === "dovecot") {
    expect(app.server("find", "inbox", subject)).not.toBeNull();
    expect(app.server("subjects", "archive")).toEqual([]);
  } else {
    expect(await count(app, page, "archive")).toBe(before);
  }
});

test("archive without undo reaches the server", async ({ app, page }) => {
  const subject = await openTarget(app, page);
  const before = app.backend === "fake" ? await count(app, page, "archive") : 0;
  await page.keyboard.press("e");
  await expect(rows(page).filter({ hasText: subject })).toHaveCount(0);
  // The selection moved on to the next message rather than leaving the pane empty.
  await expect(pane(page).locator(".reading-subject")).not.toHaveText(subject);
  if (app.backend === "dovecot") {
    await expect
      .poll(() => app.server("subjects", "archive"), { timeout: UNDO_MS + 8000 })
      .toEqual([subject]);
    expect(app.server("find", "inbox", subject)).toBeNull();
  } else {
    await expect
      .poll(() => count(app, page, "archive"), { timeout: UNDO_MS + 8000 })
      .toBe(before + 1);
  }
  // Undo after the bar has gone does nothing.
  await page.keyboard.press("z");
  await expect(rows(page).filter({ hasText: subject })).toHaveCount(0);
});

test("move to another folder with the picker", async ({ app, page }, info) => {
  const subject = await openTarget(app, page);
  await page.keyboard.press("v");
  const dialog = page.getByRole("dialog", { name: "Move to folder" });
  await expect(dialog).toBeVisible();
  await page.keyboard.type(app.backend === "dovecot" ? "-oth" : "anoth");
  await expect(dialog.getByRole("option")).toHaveCount(1);
  await shot(page, `${info.project.name}-move-picker`);
  await page.keyboard.press("Enter");
  await expect(dialog).toBeHidden();
  await expect(rows(page).filter({ hasText: subject })).toHaveCount(0);
  if (app.backend === "dovecot") {
    await expect
      .poll(() => app.server("subjects", "other"), { timeout: UNDO_MS + 8000 })
      .toEqual([subject]);
  } else {
    await expect
      .poll(() => count(app, page, "Another Folder"), { timeout: UNDO_MS + 8000 })
      .toBe(10);
  }
});

test("keyboard navigation through the list", async ({ app, page }, info) => {
  await app.open(page);
  await expect(rows(page).first()).toBeVisible();
  const subjects = await rows(page).locator(".row-subject").allTextContents();
  await page.keyboard.press("j");
  await expect(rows(page).nth(0)).toHaveAttribute("aria-selected", "true");
  await expect(pane(page).locator(".reading-subject")).toHaveText(subjects[0]);
  await page.keyboard.press("j");
  await page.keyboard.press("ArrowDown");
  await expect(rows(page).nth(2)).toHaveAttribute("aria-selected", "true");
  await expect(pane(page).locator(".reading-subject")).toHaveText(subjects[2]);
  await page.keyboard.press("k");
  await expect(rows(page).nth(1)).toHaveAttribute("aria-selected", "true");
  await page.keyboard.press("?");
  const help = page.getByRole("dialog", { name: "Keyboard shortcuts" });
  await expect(help).toBeVisible();
  await shot(page, `${info.project.name}-help`);
  // Typed straight after closing: the search box keeps the focus "/" gave it.
  await page.keyboard.press("Escape");
  await page.keyboard.press("/");
  await expect(help).toBeHidden();
  await expect(page.getByRole("searchbox")).toBeFocused();
  await page.keyboard.press("Escape");
  await page.keyboard.press("g");
  await page.keyboard.press("a");
  await expect(page.locator(".folder-row[aria-current=page]")).toHaveAttribute(
    "data-folder",
    "archive",
  );
  await expect(page.getByRole("searchbox")).toHaveAttribute("placeholder", "Search Archive");
});

test("search replaces the list until cleared", async ({ app, page }, info) => {
  await app.open(page);
  await expect(rows(page).first()).toBeVisible();
  const before = await page.getByTestId("message-list").getAttribute("data-count");
  await page.getByRole("searchbox").fill("Message 003");
  await page.getByRole("searchbox").press("Enter");
  await expect(page.getByText("Results for “Message 003”")).toBeVisible();
  if (app.backend === "dovecot") {
    await expect(rows(page)).toHaveCount(1);
    await expect(rows(page).first()).toContainText("Message 003");
  } else {
    await expect(rows(page).first()).toBeVisible();
  }
  await shot(page, `${info.project.name}-search`);
  await page.getByRole("button", { name: "Clear search" }).first().click();
  await expect(page.getByText("Results for")).toBeHidden();
  await expect(page.getByTestId("message-list")).toHaveAttribute("data-count", before!);
});

test("reply opens the compose page with the message handed over", async ({
  app,
  page,
  context,
}) => {
  const subject = await openTarget(app, page);
  const opened = context.waitForEvent("page");
  await page.keyboard.press("r");
  const compose = await opened;
  await compose.waitForLoadState();
  expect(new URL(compose.url()).pathname).toMatch(/^\/send\/[0-9a-f-]{36}$/);
  const reply = await compose.evaluate(
    () => (window as unknown as { ORVELLE: { reply?: Record<string, unknown> } }).ORVELLE.reply,
  );
  expect(reply).toMatchObject({ subject, reply_all: false, forward: false, edit: false });
  expect(typeof reply?.uid).toBe("number");
});

test.describe("a page that goes away", () => {
  test.use({ system: { undo_ms: 60_000, sync_interval: 600000 } });

  test("sends the archive still waiting behind its undo bar", async ({ app, page, context }) => {
    const subject = await openTarget(app, page);
    const before = app.backend === "fake" ? await count(app, page, "archive") : 0;
    await page.keyboard.press("e");
    await expect(page.locator(".toast").filter({ hasText: "Archived" })).toBeVisible();
    await page.goto("about:blank");
    if (app.backend === "dovecot") {
      await expect.poll(() => app.server("subjects", "archive")).toEqual([subject]);
      expect(app.server("find", "inbox", subject)).toBeNull();
    } else {
      const other = await context.newPage();
      await app.open(other);
      await expect.poll(() => count(app, other, "archive")).toBe(before + 1);
    }
  });
});
