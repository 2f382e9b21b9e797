import { render } from "preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Dialogs, helpOpen, picker } from "./dialogs";
import type { EmailHeader } from "./logic/types";

// A dialog holds the keyboard from the moment it is on the page: keys typed straight after
// "v" or "?" must reach it, not the message list, where they are shortcuts ("a" replies to
// all). Closing it gives the focus back to where it was, at once.
describe("dialog focus", () => {
  let root: HTMLElement;
  let list: HTMLButtonElement;

  beforeEach(() => {
    list = document.createElement("button");
    root = document.createElement("div");
    document.body.append(list, root);
    list.focus();
  });

  afterEach(() => {
    picker.value = null;
    helpOpen.value = false;
    render(null, root);
    document.body.innerHTML = "";
  });

  const email = { uid: 1, account_name: "Work", folder_name: "inbox" } as unknown as EmailHeader;
  const dialogs: Array<[string, (open: boolean) => void, string]> = [
    [
      "move picker",
      (open) => (picker.value = open ? { mode: "move", emails: [email] } : null),
      ".picker-input",
    ],
    ["shortcut list", (open) => (helpOpen.value = open), "button[aria-label=Close]"],
  ];

  it.each(dialogs)(
    "the %s takes the focus as it renders and gives it back as it closes",
    (_, set, target) => {
      set(true);
      render(<Dialogs />, root);
      expect(document.activeElement).toBe(root.querySelector(target));
      set(false);
      render(<Dialogs />, root);
      expect(document.activeElement).toBe(list);
    },
  );
});
