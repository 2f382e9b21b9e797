import { post } from "./api";
import { openPage } from "./window";

// What the main page hands to a compose window through /create-send: the header record of
// the message being answered, forwarded or edited, with its texts as the reading pane had
// them (`html` and `text` may be null when they were never loaded). The back end adds
// `reply_all`, `forward` and `edit` from the request's top level; the compose page reads
// the whole object as its `reply` render variable.
export interface HandoffMessage {
  [field: string]: unknown;
  html: string | null;
  text: string | null;
}

export type ComposeKind = "reply" | "reply_all" | "forward" | "edit";

export const COMPOSE_SIZE = { width: 900, height: 720 };

export async function openCompose(kind: ComposeKind, message: HandoffMessage): Promise<void> {
  const { endpoint } = await post<{ endpoint: string }>("/create-send", {
    message,
    reply_all: kind === "reply_all",
    forward: kind === "forward",
    edit: kind === "edit",
  });
  await openPage(endpoint, COMPOSE_SIZE);
}

export async function openNewCompose(): Promise<void> {
  await openPage("/send", { ...COMPOSE_SIZE, uniqueKey: undefined });
}
