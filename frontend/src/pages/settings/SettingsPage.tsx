import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Icon } from "../../lib/icons";
import { LiveRegion, showToast, Toasts } from "../../lib/toast";
import { PageBar } from "../../lib/PageBar";
import { AccountsSection } from "./AccountsSection";
import { AdvancedSection, AppearanceSection, FoldersSection, ReadingSection } from "./sections";
import {
  base,
  discardUnsaved,
  form,
  isDirty,
  load,
  loadError,
  restored,
  save,
  saving,
  type Section,
} from "./store";

const SECTIONS: { id: Section; title: string; intro: string }[] = [
  { id: "accounts", title: "Accounts", intro: "Your mail accounts and their servers." },
  {
    id: "folders",
    title: "Folders",
    intro: "Which server folder each of Inbox, Sent, Archive, Drafts, Trash and Spam is.",
  },
  {
    id: "reading",
    title: "Reading",
    intro: "How much mail is loaded, and how often Orvelle checks for more.",
  },
  { id: "appearance", title: "Appearance", intro: "What the main window shows." },
  { id: "advanced", title: "Advanced", intro: "Caches, updates and where the settings live." },
];

function initialSection(): Section {
  const hash = window.location.hash.slice(1) as Section;
  return SECTIONS.some((s) => s.id === hash) ? hash : "accounts";
}

export function SettingsPage() {
  const current = useSignal<Section>(initialSection());
  useEffect(() => {
    void load();
  }, []);
  const choose = (s: Section) => {
    current.value = s;
    history.replaceState(null, "", `#${s}`);
  };
  const f = form.value;
  const b = base.value;
  const section = SECTIONS.find((s) => s.id === current.value)!;
  const dirty = f && b && section.id !== "advanced" ? isDirty(f, b, section.id) : false;
  const onSave = async () => {
    if (await save(section.id)) showToast(`${section.title} saved.`);
  };
  return (
    <div class="settings-page">
      <PageBar title="Settings" />
      <div class="settings-body">
        <nav class="section-list" aria-label="Settings sections">
          <ul role="tablist" aria-orientation="vertical">
            {SECTIONS.map((s) => (
              <li key={s.id}>
                <button
                  type="button"
                  role="tab"
                  id={`tab-${s.id}`}
                  aria-selected={current.value === s.id}
                  aria-controls="settings-panel"
                  class={current.value === s.id ? "selected" : undefined}
                  onClick={() => choose(s.id)}
                  onKeyDown={(e) => {
                    const i = SECTIONS.findIndex((x) => x.id === s.id);
                    const next = e.key === "ArrowDown" ? i + 1 : e.key === "ArrowUp" ? i - 1 : -1;
                    if (next >= 0 && next < SECTIONS.length) {
                      e.preventDefault();
                      choose(SECTIONS[next].id);
                      document.getElementById(`tab-${SECTIONS[next].id}`)?.focus();
                    }
                  }}
                >
                  {s.title}
                </button>
              </li>
            ))}
          </ul>
          <a class="nav-link" href="/contacts">
            Contacts
          </a>
          <a class="nav-link" href="/meta">
            About Orvelle
          </a>
        </nav>
        <div
          class="settings-panel"
          id="settings-panel"
          role="tabpanel"
          aria-labelledby={`tab-${section.id}`}
        >
          {loadError.value && (
            <div class="form-error" role="alert">
              <Icon name="warning" /> Could not read the settings: {loadError.value}
              <button type="button" class="link-button" onClick={() => void load()}>
                Retry
              </button>
            </div>
          )}
          {!f && !loadError.value && (
            <div class="skeleton-block" role="status" aria-label="Loading settings">
              <div class="skeleton" />
              <div class="skeleton" />
              <div class="skeleton short" />
            </div>
          )}
          {f && (
            <form
              class="settings-form"
              aria-label={section.title}
              // Our own checks name the problem beside the field; the browser's bubbles would not.
              noValidate
              onSubmit={(e) => {
                e.preventDefault();
                void onSave();
              }}
            >
              <h2>{section.title}</h2>
              <p class="section-intro muted">{section.intro}</p>
              {restored.value && (
                <div class="notice" role="status">
                  Your unsaved changes from before the reload are back (passwords are never kept).
                  <button type="button" class="link-button" onClick={discardUnsaved}>
                    Discard them
                  </button>
                </div>
              )}
              {section.id === "accounts" && <AccountsSection />}
              {section.id === "folders" && <FoldersSection />}
              {section.id === "reading" && <ReadingSection />}
              {section.id === "appearance" && <AppearanceSection />}
              {section.id === "advanced" && <AdvancedSection />}
              {section.id !== "advanced" && (
                <footer class="section-actions">
                  <button type="submit" class="button primary" disabled={saving.value !== null}>
                    {saving.value === section.id
                      ? "Saving…"
                      : `Save ${section.title.toLowerCase()}`}
                  </button>
                  <span class="muted" role="status">
                    {dirty ? "Unsaved changes" : ""}
                  </span>
                </footer>
              )}
            </form>
          )}
        </div>
      </div>
      <Toasts />
      <LiveRegion />
    </div>
  );
}
