import { get } from "../../lib/api";

// The settings the main page reads (the back end serves them with every default filled).
export interface AccountSettings {
  name: string;
  folders?: Partial<Record<"inbox" | "sent" | "archive" | "drafts" | "trash" | "spam", string>> & {
    copy_on_move?: boolean;
    save_sent_copies?: boolean;
  };
}

export interface Settings {
  columns: string[];
  system: {
    batch_size: number;
    initial_batches: number;
    sync_interval: number;
    undo_ms: number;
    load_contact_icons: boolean;
    group_single_sender_threads: boolean;
  };
  style: { header_background?: string; sidebar_folders: string[] };
  accounts: AccountSettings[];
}

export const ALIASES = ["inbox", "sent", "drafts", "archive", "trash", "spam"] as const;
export type Alias = (typeof ALIASES)[number];

export const ALIAS_LABELS: Record<Alias, string> = {
  inbox: "Inbox",
  sent: "Sent",
  drafts: "Drafts",
  archive: "Archive",
  trash: "Trash",
  spam: "Spam",
};

export function isAlias(name: string): name is Alias {
  return (ALIASES as readonly string[]).includes(name);
}

export function folderLabel(name: string): string {
  return isAlias(name) ? ALIAS_LABELS[name] : name;
}

export async function loadSettings(): Promise<Settings> {
  const reply = await get<{ settings: Settings }>("/api/settings");
  return reply.settings;
}

// `columns` lists what a row shows; empty means every column.
export const COLUMNS = ["icon", "from", "subject", "excerpt", "date", "flags"] as const;
export function showsColumn(settings: Settings | null, column: (typeof COLUMNS)[number]): boolean {
  const cols = settings?.columns ?? [];
  return cols.length === 0 || cols.includes(column);
}
