// Links in a message reach the page as a fragment of the page's own address: the message
// frame runs no script, and may only navigate the top page, only on a click. The page then
// opens the link outside Orvelle. Kept apart from the HTML preparation so the page can
// listen for links without loading the sanitizer.
export const LINK_FRAGMENT = "orvelle-open=";

export function linkFromFragment(hash: string): string | null {
  const text = hash.startsWith("#") ? hash.slice(1) : hash;
  if (!text.startsWith(LINK_FRAGMENT)) return null;
  let url: string;
  try {
    url = decodeURIComponent(text.slice(LINK_FRAGMENT.length));
  } catch {
    return null;
  }
  return /^(https?:|mailto:)/i.test(url) ? url : null;
}

// The sandbox of the frame that shows a prepared document: no scripts, an opaque origin,
// and only a user's click may navigate the top page (to the link fragment above).
export const FRAME_SANDBOX = "allow-top-navigation-by-user-activation";
