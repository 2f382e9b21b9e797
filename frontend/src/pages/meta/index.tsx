import { render } from "preact";
import { MetaPage } from "./MetaPage";
import "./meta.css";

export function mount(root: HTMLElement): void {
  document.title = "About Orvelle";
  render(<MetaPage />, root);
}
