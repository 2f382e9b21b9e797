// What the back end renders into every page (window.ORVELLE) and what the page's own
// address says about where it is shown.
export interface PageData {
  version: string;
  debug: boolean;
  frameless: boolean;
  frozen: boolean;
  is_app: boolean;
  platform: string;
  session_token: string;
  website_url: string;
  // Page-specific extras (contacts, reply, ...) travel in the same object.
  [extra: string]: unknown;
}

declare global {
  interface Window {
    ORVELLE: PageData;
    mainEmailStore?: { syncFolderEmails(folder: string): Promise<void> };
  }
}

export function pageData(): PageData {
  return window.ORVELLE;
}

// A desktop window opens its page with ?window_id=...; a browser tab never has one.
export function windowId(): string | null {
  return new URLSearchParams(window.location.search).get("window_id");
}

export function inDesktopWindow(): boolean {
  return windowId() !== null;
}
