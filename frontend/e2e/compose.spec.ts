// projects: dovecot
import { readFileSync, writeFileSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { test, expect, mailStack, shot, type App, type Json } from "./harness";

// Contact icons would be fetched from outside services; tests stay on loopback. The main
// page syncs often, so a draft saved by a compose page shows up in Drafts quickly.
test.use({ system: { load_contact_icons: false, sync_interval: 2000 } });

// What the test stack's SMTP server accepted with this subject: the envelope and the
// exact bytes that went over the wire.
function smtpMessages(subject: string): { rcpt: string[]; raw: string }[] {
  const stack = mailStack();
  if (!stack) throw new Error("no mail stack");
  const out: { rcpt: string[]; raw: string }[] = [];
  for (const line of readFileSync(stack.MAILTEST_SMTP_LOG, "utf8").split("\n")) {
    if (!line.trim()) continue;
    const record = JSON.parse(line);
    if (record.event !== "message") continue;
    const raw = Buffer.from(record.data_b64, "base64").toString("latin1");
    if (raw.includes(`Subject: ${subject}`))
      out.push({ rcpt: record.rcpt_tos ?? record.rcpt ?? [], raw });
  }
  return out;
}

async function token(page: Page): Promise<string> {
  return page.evaluate(() => window.ORVELLE.session_token);
}

async function api(page: Page, method: string, path: string, body?: unknown): Promise<Json> {
  const t = await token(page);
  return page.evaluate(
    async ({ method, path, body, t }) => {
      const r = await fetch(path, {
        method,
        headers: { "Orvelle-Session-Token": t, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: r.status, body: await r.json() };
    },
    { method, path, body, t },
  );
}

// Sent copies on, so the Sent folder of the test gets one.
async function fileSentCopies(page: Page) {
  const { body } = await api(page, "GET", "/api/settings");
  body.settings.accounts[0].folders.save_sent_copies = true;
  expect((await api(page, "PUT", "/api/settings", body.settings)).status).toBe(200);
}

// A compose window as the desktop opens it: with a window id, so the attach control shows.
// The file dialog itself cannot be driven in a headless browser; its route answers with
// a real file on this machine, which the back end then reads and attaches.
async function openComposeWindow(app: App, page: Page, files: string[] = [], path = "/send") {
  await page.route("**/select-files", (route) => route.fulfill({ json: { filenames: files } }));
  await page.route("**/close-window*", (route) => route.fulfill({ status: 204, body: "" }));
  await app.open(
    page,
    `${path}${path.includes("?") ? "&" : "?"}window_id=00000000-0000-4000-8000-000000000001`,
  );
}

async function typeAddress(page: Page, field: string, text: string) {
  const input = page.locator(`#compose-${field}`);
  await input.fill(text);
  await input.press("Enter");
}

test("compose and send a Markdown message with an attachment", async ({ app, page }) => {
  const subject = `Markdown ${app.tag}`;
  const dir = mkdtempSync(join(tmpdir(), "orvelle-attach-"));
  const file = join(dir, "notes.pdf");
  writeFileSync(file, "%PDF-1.4\n% test attachment\n%%EOF\n");
  await app.open(page, "/");
  await fileSentCopies(page);
  await openComposeWindow(app, page, [file]);

  await typeAddress(page, "to", "Bob Builder <bob@example.test>");
  await page.getByRole("button", { name: "Cc/Bcc" }).click();
  await typeAddress(page, "bcc", "hidden-copy@elsewhere.example");
  await page.locator("#compose-subject").fill(subject);
  await page
    .locator("#compose-body")
    .fill("Hello **Bob**,\n\n- first\n- second\n\nSee https://example.test/x");
  await expect(page.getByTestId("preview").locator("strong")).toHaveText("Bob");
  await expect(page.getByTestId("preview").locator("li")).toHaveCount(2);
  await page.getByRole("button", { name: "Attach files" }).click();
  await expect(page.locator(".attachment")).toHaveText(/notes\.pdf/);
  await shot(page, "compose-filled");

  await page.locator("#compose-body").press("Control+Enter");
  await expect(page.getByText("Message sent.").first()).toBeVisible();

  const [sent] = smtpMessages(subject);
  expect(sent).toBeTruthy();
  expect(sent.raw).toMatch(/Content-Type: text\/html/);
  expect(sent.raw).toMatch(/<strong>Bob<\/strong>/);
  expect(sent.raw).toMatch(/Content-Type: text\/plain/);
  expect(sent.raw).toMatch(/filename="?notes\.pdf/);
  expect(sent.rcpt).toContain("hidden-copy@elsewhere.example");
  expect(sent.raw).not.toMatch(/^Bcc:/im);
  expect(sent.raw).not.toContain("hidden-copy@elsewhere.example");
  await expect.poll(() => app.server("find", "sent", subject)).not.toBeNull();
});

test("a send to a refused recipient shows the error and keeps the text", async ({ app, page }) => {
  const subject = `Refused ${app.tag}`;
  await openComposeWindow(app, page);
  await typeAddress(page, "to", "reject-rcpt@elsewhere.example");
  await page.locator("#compose-subject").fill(subject);
  await page.locator("#compose-body").fill("Words that must survive.");
  await page.getByRole("button", { name: "Send" }).click();

  await expect(page.getByTestId("compose-error")).toContainText("Recipient rejected");
  await expect(page.locator(".chip[data-email='reject-rcpt@elsewhere.example']")).toHaveClass(
    /chip-bad/,
  );
  await expect(page.locator("#compose-body")).toHaveValue("Words that must survive.");
  await expect(page.locator("#compose-subject")).toHaveValue(subject);
  await shot(page, "compose-refused");
  expect(smtpMessages(subject)).toEqual([]);
});

test("an address that cannot be right is flagged and nothing is sent", async ({ app, page }) => {
  await openComposeWindow(app, page);
  await typeAddress(page, "to", '"Silva, Ana" <ana@example.test>; not-an-address');
  await expect(page.locator(".chip")).toHaveCount(2);
  await expect(page.locator(".chip").nth(0)).toHaveText(/Silva, Ana/);
  await expect(page.locator(".chip-bad")).toHaveText(/not-an-address/);
  await page.getByRole("button", { name: "Send" }).click();
  await expect(page.getByTestId("compose-error")).toContainText("marked in red");
});

test("save a draft and reopen it", async ({ app, page }) => {
  const subject = `Draft ${app.tag}`;
  await openComposeWindow(app, page);
  await typeAddress(page, "to", "bob@example.test");
  await page.locator("#compose-subject").fill(subject);
  await page.locator("#compose-body").fill("Half a **thought**");
  await page.locator("#compose-body").press("Control+s");
  await expect(page.locator(".toast")).toContainText("Draft saved");
  await expect.poll(() => app.server("find", "drafts", subject)).not.toBeNull();

  // Reopen it from the main page: Drafts, the message, Edit draft.
  const main = await page.context().newPage();
  await app.open(main, "/");
  await main.locator(".folder-row[data-folder=drafts][data-account='']").click();
  const row = main.locator("[data-testid=message-list] [role=option]", { hasText: subject });
  await expect(row).toBeVisible({ timeout: 20_000 });
  await row.click();
  const opened = main.context().waitForEvent("page");
  await main.getByTestId("reading-pane").getByRole("button", { name: "Edit draft" }).click();
  const reopened = await opened;
  await reopened.route("**/close-window*", (route) => route.fulfill({ status: 204, body: "" }));
  await expect(reopened.locator("#app[data-ready=true]")).toBeAttached();
  await expect(reopened.locator("#compose-subject")).toHaveValue(subject);
  await expect(reopened.locator(".chip")).toHaveText(/bob@example.test/);
  await expect(reopened.locator("#compose-body")).toHaveValue("Half a **thought**");
  await shot(reopened, "compose-draft-reopened");

  // Sending the draft retires it from Drafts; the tab closes itself.
  const closed = reopened.waitForEvent("close");
  await reopened.locator("#compose-body").press("Control+Enter");
  await closed;
  await expect.poll(() => app.server("find", "drafts", subject)).toBeNull();
  expect(smtpMessages(subject)).toHaveLength(1);
});

test("closing with unsaved words asks first; the question holds the focus and gives it back", async ({
  app,
  page,
}) => {
  const subject = `Unsent ${app.tag}`;
  await openComposeWindow(app, page);
  const text = page.locator("#compose-body");
  await page.locator("#compose-subject").fill(subject);
  await text.fill("Words not saved yet.");

  // Escape asks. The safe answer has the focus; Tab and Shift+Tab go round the answers only,
  // and a click beside the question neither answers it nor takes the focus away.
  await text.press("Escape");
  const ask = page.getByRole("alertdialog", { name: "Close without sending?" });
  await expect(ask).toBeVisible();
  await expect(ask).toHaveAccessibleDescription("This message has not been sent or saved.");
  const answer = (name: string) => ask.getByRole("button", { name });
  await expect(answer("Keep writing")).toBeFocused();
  await shot(page, "compose-close-question");
  for (const name of ["Save draft and close", "Discard", "Keep writing"]) {
    await page.keyboard.press("Tab");
    await expect(answer(name)).toBeFocused();
  }
  await page.keyboard.press("Shift+Tab");
  await expect(answer("Discard")).toBeFocused();
  await page.mouse.click(8, 790);
  await expect(ask).toBeVisible();
  await expect(answer("Discard")).toBeFocused();

  // Escape keeps writing, with the focus back in the text.
  await page.keyboard.press("Escape");
  await expect(ask).toBeHidden();
  await expect(text).toBeFocused();

  // Asked from the Close button, "Keep writing" gives the focus back to that button.
  const closeButton = page.locator(".compose-actions").getByRole("button", { name: "Close" });
  await closeButton.click();
  await answer("Keep writing").click();
  await expect(ask).toBeHidden();
  await expect(closeButton).toBeFocused();

  // "Save draft and close" files the draft, then closes the window.
  const closing = page.waitForRequest("**/close-window*");
  await closeButton.click();
  await answer("Save draft and close").click();
  await closing;
  await expect.poll(() => app.server("find", "drafts", subject)).not.toBeNull();
});

test("reply from the main page with the quoted original and threading headers", async ({
  app,
  page,
}) => {
  await app.open(page, "/");
  const { body } = await api(page, "GET", "/api/emails/Alice/inbox?reset=true");
  const original = body.emails.find((e: Json) => e.subject === "Message 002");
  expect(original?.message_id).toBeTruthy();

  // The reading pane's Reply opens the compose page in a new tab (a window on the desktop).
  await page
    .locator("[data-testid=message-list] [role=option]", { hasText: "Message 002" })
    .first()
    .click();
  await expect(page.getByTestId("reading-pane").locator(".reading-subject")).toHaveText(
    "Message 002",
  );
  const opened = page.context().waitForEvent("page");
  await page
    .getByTestId("reading-pane")
    .getByRole("button", { name: "Reply", exact: true })
    .click();
  const compose = await opened;
  await compose.route("**/close-window*", (route) => route.fulfill({ status: 204, body: "" }));
  await expect(compose.locator("#app[data-ready=true]")).toBeAttached();

  await expect(compose.locator("#compose-subject")).toHaveValue("Re: Message 002");
  await expect(compose.locator(".chip")).toHaveText(/Bob Builder/);
  await compose.locator(".quote summary").click();
  await expect(compose.frameLocator(".quote-frame").locator("body")).toContainText(
    "this is Message 002",
  );
  await compose.locator("#compose-body").fill(`Sounds good. ${app.tag}`);
  await shot(compose, "compose-reply");
  // A tab the main page opened closes itself after the send, as a window does.
  const closed = compose.waitForEvent("close");
  await compose.getByRole("button", { name: "Send" }).click();
  await closed;

  const [sent] = smtpMessages("Re: Message 002").filter((m) =>
    m.raw.includes(`Sounds good. ${app.tag}`),
  );
  expect(sent.raw).toContain(`In-Reply-To: ${original.message_id}`);
  expect(sent.raw).toMatch(
    new RegExp(`References: .*${original.message_id.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`),
  );
  expect(sent.raw).toContain("<blockquote>");
});
