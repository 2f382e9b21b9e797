import { inDesktopWindow, windowId } from "./page";

// The window routes live outside /api and need no token; they act on the window whose id
// the page was opened with.
async function windowRoute(route: string): Promise<void> {
  const id = windowId();
  if (!id) return;
  await fetch(`/${route}?window_id=${encodeURIComponent(id)}`);
}

export const minimizeWindow = () => windowRoute("minimize-window");
export const maximizeWindow = () => windowRoute("maximize-window");
export const closeWindow = () => windowRoute("close-window");

// In a desktop window a link must leave the web view for the user's browser; in a browser
// tab a new tab does that, without handing it our window.
export function openLink(url: string): void {
  if (inDesktopWindow()) {
    void fetch(`/open-link?url=${encodeURIComponent(url)}`);
  } else {
    window.open(url, "_blank", "noopener,noreferrer");
  }
}

export interface WindowOptions {
  width: number;
  height: number;
  uniqueKey?: string;
}

// Opens a page (such as a compose page from /create-send) in a new desktop window, or in a
// new tab when the page is itself a browser tab.
export async function openPage(path: string, options: WindowOptions): Promise<void> {
  if (!inDesktopWindow()) {
    window.open(path, "_blank");
    return;
  }
  const query = new URLSearchParams({
    url: path,
    width: String(options.width),
    height: String(options.height),
  });
  if (options.uniqueKey) query.set("unique_key", options.uniqueKey);
  const response = await fetch(`/open-window?${query}`);
  if (!response.ok) window.open(path, "_blank");
}
