import { ApiError, TOKEN_HEADER } from "./api";
import { pageData } from "./page";

// For the routes whose refusals are answers rather than failures (the account tests answer
// 400 with a body the page shows in full): the body comes back whatever the status, and
// only a reply that is not JSON at all is an error.
export async function postForAnswer<T>(
  path: string,
  body: unknown,
): Promise<{ status: number; body: T }> {
  let response: Response;
  try {
    response = await fetch(path, {
      method: "POST",
      headers: { [TOKEN_HEADER]: pageData().session_token, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  } catch {
    throw new ApiError(0, "NetworkError", "Orvelle is not reachable. Is it still running?");
  }
  const text = await response.text();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new ApiError(response.status, response.statusText, text || `HTTP ${response.status}`);
  }
  const error = parsed as { error_message?: string; error_name?: string };
  // A frame error (500 and the like) is still an error; 200 and 400 are the route's answers.
  if (response.status !== 200 && response.status !== 400) {
    throw new ApiError(
      response.status,
      error.error_name ?? response.statusText,
      error.error_message ?? text,
    );
  }
  return { status: response.status, body: parsed as T };
}
