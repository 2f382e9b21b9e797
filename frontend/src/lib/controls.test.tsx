import { render } from "preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Confirm, Dialog } from "./dialog";
import { Field, TextInput } from "./fields";

function key(target: Element | null, key: string, shiftKey = false): KeyboardEvent {
  const event = new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true });
  target!.dispatchEvent(event);
  return event;
}

describe("Dialog", () => {
  let root: HTMLElement;
  let opener: HTMLButtonElement;

  beforeEach(() => {
    opener = document.createElement("button");
    root = document.createElement("div");
    document.body.append(opener, root);
    opener.focus();
  });

  afterEach(() => {
    render(null, root);
    document.body.innerHTML = "";
  });

  function open(onClose = vi.fn(), dismissOnBackdrop?: boolean) {
    render(
      <Dialog label="Pick" onClose={onClose} dismissOnBackdrop={dismissOnBackdrop}>
        <button id="one">One</button>
        <input id="two" autoFocus />
        <button id="three" disabled>
          Three
        </button>
        <button id="four">Four</button>
      </Dialog>,
      root,
    );
    return onClose;
  }
  const byId = (id: string) => document.getElementById(id);

  it("takes the focus to its [autofocus] control, else to its first control", () => {
    open();
    expect(document.activeElement).toBe(byId("two"));
    render(null, root);
    render(
      <Dialog label="Plain" onClose={() => {}}>
        <p>Text</p>
        <button id="only">OK</button>
      </Dialog>,
      root,
    );
    expect(document.activeElement).toBe(byId("only"));
  });

  // Tab from the last control and Shift+Tab from the first wrap round; in between the
  // browser moves the focus itself, so the key is left alone. Disabled controls are skipped.
  it.each([
    ["Tab on the last control", "four", false, "one", true],
    ["Shift+Tab on the first control", "one", true, "four", true],
    ["Tab in the middle", "two", false, "two", false],
  ])("%s", (_, from, shift, to, handled) => {
    open();
    byId(from)!.focus();
    const event = key(byId(from), "Tab", shift);
    expect(document.activeElement).toBe(byId(to));
    expect(event.defaultPrevented).toBe(handled);
  });

  it("closes on Escape without the key reaching the page behind", () => {
    const onPage = vi.fn();
    document.addEventListener("keydown", onPage);
    const onClose = open();
    key(byId("two"), "Escape");
    document.removeEventListener("keydown", onPage);
    expect(onClose).toHaveBeenCalledOnce();
    expect(onPage).not.toHaveBeenCalled();
  });

  it("gives the focus back to the opener as it closes, unless the user moved it", () => {
    open();
    render(null, root);
    expect(document.activeElement).toBe(opener);

    const search = document.createElement("input");
    document.body.append(search);
    open();
    search.focus(); // e.g. "/" pressed as the dialog went
    render(null, root);
    expect(document.activeElement).toBe(search);
  });

  it("closes on a click beside it only when it may be dismissed so", () => {
    const dismissable = open(vi.fn());
    (root.querySelector(".dialog") as HTMLElement).click();
    expect(dismissable).not.toHaveBeenCalled();
    (root.querySelector(".dialog-backdrop") as HTMLElement).click();
    expect(dismissable).toHaveBeenCalledOnce();

    render(null, root);
    const modal = open(vi.fn(), false);
    (root.querySelector(".dialog-backdrop") as HTMLElement).click();
    expect(modal).not.toHaveBeenCalled();
  });

  it("Confirm offers the safe answer first and focused, and Escape gives it", () => {
    const onCancel = vi.fn();
    const discard = vi.fn();
    render(
      <Confirm
        title="Close without sending?"
        text="Not saved."
        cancel="Keep writing"
        onCancel={onCancel}
        actions={[{ label: "Discard", run: discard, danger: true }]}
      />,
      root,
    );
    const dialog = root.querySelector("[role=alertdialog]")!;
    const title = document.getElementById(dialog.getAttribute("aria-labelledby")!);
    const text = document.getElementById(dialog.getAttribute("aria-describedby")!);
    expect([title?.textContent, text?.textContent]).toEqual([
      "Close without sending?",
      "Not saved.",
    ]);
    const buttons = [...dialog.querySelectorAll("button")];
    expect(buttons.map((b) => [b.textContent, b.className])).toEqual([
      ["Keep writing", "button"],
      ["Discard", "button danger"],
    ]);
    expect(document.activeElement).toBe(buttons[0]);
    buttons[1].click();
    expect(discard).toHaveBeenCalledOnce();
    key(buttons[1], "Escape");
    expect(onCancel).toHaveBeenCalledOnce();
  });
});

// A control in a Field is read with its label, its hint and its error, whichever it has.
describe("Field", () => {
  const root = document.createElement("div");
  afterEach(() => render(null, root));

  it.each([
    ["nothing", undefined, undefined],
    ["a hint", "Shown in the sidebar.", undefined],
    ["an error", undefined, "Enter a name."],
    ["a hint and an error", "Shown in the sidebar.", "Enter a name."],
  ])("with %s", (_, hint, error) => {
    render(
      <Field id="name" label="Account name" hint={hint} error={error}>
        {(c) => <TextInput {...c} value="" onInput={() => {}} />}
      </Field>,
      root,
    );
    const input = root.querySelector("input")!;
    expect(root.querySelector("label")!.htmlFor).toBe(input.id);
    const described = (input.getAttribute("aria-describedby") ?? "")
      .split(" ")
      .filter(Boolean)
      .map((id) => root.querySelector(`#${id}`)?.textContent);
    expect(described).toEqual([hint, error].filter(Boolean));
    expect(input.getAttribute("aria-invalid")).toBe(error ? "true" : null);
  });
});
