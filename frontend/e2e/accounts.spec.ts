// projects: dovecot
import { createServer, type Server } from "node:https";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { AddressInfo } from "node:net";
import { test, expect, startOrvelle, mailStack, shot, BASE_URL, type Stack } from "./harness";

// A loopback stand-in for the ISPDB service, with the mail stack's certificate: it knows
// the test stack's domain and points it at Dovecot and the SMTP server on 127.0.0.1.
async function ispdb(stack: Stack): Promise<{ url: string; requests: string[]; close(): void }> {
  const requests: string[] = [];
  const xml = `<?xml version="1.0"?>
<clientConfig version="1.1"><emailProvider id="example.test">
  <incomingServer type="imap"><hostname>127.0.0.1</hostname><port>${stack.MAILTEST_IMAPS_PORT}</port><socketType>SSL</socketType></incomingServer>
  <outgoingServer type="smtp"><hostname>127.0.0.1</hostname><port>${stack.MAILTEST_SMTPS_PORT}</port><socketType>SSL</socketType></outgoingServer>
</emailProvider></clientConfig>`;
  const server: Server = createServer(
    {
      cert: readFileSync(join(stack.MAILTEST_DIR, "tls/cert.pem")),
      key: readFileSync(join(stack.MAILTEST_DIR, "tls/key.pem")),
    },
    (req, res) => {
      requests.push(req.url ?? "");
      if (req.url === "/v1.1/example.test") {
        res.writeHead(200, { "Content-Type": "text/xml" });
        res.end(xml);
      } else {
        res.writeHead(404);
        res.end();
      }
    },
  );
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return { url: `https://127.0.0.1:${port}`, requests, close: () => server.close() };
}

// Puts one message straight into alice's INBOX, the folder a new account starts in, or
// takes it out again.
function inbox(stack: Stack, action: "deliver" | "remove", subject: string) {
  const script = `
import imaplib, ssl, sys, os
from email.message import EmailMessage
from email.utils import formatdate, make_msgid
ctx = ssl.create_default_context(cafile=os.environ["MAILTEST_CA"])
c = imaplib.IMAP4_SSL("127.0.0.1", int(os.environ["MAILTEST_IMAPS_PORT"]), ssl_context=ctx)
c.login("alice@example.test", "alice-secret")
if sys.argv[1] == "deliver":
    m = EmailMessage()
    m["Subject"] = sys.argv[2]; m["From"] = "Dora Delivery <dora@example.test>"; m["To"] = "alice@example.test"
    m["Date"] = formatdate(); m["Message-ID"] = make_msgid(domain="example.test")
    m.set_content("Welcome aboard.")
    c.append("INBOX", None, None, m.as_bytes())
else:
    c.select("INBOX")
    typ, data = c.uid("SEARCH", None, "SUBJECT", '"%s"' % sys.argv[2])
    for uid in data[0].split():
        c.uid("STORE", uid, "+FLAGS", "(\\Deleted)")
    c.expunge()
c.logout()
`;
  execFileSync("python3", ["-c", script, action, subject], {
    env: {
      ...process.env,
      MAILTEST_CA: stack.MAILTEST_CA,
      MAILTEST_IMAPS_PORT: stack.MAILTEST_IMAPS_PORT,
    },
  });
}

test("add an account found by autoconfiguration, then read its inbox", async ({ page }) => {
  const stack = mailStack();
  if (!stack) throw new Error("the mail stack is not running");
  const service = await ispdb(stack);
  const subject = `Welcome ${process.pid}-${Date.now() % 100000}`;
  inbox(stack, "deliver", subject);
  const orvelle = await startOrvelle(
    // Contact icons would be fetched from outside services; tests stay on loopback.
    { accounts: [], system: { load_contact_icons: false } },
    { ORVELLE_DEBUG: "on", ORVELLE_ISPDB_URL: service.url, SSL_CERT_FILE: stack.MAILTEST_CA },
  );
  try {
    await page.goto(`${BASE_URL}/settings`);
    await expect(page.getByText("No account yet")).toBeVisible();
    await page.getByRole("button", { name: "+ Add account" }).click();
    await page.getByLabel("E-mail address").fill("alice@example.test");
    await page.getByLabel("Password", { exact: true }).fill("alice-secret");
    await page.getByRole("button", { name: "Set up" }).click();

    await expect(page.getByTestId("found-summary")).toHaveText(
      `IMAP 127.0.0.1:${stack.MAILTEST_IMAPS_PORT} SSL, SMTP 127.0.0.1:${stack.MAILTEST_SMTPS_PORT} SSL`,
    );
    await expect(page.getByText("Connected: both servers accepted the login.")).toBeVisible();
    expect(service.requests).toContain("/v1.1/example.test");
    await shot(page, "settings-add-account");
    await page.getByRole("button", { name: "Add this account" }).click();
    await expect(page.locator(".toast")).toContainText("Added alice@example.test");

    const file = JSON.parse(readFileSync(join(orvelle.appDir, "settings.json"), "utf8"));
    expect(file.accounts).toHaveLength(1);
    expect(file.accounts[0]).toMatchObject({
      name: "alice@example.test",
      imap_connection: {
        username: "alice@example.test",
        host: "127.0.0.1",
        port: Number(stack.MAILTEST_IMAPS_PORT),
        ssl: true,
      },
      smtp_connection: {
        username: "alice@example.test",
        host: "127.0.0.1",
        port: Number(stack.MAILTEST_SMTPS_PORT),
        ssl: true,
      },
      folders: { save_sent_copies: true, inbox: "INBOX", sent: "Sent", drafts: "Drafts" },
    });
    expect(JSON.stringify(file)).not.toContain("alice-secret");

    // The folder mapping offers the account's own folders.
    await page.getByRole("tab", { name: "Folders" }).click();
    await expect(page.locator("#folders-0-trash")).toHaveValue("Trash");
    await expect(page.locator("#folders-0-sent option", { hasText: "Junk" })).toHaveCount(1);
    await expect(page.locator("#folders-0-sent")).toHaveValue("Sent");
    await shot(page, "settings-folders");

    await page.goto(`${BASE_URL}/`);
    await expect(
      page.locator("[data-testid=message-list] [role=option]", { hasText: subject }),
    ).toBeVisible({ timeout: 20_000 });
    await shot(page, "main-after-account-added");
  } finally {
    service.close();
    await orvelle.stop();
    inbox(stack, "remove", subject);
  }
});

test("testing an account shows the server's refusal in place", async ({ app, page }) => {
  await app.open(page, "/settings");
  await page.getByRole("button", { name: "Edit" }).click();
  await page.locator("#accounts-0-imap-password").fill("not-the-password");
  await page.getByRole("button", { name: "Test" }).click();
  await expect(page.getByTestId("test-error")).toContainText("Incoming mail (IMAP):");
  await expect(page.getByTestId("test-error")).toContainText(/auth|login|credentials/i);
  await shot(page, "settings-account-test-failed");

  // A wrong port is refused before any connection is tried.
  await page.locator("#accounts-0-imap-password").fill("");
  await page.locator("#accounts-0-imap-port").fill("");
  await page.getByRole("button", { name: "Test" }).click();
  await expect(page.getByTestId("test-error")).toHaveText(/Missing imap setting: port/);
});
