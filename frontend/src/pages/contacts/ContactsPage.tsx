import { useComputed, useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { ApiError, errorMessage, get, post, request } from "../../lib/api";
import { Field, TextInput } from "../../lib/fields";
import { Icon } from "../../lib/icons";
import { pageData } from "../../lib/page";
import { LiveRegion, showToast, Toasts } from "../../lib/toast";
import { PageBar } from "../../lib/PageBar";
import { isPlausibleEmail } from "../send/addresses";
import { type Contact, filterContacts, fromRows, hue, initials, sortContacts } from "./list";

function Avatar({ contact, icons }: { contact: Contact; icons: boolean }) {
  const failed = useSignal(false);
  // The icon route answers a transparent image when it knows none (and whenever outside
  // look-ups are off), so the initials underneath show through.
  return (
    <span
      class="contact-avatar initials"
      aria-hidden="true"
      style={{ background: `hsl(${hue(contact.email)} 45% 42%)` }}
    >
      {initials(contact)}
      {icons && !failed.value && (
        <img
          class="contact-avatar-image"
          src={`/contact-icon/${encodeURIComponent(contact.email)}`}
          alt=""
          loading="lazy"
          onError={() => (failed.value = true)}
        />
      )}
    </span>
  );
}

interface Editing {
  id: number | null; // null: a new contact
  name: string;
  email: string;
}

type Errors = { name?: string; email?: string; form?: string };

// The API's refusals, put next to what they are about.
function placeError(err: unknown): Errors {
  const message = errorMessage(err);
  if (message === "missing data: name") return { name: "Enter a name." };
  if (message === "missing data: email") return { email: "Enter an e-mail address." };
  if (err instanceof ApiError && err.status === 404)
    return { form: "This contact no longer exists; it was deleted elsewhere." };
  return { form: message };
}

export function ContactsPage() {
  const contacts = useSignal<Contact[]>(fromRows(pageData().contacts));
  const query = useSignal("");
  const editing = useSignal<Editing | null>(null);
  const errors = useSignal<Errors>({});
  const busy = useSignal(false);
  const icons = useSignal(false);
  const nameInput = useRef<HTMLInputElement>(null);
  const shown = useComputed(() => sortContacts(filterContacts(contacts.value, query.value)));

  useEffect(() => {
    // Icons only when the user allows them: each one asks an outside service.
    get<{ settings: { system?: { load_contact_icons?: boolean } } }>("/api/settings")
      .then((r) => (icons.value = r.settings.system?.load_contact_icons !== false))
      .catch(() => (icons.value = false));
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && editing.value) {
        e.preventDefault();
        editing.value = null;
      } else if (e.key === "/" && !(e.target instanceof HTMLInputElement)) {
        e.preventDefault();
        document.getElementById("contact-filter")?.focus();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [editing, icons]);

  const open = (e: Editing) => {
    editing.value = e;
    errors.value = {};
    requestAnimationFrame(() => nameInput.current?.focus());
  };

  const submit = async (ev: Event) => {
    ev.preventDefault();
    const e = editing.value;
    if (!e || busy.value) return;
    const name = e.name.trim();
    const email = e.email.trim();
    const found: Errors = {};
    if (!name) found.name = "Enter a name.";
    if (!email) found.email = "Enter an e-mail address.";
    else if (!isPlausibleEmail(email)) found.email = "This does not look like an e-mail address.";
    errors.value = found;
    if (Object.keys(found).length) return;
    busy.value = true;
    try {
      if (e.id === null) {
        const reply = await post<{ added: boolean; id: number }>("/api/contacts", { name, email });
        contacts.value = [...contacts.value, { id: reply.id, name, email }];
        showToast(`Added ${name}.`);
      } else {
        await post(`/api/contacts/${e.id}`, { name, email }, "PUT");
        contacts.value = contacts.value.map((c) => (c.id === e.id ? { id: c.id, name, email } : c));
        showToast(`Saved ${name}.`);
      }
      editing.value = null;
    } catch (err) {
      errors.value = placeError(err);
    } finally {
      busy.value = false;
    }
  };

  const remove = async (c: Contact) => {
    try {
      await request(`/api/contacts/${c.id}`, { method: "DELETE" });
    } catch (err) {
      const placed = placeError(err);
      showToast(placed.form ?? errorMessage(err), { kind: "error" });
      if (err instanceof ApiError && err.status === 404)
        contacts.value = contacts.value.filter((x) => x.id !== c.id);
      return;
    }
    contacts.value = contacts.value.filter((x) => x.id !== c.id);
    if (editing.value?.id === c.id) editing.value = null;
    // Undo adds the same name and address again (under a new id).
    const undo = async () => {
      try {
        const reply = await post<{ id: number }>("/api/contacts", {
          name: c.name ?? "",
          email: c.email,
        });
        contacts.value = [...contacts.value, { ...c, id: reply.id }];
      } catch (err) {
        showToast(`Could not restore ${c.name ?? c.email}: ${errorMessage(err)}`, {
          kind: "error",
        });
      }
    };
    showToast(`Deleted ${c.name ?? c.email}.`, {
      action: { label: "Undo", run: () => void undo() },
      timeout: 6000,
    });
  };

  const e = editing.value;
  return (
    <div class="contacts-page">
      <PageBar title="Contacts" />
      <div class="contacts-body">
        <section class="contacts-list-pane" aria-label="Contacts">
          <div class="contacts-tools">
            <label class="visually-hidden" for="contact-filter">
              Filter contacts
            </label>
            <input
              id="contact-filter"
              class="input filter"
              type="search"
              placeholder="Filter contacts (/)"
              value={query.value}
              onInput={(ev) => (query.value = ev.currentTarget.value)}
            />
            <button
              type="button"
              class="button primary"
              onClick={() => open({ id: null, name: "", email: "" })}
            >
              + Add contact
            </button>
          </div>
          <p class="muted count" aria-live="polite">
            {query.value
              ? `${shown.value.length} of ${contacts.value.length} contacts`
              : `${contacts.value.length} ${contacts.value.length === 1 ? "contact" : "contacts"}`}
          </p>
          {shown.value.length === 0 ? (
            <div class="empty">
              {contacts.value.length === 0 ? (
                <p>
                  No contacts yet. People who write to you are added as their mail arrives, or add
                  one yourself.
                </p>
              ) : (
                <p>
                  No contact matches “{query.value}”.{" "}
                  <button type="button" class="link-button" onClick={() => (query.value = "")}>
                    Clear filter
                  </button>
                </p>
              )}
            </div>
          ) : (
            <ul class="contact-list" role="list">
              {shown.value.map((c) => (
                <li
                  key={c.id}
                  class={`contact-row${e?.id === c.id ? " selected" : ""}`}
                  data-email={c.email}
                >
                  <Avatar contact={c} icons={icons.value} />
                  <button
                    type="button"
                    class="contact-open"
                    onClick={() => open({ id: c.id, name: c.name ?? "", email: c.email })}
                  >
                    <span class="contact-name">{c.name ?? <em class="muted">No name</em>}</span>
                    <span class="contact-email muted">{c.email}</span>
                  </button>
                  <button
                    type="button"
                    class="icon-button"
                    title="Edit"
                    aria-label={`Edit ${c.name ?? c.email}`}
                    onClick={() => open({ id: c.id, name: c.name ?? "", email: c.email })}
                  >
                    <Icon name="edit" />
                  </button>
                  <button
                    type="button"
                    class="icon-button"
                    title="Delete"
                    aria-label={`Delete ${c.name ?? c.email}`}
                    onClick={() => void remove(c)}
                  >
                    <Icon name="trash" />
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
        {e && (
          <aside class="contact-panel" aria-label={e.id === null ? "New contact" : "Edit contact"}>
            <form onSubmit={submit} noValidate>
              <h2>{e.id === null ? "New contact" : "Edit contact"}</h2>
              {errors.value.form && (
                <p class="form-error" role="alert" data-testid="contact-error">
                  <Icon name="warning" /> {errors.value.form}
                </p>
              )}
              <Field id="contact-name" label="Name" error={errors.value.name}>
                {(c) => (
                  <TextInput
                    {...c}
                    ref={nameInput}
                    value={e.name}
                    onInput={(name) => (editing.value = { ...e, name })}
                  />
                )}
              </Field>
              <Field id="contact-email" label="E-mail address" error={errors.value.email}>
                {(c) => (
                  <TextInput
                    {...c}
                    type="email"
                    value={e.email}
                    onInput={(email) => (editing.value = { ...e, email })}
                  />
                )}
              </Field>
              <div class="form-actions">
                <button type="submit" class="button primary" disabled={busy.value}>
                  {busy.value ? "Saving…" : e.id === null ? "Add" : "Save"}
                </button>
                <button type="button" class="button" onClick={() => (editing.value = null)}>
                  Cancel
                </button>
              </div>
            </form>
          </aside>
        )}
      </div>
      <Toasts />
      <LiveRegion />
    </div>
  );
}
