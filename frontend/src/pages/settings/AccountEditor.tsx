import { Field, TextInput } from "../../lib/fields";
import type { AccountForm, ConnectionForm } from "./form";

type Security = "ssl" | "starttls" | "none";

const PORTS: Record<"imap" | "smtp", Partial<Record<Security, string>>> = {
  imap: { ssl: "993", none: "143" },
  smtp: { ssl: "465", starttls: "587", none: "25" },
};

function security(c: ConnectionForm): Security {
  return c.ssl ? "ssl" : c.tls ? "starttls" : "none";
}

export function describeConnection(
  kind: "imap" | "smtp",
  c: { host?: unknown; port?: unknown; ssl?: unknown; tls?: unknown },
): string {
  const how = c.ssl ? "SSL" : c.tls ? "STARTTLS" : "no encryption";
  return `${kind.toUpperCase()} ${String(c.host ?? "?")}:${String(c.port ?? "?")} ${how}`;
}

function ConnectionFields({
  kind,
  value,
  path,
  errors,
  onChange,
  storedPassword,
}: {
  kind: "imap" | "smtp";
  value: ConnectionForm;
  path: string;
  errors: Record<string, string>;
  onChange(c: ConnectionForm): void;
  storedPassword: boolean;
}) {
  const id = (key: string) => `${path}.${kind}.${key}`.replace(/\./g, "-");
  const err = (key: string) => errors[`${path}.${kind}.${key}`];
  const set = (patch: Partial<ConnectionForm>) => onChange({ ...value, ...patch });
  const setSecurity = (s: Security) => {
    const patch: Partial<ConnectionForm> = { ssl: s === "ssl", tls: s === "starttls" };
    // Follow the usual port of the new security, unless the user chose an unusual one.
    if (Object.values(PORTS[kind]).includes(value.port) || value.port === "")
      patch.port = PORTS[kind][s] ?? value.port;
    set(patch);
  };
  const title = kind === "imap" ? "Incoming mail (IMAP)" : "Outgoing mail (SMTP)";
  return (
    <fieldset class="connection">
      <legend>{title}</legend>
      <div class="field-row">
        <Field id={id("host")} label="Server" error={err("host")}>
          {(c) => (
            <TextInput
              {...c}
              value={value.host}
              placeholder={kind === "imap" ? "imap.example.com" : "smtp.example.com"}
              onInput={(v) => set({ host: v })}
            />
          )}
        </Field>
        <Field id={id("port")} label="Port" error={err("port")}>
          {(c) => (
            <TextInput
              {...c}
              value={value.port}
              inputMode="numeric"
              onInput={(v) => set({ port: v })}
            />
          )}
        </Field>
        <Field id={id("security")} label="Security">
          {(c) => (
            <select
              {...c}
              class="input"
              value={security(value)}
              onChange={(e) => setSecurity(e.currentTarget.value as Security)}
            >
              <option value="ssl">SSL/TLS</option>
              {kind === "smtp" && <option value="starttls">STARTTLS</option>}
              <option value="none">None (unencrypted)</option>
            </select>
          )}
        </Field>
      </div>
      <div class="field-row">
        <Field id={id("username")} label="User name" error={err("username")}>
          {(c) => <TextInput {...c} value={value.username} onInput={(v) => set({ username: v })} />}
        </Field>
        <Field
          id={id("password")}
          label="Password"
          hint={storedPassword ? "Leave empty to keep the password in the keyring." : undefined}
        >
          {(c) => (
            <TextInput
              {...c}
              type="password"
              autoComplete="new-password"
              value={value.password}
              placeholder={storedPassword ? "••••••••" : ""}
              onInput={(v) => set({ password: v })}
            />
          )}
        </Field>
      </div>
      <label class="check">
        <input
          type="checkbox"
          checked={value.ssl_verify_hostname}
          onChange={(e) => set({ ssl_verify_hostname: e.currentTarget.checked })}
        />
        Check that the server's certificate matches its name
      </label>
    </fieldset>
  );
}

// Name, servers, ports, security and user names of one account.
export function AccountEditor({
  account,
  path,
  errors,
  onChange,
}: {
  account: AccountForm;
  path: string;
  errors: Record<string, string>;
  onChange(a: AccountForm): void;
}) {
  const stored =
    account.original !== null &&
    !("password" in ((account.original.imap_connection as object) ?? {}));
  const nameId = `${path}-name`.replace(/\./g, "-");
  return (
    <div class="account-editor">
      <Field
        id={nameId}
        label="Account name"
        hint="Shown in the sidebar; must differ from your other accounts."
        error={errors[`${path}.name`]}
      >
        {(c) => (
          <TextInput
            {...c}
            value={account.name}
            onInput={(v) => onChange({ ...account, name: v })}
          />
        )}
      </Field>
      <ConnectionFields
        kind="imap"
        value={account.imap}
        path={path}
        errors={errors}
        storedPassword={stored}
        onChange={(imap) => onChange({ ...account, imap })}
      />
      <ConnectionFields
        kind="smtp"
        value={account.smtp}
        path={path}
        errors={errors}
        storedPassword={stored}
        onChange={(smtp) => onChange({ ...account, smtp })}
      />
    </div>
  );
}
