import type { Signal } from "@preact/signals";
import type { Address } from "./addresses";
import { AddressField } from "./AddressField";
import { account, accounts, bcc, cc, opened, refused, showCopies, subject, to } from "./store";

// One recipient list of the message, kept in its signal.
function Recipient(props: {
  id: string;
  label: string;
  list: Signal<Address[]>;
  autoFocus?: boolean;
}) {
  const { list, ...rest } = props;
  return (
    <AddressField
      {...rest}
      value={list.value}
      onChange={(v) => (list.value = v)}
      contacts={opened().contacts}
      refused={refused.value}
    />
  );
}

// The message's envelope: the account it goes from (when there is a choice), its
// recipients and its subject.
export function Recipients() {
  const { start } = opened();
  const list = accounts.value;
  return (
    <>
      {list && list.length > 1 && (
        <div class="address-row">
          <label class="address-label" for="compose-from">
            From
          </label>
          <select
            id="compose-from"
            class="compose-select"
            value={account.value}
            onChange={(e) => (account.value = e.currentTarget.value)}
          >
            {list.map((a) => (
              <option key={a.name} value={a.name}>
                {a.name === a.from ? a.from : `${a.name} — ${a.from}`}
              </option>
            ))}
          </select>
        </div>
      )}
      <div class="address-with-toggle">
        <Recipient
          id="compose-to"
          label="To"
          list={to}
          autoFocus={start.mode === "new" || start.mode === "forward"}
        />
        {!showCopies.value && (
          <button
            type="button"
            class="link-button copies-toggle"
            onClick={() => (showCopies.value = true)}
          >
            Cc/Bcc
          </button>
        )}
      </div>
      {showCopies.value && (
        <>
          <Recipient id="compose-cc" label="Cc" list={cc} />
          <Recipient id="compose-bcc" label="Bcc" list={bcc} />
        </>
      )}
      <div class="address-row">
        <label class="address-label" for="compose-subject">
          Subject
        </label>
        <input
          id="compose-subject"
          class="subject-input"
          type="text"
          value={subject.value}
          onInput={(e) => (subject.value = e.currentTarget.value)}
        />
      </div>
    </>
  );
}
