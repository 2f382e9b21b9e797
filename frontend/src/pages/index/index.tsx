import { render } from "preact";

export function mount(root: HTMLElement): void {
  render(<h1 class="page-name">index</h1>, root);
}

export async function syncFolderEmails(_folder: string): Promise<void> {}
