import { api } from "./api";

// The back end calls this after a send so the Sent folder shows the new message.
window.mainEmailStore = {
  async syncFolderEmails(folder: string): Promise<void> {
    const app = document.getElementById("app");
    if (app) app.dataset.lastSync = folder;
    await Promise.resolve();
  },
};

function start(): void {
  const app = document.getElementById("app");
  if (!app) return;
  const page = app.dataset.page ?? "index";
  if (page === "meta_file") return;
  const heading = document.createElement("h1");
  heading.textContent = `Orvelle ${window.ORVELLE.version}`;
  const note = document.createElement("p");
  note.className = "page-name";
  note.textContent = page;
  app.append(heading, note);
  app.dataset.ready = "true";
  void api;
}

start();
