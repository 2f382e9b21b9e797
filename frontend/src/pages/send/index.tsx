import { render } from "preact";
import { Compose } from "./Compose";
import "./send.css";

export function mount(root: HTMLElement): void {
  document.title = "New message — Orvelle";
  render(<Compose />, root);
}
