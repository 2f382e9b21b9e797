import { useState } from "preact/hooks";
import { Icon, type IconName } from "../../lib/icons";
import {
  accountErrors,
  accountNames,
  folderError,
  folders,
  retryAccount,
  selectFolder,
  selection,
  settings,
  unreadCounts,
} from "./store";
import { ALIASES, ALIAS_LABELS, type Alias } from "./settings";

const ALIAS_ICONS: Record<Alias, IconName> = {
  inbox: "inbox",
  sent: "sent",
  drafts: "drafts",
  archive: "archive",
  trash: "trash",
  spam: "spam",
};

function FolderRow(props: {
  account: string | null;
  folder: string;
  label: string;
  icon: IconName;
  depth?: number;
  error?: string;
}) {
  const sel = selection.value;
  const active = sel.account === props.account && sel.folder === props.folder;
  const unread = unreadCounts.value[`${props.account ?? ""}\u0000${props.folder}`] ?? 0;
  return (
    <li>
      <button
        class={`folder-row${active ? " active" : ""}`}
        style={props.depth ? { paddingLeft: `${12 + props.depth * 14}px` } : undefined}
        aria-current={active ? "page" : undefined}
        onClick={() => selectFolder(props.account, props.folder)}
        data-folder={props.folder}
        data-account={props.account ?? ""}
        title={props.error}
      >
        <Icon name={props.error ? "warning" : props.icon} />
        <span class="folder-name">{props.label}</span>
        {unread > 0 && (
          <span class="folder-count" aria-label={`${unread} unread`}>
            {unread}
          </span>
        )}
      </button>
    </li>
  );
}

// Other folders nested by the delimiter their names show ("Projects/2024" under
// "Projects"); the folder list gives no delimiter, so "/" and "." are taken as such.
function nest(names: string[]): Array<{ name: string; label: string; depth: number }> {
  const sorted = [...names].sort((a, b) => a.localeCompare(b));
  return sorted.map((name) => {
    const pieces = name.split(/[/.]/);
    const parents = pieces.slice(0, -1);
    const depth = parents.filter((_, i) =>
      sorted.includes(pieces.slice(0, i + 1).join(name.includes("/") ? "/" : ".")),
    ).length;
    return { name, label: depth > 0 ? pieces[pieces.length - 1] : name, depth };
  });
}

function AccountSection({ account }: { account: string }) {
  const [open, setOpen] = useState(true);
  const error = accountErrors.value[account];
  const meta = folders.value?.folder_meta[account];
  const wanted = settings.value?.style.sidebar_folders ?? [];
  const names = (meta?.folders ?? []).filter((f) => wanted.length === 0 || wanted.includes(f));
  return (
    <section class="account-section" data-account={account}>
      <div class="account-header">
        <button class="account-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          <span class={`chevron${open ? " open" : ""}`}>
            <Icon name="chevron" size={12} />
          </span>
          <span class="account-name">{account}</span>
        </button>
        {error && (
          <span class="account-error" title={error} data-testid="account-error">
            <Icon name="warning" title={error} />
            <button class="link-button" onClick={() => retryAccount(account)}>
              Retry
            </button>
          </span>
        )}
      </div>
      {open && (
        <ul class="folder-list">
          {error && <li class="account-error-text">{error}</li>}
          {names.length === 0 && !error && meta && <li class="folder-empty">No other folders</li>}
          {nest(names).map((f) => (
            <FolderRow
              key={f.name}
              account={account}
              folder={f.name}
              label={f.label}
              icon="folder"
              depth={f.depth}
              error={error}
            />
          ))}
        </ul>
      )}
    </section>
  );
}

export function Sidebar() {
  const accounts = accountNames();
  return (
    <nav class="sidebar" aria-label="Folders">
      <ul class="folder-list unified">
        {ALIASES.map((alias) => (
          <FolderRow
            key={alias}
            account={null}
            folder={alias}
            label={ALIAS_LABELS[alias]}
            icon={ALIAS_ICONS[alias]}
          />
        ))}
      </ul>
      {accounts.length > 1 || folders.value || folderError.value
        ? accounts.map((a) => <AccountSection key={a} account={a} />)
        : null}
      {folderError.value && Object.keys(accountErrors.value).length === 0 && (
        <p class="sidebar-error" role="alert">
          {folderError.value}
        </p>
      )}
    </nav>
  );
}
