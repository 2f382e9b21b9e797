import { pageData, inDesktopWindow } from "./page";
import { closeWindow, maximizeWindow, minimizeWindow } from "./window";
import { Icon } from "./icons";

// Minimise, maximise and close for a frameless desktop window; nothing in a browser tab or
// a window that has its own frame.
export function WindowControls() {
  if (!pageData().frameless || !inDesktopWindow()) return null;
  return (
    <div class="window-controls">
      <button
        class="icon-button"
        title="Minimise"
        aria-label="Minimise"
        onClick={() => void minimizeWindow()}
      >
        <Icon name="minimize" />
      </button>
      <button
        class="icon-button"
        title="Maximise"
        aria-label="Maximise"
        onClick={() => void maximizeWindow()}
      >
        <Icon name="maximize" />
      </button>
      <button
        class="icon-button window-close"
        title="Close"
        aria-label="Close"
        onClick={() => void closeWindow()}
      >
        <Icon name="close" />
      </button>
    </div>
  );
}
