import { render } from "preact";
import { ContactsPage } from "./ContactsPage";
import "./contacts.css";

export function mount(root: HTMLElement): void {
  document.title = "Contacts — Orvelle";
  render(<ContactsPage />, root);
}
