import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { errorMessage, get, request } from "../../lib/api";
import { Icon } from "../../lib/icons";
import { showToast } from "../../lib/toast";
import { Field, TextInput, Toggle } from "../../lib/fields";
import {
  ALIASES,
  APPEARANCE_TOGGLES,
  READING_TOGGLES,
  SYSTEM_INTEGERS,
  type Alias,
  type ToggleField,
} from "./form";
import { errors, form, sectionErrors, settingsFile, update } from "./store";

const ALIAS_LABELS: Record<Alias, [string, string]> = {
  inbox: ["Inbox", "Where new mail arrives."],
  sent: ["Sent", "Where copies of the mail you send are kept."],
  archive: ["Archive", "Where Archive (e) moves messages."],
  drafts: ["Drafts", "Where Save draft puts unfinished messages."],
  trash: ["Trash", "Where deleted messages go."],
  spam: ["Spam", "Where messages marked as spam go."],
};

export function SectionError({
  section,
}: {
  section: "accounts" | "folders" | "reading" | "appearance";
}) {
  const message = sectionErrors.value[section];
  if (!message) return null;
  return (
    <p class="form-error" role="alert">
      <Icon name="warning" /> {message}
    </p>
  );
}

export function FoldersSection() {
  const folders = useSignal<Record<string, string[]> | null>(null);
  const problem = useSignal<string | null>(null);
  const loadFolders = async () => {
    problem.value = null;
    try {
      const reply = await get<{ folder_meta: Record<string, { folders: string[] }> }>(
        "/api/folders",
      );
      folders.value = Object.fromEntries(
        Object.entries(reply.folder_meta).map(([k, v]) => [k, v.folders]),
      );
    } catch (err) {
      problem.value = errorMessage(err);
      folders.value = {};
    }
  };
  useEffect(() => {
    void loadFolders();
    // Once on opening; loadFolders writes only this section's signals, whose identity never
    // changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- see above
  }, []);
  const f = form.value!;
  return (
    <div>
      <SectionError section="folders" />
      {problem.value && (
        <p class="form-error" role="alert">
          <Icon name="warning" /> Could not list the folders: {problem.value}{" "}
          <button type="button" class="link-button" onClick={() => void loadFolders()}>
            Retry
          </button>
        </p>
      )}
      {folders.value === null && (
        <p class="muted" role="status">
          Loading the folders of your accounts…
        </p>
      )}
      {f.accounts.length === 0 && <p class="muted">Add an account first.</p>}
      {f.accounts.map((a, i) => {
        // The folder list leaves out the folders the aliases name; they are choices too.
        const listed = folders.value?.[a.name] ?? null;
        const saved = (a.original?.folders ?? {}) as Record<string, unknown>;
        const aliased = ALIASES.map((x) => saved[x]).filter(
          (v): v is string => typeof v === "string" && v !== "",
        );
        const choices = listed === null ? null : [...new Set([...aliased, ...listed])];
        return (
          <fieldset class="folder-map" key={i}>
            <legend>{a.name}</legend>
            <div class="alias-grid">
              {ALIASES.map((alias) => {
                const id = `folders-${i}-${alias}`;
                const [label, hint] = ALIAS_LABELS[alias];
                const value = a.folders[alias];
                const set = (v: string) => update((next) => (next.accounts[i].folders[alias] = v));
                return (
                  <Field id={id} key={alias} label={label} hint={hint}>
                    {(c) =>
                      choices && choices.length > 0 ? (
                        <select
                          {...c}
                          class="input"
                          value={value}
                          onChange={(e) => set(e.currentTarget.value)}
                        >
                          <option value="">(not set: a folder named "{alias}")</option>
                          {!choices.includes(value) && value && (
                            <option value={value}>{value} (not on the server)</option>
                          )}
                          {choices.map((name) => (
                            <option key={name} value={name}>
                              {name}
                            </option>
                          ))}
                        </select>
                      ) : (
                        <TextInput {...c} value={value} onInput={set} />
                      )
                    }
                  </Field>
                );
              })}
            </div>
            <Toggle
              id={`folders-${i}-save_sent_copies`}
              label="Keep a copy of sent mail"
              hint="Files every message you send in the Sent folder. Leave off for servers that do it themselves (Gmail)."
              checked={a.save_sent_copies}
              onChange={(v) => update((next) => (next.accounts[i].save_sent_copies = v))}
            />
            <Toggle
              id={`folders-${i}-copy_on_move`}
              label="Copy instead of move"
              hint="For servers with labels (Gmail), where a message can be in several folders."
              checked={a.copy_on_move}
              onChange={(v) => update((next) => (next.accounts[i].copy_on_move = v))}
            />
          </fieldset>
        );
      })}
    </div>
  );
}

function SystemToggles({ toggles }: { toggles: ToggleField[] }) {
  const f = form.value!;
  return (
    <>
      {toggles.map((t) => (
        <Toggle
          key={t.key}
          id={`system-${t.key}`}
          label={t.label}
          hint={t.hint}
          checked={f.system[t.key] === true}
          onChange={(v) => update((next) => (next.system[t.key] = v))}
        />
      ))}
    </>
  );
}

export function ReadingSection() {
  const f = form.value!;
  return (
    <div>
      <SectionError section="reading" />
      {SYSTEM_INTEGERS.map((field) => {
        const id = `system-${field.key}`;
        const error = errors.value[`system.${field.key}`];
        return (
          <Field id={id} key={field.key} label={field.label} hint={field.hint} error={error}>
            {(c) => (
              <span class="with-unit">
                <input
                  {...c}
                  class="input input-number"
                  type="number"
                  min={field.min}
                  step={field.scale === 1 ? 1 : "any"}
                  value={String(f.system[field.key] ?? "")}
                  onInput={(e) => {
                    const v = e.currentTarget.value;
                    update((next) => (next.system[field.key] = v));
                  }}
                />
                {field.unit && <span class="muted">{field.unit}</span>}
              </span>
            )}
          </Field>
        );
      })}
      <SystemToggles toggles={READING_TOGGLES} />
    </div>
  );
}

export function AppearanceSection() {
  const f = form.value!;
  const colourError = errors.value["style.header_background"];
  const foldersError = errors.value["style.sidebar_folders"];
  return (
    <div>
      <SectionError section="appearance" />
      <SystemToggles toggles={APPEARANCE_TOGGLES} />
      <Toggle
        id="style-header_background_on"
        label="Own colour for the top bar"
        hint="Tell windows of several Orvelle set-ups apart at a glance."
        checked={f.header_background_on}
        onChange={(v) => update((next) => (next.header_background_on = v))}
      />
      {f.header_background_on && (
        <Field id="style-header_background" label="Top bar colour" error={colourError}>
          {(c) => (
            <>
              <input
                {...c}
                type="color"
                class="input-colour"
                value={
                  /^#[0-9a-f]{6}$/i.test(f.header_background) ? f.header_background : "#2b5797"
                }
                onInput={(e) => {
                  const v = e.currentTarget.value;
                  update((next) => (next.header_background = v));
                }}
              />
              <code class="muted">{f.header_background}</code>
            </>
          )}
        </Field>
      )}
      <Field
        id="style-sidebar_folders"
        label="Folders in the sidebar"
        hint="Other folders to show under the unified section, one per line."
        error={foldersError}
      >
        {(c) => (
          <textarea
            {...c}
            class="input"
            rows={4}
            value={f.sidebar_folders}
            onInput={(e) => {
              const v = e.currentTarget.value;
              update((next) => (next.sidebar_folders = v));
            }}
          />
        )}
      </Field>
    </div>
  );
}

type Update =
  | { state: "unknown" }
  | { state: "checking" }
  | { state: "none" }
  | { state: "available"; version: string; current: string }
  | { state: "applying" }
  | { state: "ready" }
  | { state: "unavailable" }
  | { state: "failed"; message: string };

export function AdvancedSection() {
  const clearing = useSignal(false);
  const upd = useSignal<Update>({ state: "unknown" });
  const clear = async () => {
    clearing.value = true;
    try {
      await request("/api/settings/cache", { method: "DELETE" });
      showToast("Caches emptied. Folders load afresh from the servers.");
    } catch (err) {
      showToast(`The caches were not emptied: ${errorMessage(err)}`, { kind: "error" });
    } finally {
      clearing.value = false;
    }
  };
  // The update routes may be missing from a build (404 or 405): then there is nothing to offer.
  const check = async () => {
    upd.value = { state: "checking" };
    try {
      const reply = await get<{ update: string | null; current_version?: string }>("/api/update");
      upd.value = reply.update
        ? { state: "available", version: reply.update, current: reply.current_version ?? "" }
        : { state: "none" };
    } catch (err) {
      const status = (err as { status?: number }).status;
      upd.value =
        status === 404 || status === 405
          ? { state: "unavailable" }
          : { state: "failed", message: errorMessage(err) };
    }
  };
  const apply = async () => {
    upd.value = { state: "applying" };
    try {
      await request("/api/update", { method: "POST" });
      upd.value = { state: "ready" };
    } catch (err) {
      upd.value = { state: "failed", message: errorMessage(err) };
    }
  };
  const u = upd.value;
  return (
    <div>
      <div class="field">
        <span class="field-label">Settings file</span>
        <code class="settings-file" data-testid="settings-file">
          {settingsFile.value}
        </code>
        <p class="field-hint">
          Where these settings are kept. Passwords are in the system keyring instead.
        </p>
      </div>
      <div class="field">
        <span class="field-label">Caches</span>
        <div>
          <button
            type="button"
            class="button"
            disabled={clearing.value}
            onClick={() => void clear()}
          >
            {clearing.value ? "Emptying…" : "Clear caches"}
          </button>
        </div>
        <p class="field-hint">
          Forget the stored message lists; they load again from the servers. No mail is deleted.
        </p>
      </div>
      <div class="field" data-testid="updates">
        <span class="field-label">Updates</span>
        <div class="update-row">
          {u.state === "available" ? (
            <>
              <span>
                Version {u.version} is available{u.current ? ` (you have ${u.current})` : ""}.
              </span>
              <button type="button" class="button primary" onClick={() => void apply()}>
                Install update
              </button>
            </>
          ) : (
            <button
              type="button"
              class="button"
              disabled={
                u.state === "checking" || u.state === "applying" || u.state === "unavailable"
              }
              onClick={() => void check()}
            >
              {u.state === "checking"
                ? "Checking…"
                : u.state === "applying"
                  ? "Installing…"
                  : "Check for updates"}
            </button>
          )}
          <span role="status" class="muted">
            {u.state === "none" && "Orvelle is up to date."}
            {u.state === "ready" &&
              "The update is installed; it takes effect the next time Orvelle starts."}
            {u.state === "unavailable" && "Updates are not available in this build."}
          </span>
          {u.state === "failed" && (
            <span role="alert" class="field-error">
              {u.message}
            </span>
          )}
        </div>
        <p class="field-hint">
          Checks the update channel of this build and installs a newer version.
        </p>
      </div>
    </div>
  );
}
