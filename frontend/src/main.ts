// The one script every template loads. It picks the page from #app's data-page and
// imports that page's code on demand, so each page downloads only what it uses.
import "./lib/theme.css";
import "./lib/controls.css";

type PageModule = { mount(root: HTMLElement): void | Promise<void> };

const PAGES: Record<string, () => Promise<PageModule>> = {
  index: () => import("./pages/index/index"),
  send: () => import("./pages/send/index"),
  settings: () => import("./pages/settings/index"),
  contacts: () => import("./pages/contacts/index"),
  meta: () => import("./pages/meta/index"),
  meta_file: () => import("./pages/meta/file"),
};

async function start(): Promise<void> {
  const root = document.getElementById("app");
  if (!root) return;
  const load = PAGES[root.dataset.page ?? "index"];
  if (!load) return;
  const module = await load();
  await module.mount(root);
  root.dataset.ready = "true";
}

// The back end calls this in the main window after a send; it must exist from the first
// moment, even while the main page's code is still loading.
if (document.getElementById("app")?.dataset.page === "index") {
  window.mainEmailStore = {
    async syncFolderEmails(folder: string) {
      const page = await import("./pages/index/index");
      await page.syncFolderEmails(folder);
    },
  };
}

void start();
