import type { ComponentChildren } from "preact";
import { WindowControls } from "./WindowControls";

// The bar atop a page other than the main one: its title, an optional way back, and the
// buttons of a frameless window. The bar drags the window; its controls do not. `heading`
// false shows the title as plain text, for a page whose document has its own heading.
export function PageBar({
  title,
  back,
  heading = true,
}: {
  title: ComponentChildren;
  back?: { href: string; label: string };
  heading?: boolean;
}) {
  return (
    <header class="page-bar">
      {back && (
        <a class="back-link" href={back.href}>
          ← {back.label}
        </a>
      )}
      {heading ? <h1 class="page-title">{title}</h1> : <span class="page-title">{title}</span>}
      <WindowControls />
    </header>
  );
}
