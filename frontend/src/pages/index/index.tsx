import { render } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { Icon } from "../../lib/icons";
import { LiveRegion, Toasts } from "../../lib/toast";
import { WindowControls } from "../../lib/WindowControls";
import { openLink } from "../../lib/window";
import { openNewCompose } from "../../lib/handoff";
import { linkFromFragment } from "./logic/links";
import { MessageList } from "./MessageList";
import { ReadingPane } from "./ReadingPane";
import { Sidebar } from "./Sidebar";
import { Dialogs, helpOpen } from "./dialogs";
import { handleKey } from "./keyboard";
import { folderLabel } from "./settings";
import * as store from "./store";
import "./index.css";

export { syncFolderEmails } from "./store";

const SIZES_KEY = "orvelle.main.panes";

function loadSizes(): { sidebar: number; list: number } {
  try {
    const saved = JSON.parse(localStorage.getItem(SIZES_KEY) ?? "null");
    if (saved && typeof saved.sidebar === "number" && typeof saved.list === "number") return saved;
  } catch {
    /* defaults below */
  }
  return { sidebar: 220, list: 380 };
}

function Resizer({
  onDrag,
  label,
  name,
}: {
  onDrag: (dx: number) => void;
  label: string;
  name: string;
}) {
  const start = (e: PointerEvent) => {
    e.preventDefault();
    let x = e.clientX;
    const move = (ev: PointerEvent) => {
      onDrag(ev.clientX - x);
      x = ev.clientX;
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  const key = (e: KeyboardEvent) => {
    if (e.key === "ArrowLeft") onDrag(-16);
    else if (e.key === "ArrowRight") onDrag(16);
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  return (
    <div
      class={`resizer resizer-${name}`}
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      tabIndex={0}
      onPointerDown={start}
      onKeyDown={key}
    />
  );
}

function SearchBox() {
  const sel = store.selection.value;
  const query = store.query.value;
  const [text, setText] = useState(query);
  useEffect(() => setText(query), [query, sel.folder, sel.account]);
  const label = `Search ${folderLabel(sel.folder)}`;
  return (
    <form
      class="search"
      role="search"
      onSubmit={(e) => {
        e.preventDefault();
        store.search(text);
      }}
    >
      <Icon name="search" />
      <input
        id="search-input"
        type="search"
        placeholder={label}
        aria-label={label}
        value={text}
        onInput={(e) => {
          const value = (e.target as HTMLInputElement).value;
          setText(value);
          if (value === "" && store.query.value) store.search("");
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            setText("");
            store.search("");
            (e.target as HTMLInputElement).blur();
            e.stopPropagation();
          }
        }}
      />
    </form>
  );
}

function TopBar() {
  const bg = store.settings.value?.style.header_background;
  return (
    <header class="topbar" style={bg ? { background: bg } : undefined}>
      <div class="brand">Orvelle</div>
      <SearchBox />
      <div class="topbar-right">
        <button
          class={`icon-button sync-indicator${store.syncing.value ? " spinning" : ""}`}
          title={store.syncing.value ? "Syncing…" : "Sync now"}
          aria-label={store.syncing.value ? "Syncing" : "Sync now"}
          aria-busy={store.syncing.value}
          data-testid="sync"
          onClick={() => void store.syncNow()}
        >
          <Icon name="sync" />
        </button>
        <button
          class="icon-button"
          title="Keyboard shortcuts (?)"
          aria-label="Keyboard shortcuts"
          onClick={() => (helpOpen.value = true)}
        >
          <Icon name="help" />
        </button>
        <button
          class="button primary compose-button"
          title="Compose (c)"
          onClick={() => void openNewCompose()}
        >
          <Icon name="compose" /> Compose
        </button>
        <WindowControls />
      </div>
    </header>
  );
}

function App() {
  const [sizes, setSizes] = useState(loadSizes);
  const [narrow, setNarrow] = useState(() => !window.matchMedia("(min-width: 900px)").matches);
  const rootRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    localStorage.setItem(SIZES_KEY, JSON.stringify(sizes));
  }, [sizes]);

  useEffect(() => {
    const mq = window.matchMedia("(min-width: 900px)");
    const change = () => setNarrow(!mq.matches);
    mq.addEventListener("change", change);
    return () => mq.removeEventListener("change", change);
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => handleKey(e, { narrow });
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [narrow]);

  if (store.settingsError.value) {
    return (
      <div class="fatal" role="alert">
        <p>Orvelle could not read its settings: {store.settingsError.value}</p>
        <button class="button" onClick={() => location.reload()}>
          Retry
        </button>
      </div>
    );
  }
  if (store.settings.value && store.settings.value.accounts.length === 0) {
    return (
      <div class="fatal">
        <h1>Welcome to Orvelle</h1>
        <p>Add your first mail account to start reading.</p>
        <a class="button primary" href="/settings">
          Add an account
        </a>
      </div>
    );
  }

  const reading = store.openKey.value !== null;
  const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, v));
  return (
    <div
      ref={rootRef}
      class={`main${narrow ? " narrow" : ""}${narrow && reading ? " reading" : ""}`}
      style={{ "--sidebar-w": `${sizes.sidebar}px`, "--list-w": `${sizes.list}px` }}
    >
      <TopBar />
      <Sidebar />
      <Resizer
        name="sidebar"
        label="Resize the folder list"
        onDrag={(dx) => setSizes((s) => ({ ...s, sidebar: clamp(s.sidebar + dx, 160, 420) }))}
      />
      <MessageList />
      <Resizer
        name="list"
        label="Resize the message list"
        onDrag={(dx) => setSizes((s) => ({ ...s, list: clamp(s.list + dx, 280, 800) }))}
      />
      <ReadingPane />
    </div>
  );
}

// Links in a message arrive as a fragment of this page (the message frame may only
// navigate the top page, and only on a click); open them outside Orvelle and drop the
// fragment again.
function watchLinks(): void {
  const take = () => {
    const url = linkFromFragment(location.hash);
    if (location.hash) history.replaceState(null, "", `${location.pathname}${location.search}`);
    if (url) openLink(url);
  };
  window.addEventListener("hashchange", take);
  take();
}

export async function mount(root: HTMLElement): Promise<void> {
  watchLinks();
  render(
    <>
      <App />
      <Dialogs />
      <Toasts />
      <LiveRegion />
    </>,
    root,
  );
  await store.start();
  // Tests and the bench read how long the first rows took.
  const stop = store.threads.subscribe((list) => {
    if (list.length > 0 || store.listState.value.done) {
      root.dataset.firstRows = String(Math.round(performance.now()));
      queueMicrotask(() => stop());
    }
  });
}
