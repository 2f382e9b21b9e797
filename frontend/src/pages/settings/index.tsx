import { render } from "preact";

// Placeholder until this page is built; it only names itself.
export function mount(root: HTMLElement): void {
  render(<h1 class="page-name">settings</h1>, root);
}
