import { render } from "preact";
import { openLink } from "../../lib/window";
import { PageBar } from "../../lib/PageBar";
import "./meta.css";

// The meta-file page arrives rendered by the back end (title and document); the script adds
// the bar with a way back and the window buttons, and sends outside links to the browser.
export function mount(root: HTMLElement): void {
  const title = root.querySelector("h1")?.textContent ?? "Orvelle";
  document.title = `${title} — Orvelle`;
  // Most documents open with their own title; the page already shows it.
  const first = root.querySelector("article")?.firstElementChild;
  if (
    first &&
    /^H[12]$/.test(first.tagName) &&
    first.textContent?.trim().toLowerCase() === title.toLowerCase()
  )
    first.remove();
  const bar = document.createElement("div");
  root.prepend(bar);
  render(
    <PageBar title={title} heading={false} back={{ href: "/meta", label: "About Orvelle" }} />,
    bar,
  );
  root.querySelector("article")?.addEventListener("click", (e) => {
    const link = (e.target as HTMLElement).closest("a");
    if (link && /^https?:/i.test(link.getAttribute("href") ?? "")) {
      e.preventDefault();
      openLink(link.href);
    }
  });
}
