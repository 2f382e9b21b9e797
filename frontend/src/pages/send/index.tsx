import { render } from "preact";
import { Compose } from "./Compose";
import { start } from "./store";
import "./send.css";

export function mount(root: HTMLElement): void {
  document.title = "New message — Orvelle";
  start();
  render(<Compose />, root);
}
