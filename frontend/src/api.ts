// Every request under /api carries the session token the page was rendered with.
export interface PageData {
  version: string;
  debug: boolean;
  frameless: boolean;
  frozen: boolean;
  is_app: boolean;
  platform: string;
  session_token: string;
  website_url: string;
}

declare global {
  interface Window {
    ORVELLE: PageData;
    mainEmailStore: { syncFolderEmails(folder: string): Promise<void> };
  }
}

export const TOKEN_HEADER = "Orvelle-Session-Token";

export function windowId(): string | null {
  return new URLSearchParams(window.location.search).get("window_id");
}

export async function api<T>(path: string, init: RequestInit = {}): Promise<T> {
  const headers = new Headers(init.headers);
  headers.set(TOKEN_HEADER, window.ORVELLE.session_token);
  if (init.body && !headers.has("Content-Type")) headers.set("Content-Type", "application/json");
  const response = await fetch(path, { ...init, headers });
  const body = await response.json();
  if (!response.ok) {
    throw new Error(`${body.error_name}: ${body.error_message}`);
  }
  return body as T;
}
