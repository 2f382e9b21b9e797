import { useEffect, useLayoutEffect, useReducer, useRef, useState } from "preact/hooks";
import {
  Virtualizer,
  elementScroll,
  observeElementOffset,
  observeElementRect,
} from "@tanstack/virtual-core";
import { Icon } from "../../lib/icons";
import { avatarHue, displayName, initial, shortName, summarise } from "./logic/addresses";
import { fullDate, relativeDate } from "./logic/dates";
import type { Thread } from "./logic/threads";
import { isStarred, isUnread, type Contact } from "./logic/types";
import {
  listState,
  loadMore,
  openThreadByKey,
  query,
  retrySources,
  search,
  selectedKey,
  selection,
  settings,
  threads,
} from "./store";
import { moveEmails, setStarred } from "./actions";
import { folderLabel, showsColumn } from "./settings";

export const ROW_HEIGHT = 64;

export function Avatar({ contact, size = 32 }: { contact: Contact | undefined; size?: number }) {
  const [failed, setFailed] = useState(false);
  const address = contact?.[1] ?? "";
  const icons = settings.value?.system.load_contact_icons ?? true;
  return (
    <span
      class="avatar"
      style={{
        width: `${size}px`,
        height: `${size}px`,
        background: `hsl(${avatarHue(address)} 45% 42%)`,
      }}
      aria-hidden="true"
    >
      <span class="avatar-initial">{initial(contact)}</span>
      {icons && address && !failed && (
        // The icon route answers a transparent image when it knows none, so the initial
        // shows through; a missing route (404) falls back to the initial alone.
        <img
          class="avatar-image"
          src={`/contact-icon/${encodeURIComponent(address)}`}
          alt=""
          loading="lazy"
          onError={() => setFailed(true)}
        />
      )}
    </span>
  );
}

function senderLine(thread: Thread): string {
  const folder = selection.value.folder;
  if (folder === "sent" || folder === "drafts") {
    const to = thread.latest.to;
    return to.length ? `To: ${summarise(to, 2, displayName)}` : "(no recipients)";
  }
  if (thread.senders.length <= 1)
    return displayName(thread.senders[0] ?? thread.latest.from[0] ?? [null, "(unknown sender)"]);
  return thread.senders.map(shortName).join(", ");
}

function Row({ thread, index, selected }: { thread: Thread; index: number; selected: boolean }) {
  const latest = thread.latest;
  const unread = thread.unread > 0;
  const s = settings.value;
  return (
    <div
      id={`row-${index}`}
      role="option"
      aria-selected={selected}
      class={`row${selected ? " selected" : ""}${unread ? " unread" : ""}`}
      data-key={thread.key}
      data-uid={latest.uid}
      onClick={() => openThreadByKey(thread.key)}
    >
      {showsColumn(s, "icon") && (
        <Avatar contact={thread.senders[thread.senders.length - 1] ?? latest.from[0]} />
      )}
      <div class="row-main">
        <div class="row-line1">
          {unread && <span class="unread-dot" title="Unread" aria-label="Unread" />}
          {showsColumn(s, "from") && (
            <span class="row-sender">
              {senderLine(thread)}
              {thread.messages.length > 1 && (
                <span class="thread-count"> ({thread.messages.length})</span>
              )}
            </span>
          )}
          {showsColumn(s, "flags") && thread.attachments && (
            <span class="row-mark" title="Has attachments">
              <Icon name="paperclip" size={14} />
            </span>
          )}
          {showsColumn(s, "flags") && thread.starred && (
            <span class="row-mark starred" title="Starred">
              <Icon name="star" size={14} filled />
            </span>
          )}
          {showsColumn(s, "date") && (
            <time
              class="row-date"
              dateTime={latest.date ?? undefined}
              title={fullDate(latest.date)}
            >
              {relativeDate(latest.date)}
            </time>
          )}
        </div>
        <div class="row-line2">
          {showsColumn(s, "subject") && (
            <span class="row-subject">{latest.subject || "(no subject)"}</span>
          )}
          {showsColumn(s, "excerpt") && latest.excerpt && (
            <span class="row-excerpt"> {latest.excerpt}</span>
          )}
        </div>
      </div>
      <div class="row-actions" onClick={(e) => e.stopPropagation()}>
        <button
          class="icon-button"
          title="Archive (e)"
          aria-label="Archive"
          onClick={() => moveEmails(thread.messages, "archive")}
        >
          <Icon name="archive" />
        </button>
        <button
          class="icon-button"
          title="Delete (#)"
          aria-label="Delete"
          onClick={() => moveEmails(thread.messages, "trash")}
        >
          <Icon name="trash" />
        </button>
        <button
          class="icon-button"
          title={thread.starred ? "Unstar (s)" : "Star (s)"}
          aria-label={thread.starred ? "Unstar" : "Star"}
          aria-pressed={thread.starred}
          onClick={() =>
            void setStarred(
              thread.starred ? thread.messages.filter(isStarred) : [latest],
              !thread.starred,
            )
          }
        >
          <Icon name="star" filled={thread.starred} />
        </button>
      </div>
    </div>
  );
}

function Skeleton({ count = 6 }: { count?: number }) {
  return (
    <div class="skeletons" aria-hidden="true">
      {Array.from({ length: count }, (_, i) => (
        <div class="row skeleton" key={i}>
          <span class="avatar sk" />
          <div class="row-main">
            <span class="sk-bar" style={{ width: `${40 + ((i * 17) % 30)}%` }} />
            <span class="sk-bar" style={{ width: `${60 + ((i * 13) % 35)}%` }} />
          </div>
        </div>
      ))}
    </div>
  );
}

// The list keeps only the rows in view (plus a few) in the DOM, so a folder of 100,000
// messages scrolls like one of 100. New mail added above keeps the rows in view still.
export function MessageList() {
  const scrollRef = useRef<HTMLDivElement>(null);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const list = threads.value;
  const state = listState.value;
  const virtualizer = useRef<Virtualizer<HTMLDivElement, Element> | null>(null);
  if (!virtualizer.current) {
    virtualizer.current = new Virtualizer<HTMLDivElement, Element>({
      count: list.length,
      getScrollElement: () => scrollRef.current,
      estimateSize: () => ROW_HEIGHT,
      overscan: 8,
      scrollToFn: elementScroll,
      observeElementRect,
      observeElementOffset,
      onChange: () => rerender(0),
    });
  }
  const v = virtualizer.current;
  v.setOptions({ ...v.options, count: list.length, onChange: () => rerender(0) });

  useLayoutEffect(() => v._didMount(), [v]);
  useLayoutEffect(() => {
    v._willUpdate();
  });

  // Keep the first row in view where it is when rows are added or removed above it.
  const anchor = useRef<{ key: string; offset: number } | null>(null);
  const el = scrollRef.current;
  if (el && el.scrollTop > 0) {
    const top = Math.floor(el.scrollTop / ROW_HEIGHT);
    const prevKey = (el.dataset.keys ?? "").split("\n")[top];
    if (prevKey) anchor.current = { key: prevKey, offset: el.scrollTop - top * ROW_HEIGHT };
  } else anchor.current = null;
  useLayoutEffect(() => {
    const node = scrollRef.current;
    if (!node) return;
    const a = anchor.current;
    if (a) {
      const index = list.findIndex((t) => t.key === a.key);
      if (index >= 0) {
        const want = index * ROW_HEIGHT + a.offset;
        if (Math.abs(node.scrollTop - want) >= 1) node.scrollTop = want;
      }
    }
    node.dataset.keys = list.map((t) => t.key).join("\n");
  }, [list]);

  const items = v.getVirtualItems();
  // The next page is asked for when the last two rows come into view (or the rows do not
  // fill the pane yet).
  const visibleEnd = el ? Math.floor((el.scrollTop + el.clientHeight) / ROW_HEIGHT) : 0;
  useEffect(() => {
    if (list.length > 0 && visibleEnd >= list.length - 2 && !state.loading && !state.done)
      loadMore();
  }, [visibleEnd, list.length, state.loading, state.done]);

  // Keyboard selection scrolls its row into view.
  const selIndex = list.findIndex((t) => t.key === selectedKey.value);
  useEffect(() => {
    if (selIndex >= 0) v.scrollToIndex(selIndex, { align: "auto" });
  }, [selIndex, v]);

  const folder = folderLabel(selection.value.folder);
  const empty = !state.initialLoading && list.length === 0 && state.errors.length === 0;

  return (
    <section class="list-pane" aria-label="Message list">
      {state.errors.map((e) => (
        <div class="list-error" role="alert" key={e.account} data-testid="list-error">
          <Icon name="warning" />
          <span>
            {e.account}: {e.error}
          </span>
          <button class="link-button" onClick={retrySources}>
            Retry
          </button>
        </div>
      ))}
      {query.value && (
        <div class="search-banner">
          Results for “{query.value}”
          <button class="link-button" onClick={() => search("")}>
            Clear search
          </button>
        </div>
      )}
      <div
        class="list-scroll"
        ref={scrollRef}
        role="listbox"
        tabIndex={0}
        aria-label={`Messages in ${folder}`}
        aria-activedescendant={selIndex >= 0 ? `row-${selIndex}` : undefined}
        aria-busy={state.loading}
        data-testid="message-list"
        data-count={list.length}
      >
        {state.initialLoading && list.length === 0 ? (
          <Skeleton />
        ) : (
          <div class="list-inner" style={{ height: `${v.getTotalSize()}px` }}>
            {items.map((item) => {
              const thread = list[item.index];
              if (!thread) return null;
              return (
                <div
                  class="row-slot"
                  key={thread.key}
                  style={{ transform: `translateY(${item.start}px)` }}
                >
                  <Row
                    thread={thread}
                    index={item.index}
                    selected={thread.key === selectedKey.value}
                  />
                </div>
              );
            })}
          </div>
        )}
        {!state.initialLoading && list.length > 0 && state.loading && <Skeleton count={2} />}
        {!state.initialLoading && list.length > 0 && state.done && !state.loading && (
          <p class="list-end">No more messages</p>
        )}
        {empty && (
          <div class="list-empty">
            {query.value ? (
              <>
                <p>No messages match “{query.value}”.</p>
                <button class="button" onClick={() => search("")}>
                  Clear search
                </button>
              </>
            ) : (
              <p>Nothing in {folder}</p>
            )}
          </div>
        )}
      </div>
    </section>
  );
}

export function unreadLabel(thread: Thread): string {
  return thread.messages.some(isUnread) ? "unread" : "read";
}
