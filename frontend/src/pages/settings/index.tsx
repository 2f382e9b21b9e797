import { render } from "preact";
import { SettingsPage } from "./SettingsPage";
import "./settings.css";

export function mount(root: HTMLElement): void {
  document.title = "Settings — Orvelle";
  render(<SettingsPage />, root);
}
