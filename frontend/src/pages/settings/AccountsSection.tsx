import { useSignal } from "@preact/signals";
import { errorMessage } from "../../lib/api";
import { postForAnswer } from "../../lib/answers";
import { Icon } from "../../lib/icons";
import { showToast } from "../../lib/toast";
import { AccountEditor, describeConnection } from "./AccountEditor";
import { Field, TextInput } from "../../lib/fields";
import { accountToForm, accountToRecord, type AccountForm, type JsonObject } from "./form";
import { errors, form, save, saving, sectionErrors, update } from "./store";

interface TestAnswer {
  connected: boolean;
  error_type?: string | null;
  error_name?: string | null;
  error_message?: string;
  settings?: JsonObject;
}

type TestState =
  { state: "idle" } | { state: "running" } | { state: "ok" } | { state: "failed"; message: string };

function failure(answer: TestAnswer): string {
  const kind = answer.error_type ?? answer.error_name;
  const label =
    kind === "imap" ? "Incoming mail (IMAP)" : kind === "smtp" ? "Outgoing mail (SMTP)" : null;
  const message = answer.error_message ?? "The test failed.";
  return label ? `${label}: ${message}` : message;
}

async function testAccount(account: AccountForm): Promise<TestState> {
  const record = accountToRecord(account, 0, {});
  try {
    const { body } = await postForAnswer<TestAnswer>("/api/settings/account/test", {
      imap_connection: record.imap_connection,
      smtp_connection: record.smtp_connection,
    });
    return body.connected ? { state: "ok" } : { state: "failed", message: failure(body) };
  } catch (err) {
    return { state: "failed", message: errorMessage(err) };
  }
}

function TestResult({ result }: { result: TestState }) {
  if (result.state === "running")
    return (
      <span class="test-result" role="status">
        Connecting…
      </span>
    );
  if (result.state === "ok")
    return (
      <span class="test-result ok" role="status">
        Connected: both servers accepted the login.
      </span>
    );
  if (result.state === "failed")
    return (
      <span class="test-result failed" role="alert" data-testid="test-error">
        <Icon name="warning" /> {result.message}
      </span>
    );
  return null;
}

function AccountCard({ account, index }: { account: AccountForm; index: number }) {
  const open = useSignal(account.original === null);
  const test = useSignal<TestState>({ state: "idle" });
  const confirmRemove = useSignal(false);
  const path = `accounts.${index}`;
  const invalid = Object.keys(errors.value).some((k) => k.startsWith(`${path}.`));
  const address = account.imap.username || account.smtp.username;
  return (
    <li class="account-card" data-account={account.name}>
      <div class="account-head">
        <div class="account-title">
          <strong>{account.name || "New account"}</strong>
          <span class="muted">{address}</span>
          {account.original === null && <span class="badge">Not saved yet</span>}
        </div>
        <div class="account-actions">
          <button
            type="button"
            class="button"
            aria-expanded={open.value || invalid}
            onClick={() => (open.value = !open.value)}
          >
            <Icon name="edit" /> {open.value ? "Hide" : "Edit"}
          </button>
          <button
            type="button"
            class="button"
            disabled={test.value.state === "running"}
            onClick={async () => {
              test.value = { state: "running" };
              test.value = await testAccount(account);
            }}
          >
            Test
          </button>
          {confirmRemove.value ? (
            <span class="confirm-inline" role="group" aria-label="Confirm removal">
              <button
                type="button"
                class="button danger"
                onClick={() => update((f) => f.accounts.splice(index, 1))}
              >
                Remove {account.name}
              </button>
              <button type="button" class="button" onClick={() => (confirmRemove.value = false)}>
                Keep
              </button>
            </span>
          ) : (
            <button
              type="button"
              class="button danger"
              aria-label={`Remove ${account.name || "this account"}`}
              title="Its mail stays on the server"
              onClick={() => (confirmRemove.value = true)}
            >
              Remove
            </button>
          )}
        </div>
      </div>
      <p class="account-summary muted">
        {describeConnection("imap", {
          host: account.imap.host,
          port: account.imap.port,
          ssl: account.imap.ssl,
        })}
        ,{" "}
        {describeConnection("smtp", {
          host: account.smtp.host,
          port: account.smtp.port,
          ssl: account.smtp.ssl,
          tls: account.smtp.tls,
        })}
      </p>
      <TestResult result={test.value} />
      {(open.value || invalid) && (
        <AccountEditor
          account={account}
          path={path}
          errors={errors.value}
          onChange={(a) => update((f) => (f.accounts[index] = a))}
        />
      )}
    </li>
  );
}

// Address and password first; then what autoconfiguration found, to test, correct and save.
function AddAccount({ onDone }: { onDone(): void }) {
  const email = useSignal("");
  const password = useSignal("");
  const phase = useSignal<"ask" | "looking" | "found">("ask");
  const found = useSignal<AccountForm | null>(null);
  const connected = useSignal(false);
  const problem = useSignal<string | null>(null);
  const manual = useSignal(false);
  const test = useSignal<TestState>({ state: "idle" });
  const localErrors = useSignal<Record<string, string>>({});

  const lookUp = async (e: Event) => {
    e.preventDefault();
    problem.value = null;
    if (!email.value.includes("@")) {
      localErrors.value = { email: "Enter your whole e-mail address, such as ana@example.com." };
      return;
    }
    if (!password.value) {
      localErrors.value = { password: "Enter the password of this address." };
      return;
    }
    localErrors.value = {};
    phase.value = "looking";
    try {
      const { body } = await postForAnswer<TestAnswer>("/api/settings/account/new", {
        username: email.value.trim(),
        password: password.value,
      });
      if (body.connected === undefined) throw new Error(body.error_message ?? "The lookup failed.");
      const account = accountToForm({ ...(body.settings ?? {}) });
      account.name = email.value.trim();
      account.original = null;
      // Keep what discovery found for the folders, which the form does not edit here.
      const folders = (body.settings?.folders ?? {}) as JsonObject;
      account.original = { folders } as JsonObject;
      for (const alias of Object.keys(account.folders) as (keyof AccountForm["folders"])[]) {
        if (typeof folders[alias] === "string") account.folders[alias] = folders[alias] as string;
      }
      account.copy_on_move = folders.copy_on_move === true;
      // Sent mail is kept unless the server files it itself (the label servers, which are
      // also the ones that want copy instead of move).
      account.save_sent_copies = !account.copy_on_move;
      // Autoconfiguration may not know a host: start from the address.
      if (!account.imap.username) account.imap.username = email.value.trim();
      if (!account.smtp.username) account.smtp.username = email.value.trim();
      if (!account.imap.password) account.imap.password = password.value;
      if (!account.smtp.password) account.smtp.password = password.value;
      found.value = account;
      connected.value = body.connected;
      if (!body.connected) {
        problem.value =
          (body.error_name ?? null) === null
            ? `No settings were found for ${email.value.split("@").pop()}. Enter the servers below.`
            : failure(body);
        manual.value = true;
      }
      phase.value = "found";
    } catch (err) {
      problem.value = errorMessage(err);
      phase.value = "ask";
    }
  };

  const saveNew = async () => {
    const account = found.value;
    if (!account) return;
    // A new record: the form builds it in the model's order; only discovered folders carry over.
    const folders = (account.original?.folders ?? {}) as JsonObject;
    const fresh: AccountForm = {
      ...account,
      original: Object.keys(folders).length ? { folders } : null,
    };
    update((f) => f.accounts.push(fresh));
    const index = form.value!.accounts.length - 1;
    if (await save("accounts")) {
      showToast(`Added ${fresh.name}.`);
      onDone();
    } else {
      // The card of the unsaved account now shows what was refused; this panel hands over.
      void index;
      onDone();
    }
  };

  const a = found.value;
  return (
    <section class="add-account" aria-label="Add an account">
      <h3>Add an account</h3>
      {phase.value !== "found" && (
        <form class="add-account-ask" onSubmit={lookUp}>
          <Field id="new-email" label="E-mail address" error={localErrors.value.email}>
            {(c) => (
              <TextInput
                {...c}
                type="email"
                autoComplete="email"
                value={email.value}
                onInput={(v) => (email.value = v)}
              />
            )}
          </Field>
          <Field
            id="new-password"
            label="Password"
            hint="Kept in your system's keyring, never in the settings file."
            error={localErrors.value.password}
          >
            {(c) => (
              <TextInput
                {...c}
                type="password"
                autoComplete="current-password"
                value={password.value}
                onInput={(v) => (password.value = v)}
              />
            )}
          </Field>
          {problem.value && (
            <p class="form-error" role="alert">
              <Icon name="warning" /> {problem.value}
            </p>
          )}
          <div class="form-actions">
            <button type="submit" class="button primary" disabled={phase.value === "looking"}>
              {phase.value === "looking" ? "Looking up the servers…" : "Set up"}
            </button>
            <button type="button" class="button" onClick={onDone}>
              Cancel
            </button>
            {phase.value === "looking" && (
              <span class="muted" role="status">
                Finding the servers of {email.value.split("@").pop()} and logging in…
              </span>
            )}
          </div>
        </form>
      )}
      {phase.value === "found" && a && (
        <div class="add-account-found">
          <p class="found-summary" data-testid="found-summary">
            {describeConnection("imap", {
              host: a.imap.host || "?",
              port: a.imap.port || "?",
              ssl: a.imap.ssl,
            })}
            ,{" "}
            {describeConnection("smtp", {
              host: a.smtp.host || "?",
              port: a.smtp.port || "?",
              ssl: a.smtp.ssl,
              tls: a.smtp.tls,
            })}
          </p>
          {connected.value && test.value.state === "idle" && (
            <p class="test-result ok" role="status">
              Connected: both servers accepted the login.
            </p>
          )}
          {problem.value && (
            <p class="form-error" role="alert" data-testid="setup-error">
              <Icon name="warning" /> {problem.value}
            </p>
          )}
          <TestResult result={test.value} />
          <details
            open={manual.value}
            onToggle={(e) => (manual.value = (e.currentTarget as HTMLDetailsElement).open)}
          >
            <summary>Edit manually</summary>
            <AccountEditor
              account={a}
              path="new"
              errors={{}}
              onChange={(next) => (found.value = next)}
            />
          </details>
          <div class="form-actions">
            <button
              type="button"
              class="button"
              disabled={test.value.state === "running"}
              onClick={async () => {
                problem.value = null;
                test.value = { state: "running" };
                test.value = await testAccount(a);
              }}
            >
              Test
            </button>
            <button
              type="button"
              class="button primary"
              disabled={saving.value !== null}
              onClick={() => void saveNew()}
            >
              {saving.value === "accounts" ? "Saving…" : "Add this account"}
            </button>
            <button type="button" class="button" onClick={onDone}>
              Cancel
            </button>
          </div>
        </div>
      )}
    </section>
  );
}

export function AccountsSection() {
  const adding = useSignal(false);
  const f = form.value!;
  return (
    <div>
      {sectionErrors.value.accounts && (
        <p class="form-error" role="alert">
          <Icon name="warning" /> {sectionErrors.value.accounts}
        </p>
      )}
      {f.accounts.length === 0 && !adding.value && (
        <p class="muted">No account yet. Add one with its address and password.</p>
      )}
      <ul class="account-list">
        {f.accounts.map((a, i) => (
          <AccountCard key={`${i}-${a.original ? "saved" : "new"}`} account={a} index={i} />
        ))}
      </ul>
      {adding.value ? (
        <AddAccount onDone={() => (adding.value = false)} />
      ) : (
        <button type="button" class="button" onClick={() => (adding.value = true)}>
          + Add account
        </button>
      )}
    </div>
  );
}
