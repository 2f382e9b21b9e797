import { pageData } from "./page";

export const TOKEN_HEADER = "Orvelle-Session-Token";

// An API failure as the user should read it: the back end's own error_message, with the
// status and error_name kept for code that decides what to do next.
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly errorName: string,
    message: string,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

export type Query = Record<
  string,
  string | number | boolean | null | undefined | Array<string | number>
>;

export function withQuery(path: string, query: Query = {}): string {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query)) {
    if (value === null || value === undefined) continue;
    if (Array.isArray(value)) for (const v of value) params.append(key, String(v));
    else params.append(key, String(value));
  }
  const text = params.toString();
  return text ? `${path}?${text}` : path;
}

// Path segments (account and folder names) may hold "/", spaces or non-ASCII letters.
export function segment(value: string): string {
  return encodeURIComponent(value);
}

async function errorFrom(response: Response): Promise<ApiError> {
  const text = await response.text().catch(() => "");
  try {
    const body = JSON.parse(text) as {
      error_name?: string;
      error_message?: string;
      error?: string;
    };
    const message = body.error_message ?? body.error ?? (text || response.statusText);
    return new ApiError(response.status, body.error_name ?? response.statusText, message);
  } catch {
    return new ApiError(response.status, response.statusText, text || `HTTP ${response.status}`);
  }
}

export async function request(path: string, init: RequestInit = {}): Promise<Response> {
  const headers = new Headers(init.headers);
  headers.set(TOKEN_HEADER, pageData().session_token);
  let response: Response;
  try {
    response = await fetch(path, { ...init, headers, credentials: "same-origin" });
  } catch {
    throw new ApiError(0, "NetworkError", "Orvelle is not reachable. Is it still running?");
  }
  if (!response.ok) throw await errorFrom(response);
  return response;
}

export async function api<T>(path: string, init: RequestInit = {}): Promise<T> {
  const response = await request(path, init);
  return (await response.json()) as T;
}

export function get<T>(path: string, query?: Query, signal?: AbortSignal): Promise<T> {
  return api<T>(withQuery(path, query), { signal });
}

export function post<T>(path: string, body: unknown, method = "POST"): Promise<T> {
  return api<T>(path, {
    method,
    body: JSON.stringify(body),
    headers: { "Content-Type": "application/json" },
  });
}

export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}
