import { windowId } from "../../lib/page";

// Tells the back end, once, that the first rows are on screen: it dates the start-up by this
// and holds work that can wait (icon look-ups, outbox recovery) until then. Only a desktop
// window has anyone to tell; a browser tab has no window id.
let told = false;

export function reportPainted(): void {
  const id = windowId();
  if (told || !id) return;
  told = true;
  // A frame callback runs before the frame is painted; a task queued from it runs after.
  requestAnimationFrame(() =>
    setTimeout(() => {
      fetch(`/window-painted?window_id=${encodeURIComponent(id)}`).catch(() => undefined);
    }, 0),
  );
}
