// Our own line icons (24-unit grid, drawn with the current colour), so nothing is loaded from
// the network and only what is used ships.
const PATHS: Record<string, string> = {
  inbox: "M3 13h5l2 3h4l2-3h5M5 5h14l2 8v6H3v-6z",
  sent: "M22 2 11 13M22 2l-7 20-4-9-9-4z",
  drafts: "M14 3H6v18h12V7zM14 3v4h4M9 13h6M9 17h4",
  archive: "M3 4h18v4H3zM5 8v12h14V8M10 12h4",
  trash: "M3 6h18M8 6V4h8v2M6 6l1 15h10l1-15M10 10v7M14 10v7",
  spam: "M8 2h8l6 6v8l-6 6H8l-6-6V8zM12 7v6M12 16.5v.5",
  folder: "M3 6h6l2 2h10v11H3z",
  search: "M11 4a7 7 0 1 0 0 14 7 7 0 0 0 0-14zM21 21l-5-5",
  sync: "M21 12a9 9 0 0 1-15.5 6.2M3 12a9 9 0 0 1 15.5-6.2M18 2v4h-4M6 22v-4h4",
  compose: "M12 20h9M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z",
  star: "M12 2.5l2.9 6 6.6.9-4.8 4.6 1.2 6.5L12 17.4l-5.9 3.1 1.2-6.5-4.8-4.6 6.6-.9z",
  paperclip: "M21 11l-8.5 8.5a5 5 0 0 1-7-7L14 4a3.5 3.5 0 0 1 5 5l-8.5 8.5a2 2 0 0 1-3-3L15 7",
  reply: "M9 14 4 9l5-5M4 9h10a6 6 0 0 1 6 6v5",
  replyAll: "M7 14 2 9l5-5M12 14 7 9l5-5M7 9h8a6 6 0 0 1 6 6v5",
  forward: "M15 14l5-5-5-5M20 9H10a6 6 0 0 0-6 6v5",
  move: "M3 6h6l2 2h10v11H3zM10 13.5h7M14 10.5l3 3-3 3",
  copy: "M9 9h11v11H9zM5 15H4V4h11v1",
  minimize: "M5 12h14",
  maximize: "M5 5h14v14H5z",
  close: "M6 6l12 12M18 6 6 18",
  back: "M19 12H5M12 19l-7-7 7-7",
  warning: "M12 3 2 20h20zM12 10v4M12 17v.5",
  download: "M12 3v12M7 10l5 5 5-5M4 21h16",
  image: "M3 4h18v16H3zM3 16l5-5 4 4 3-3 6 6M15.5 8.5h.01",
  file: "M14 3H6v18h12V7zM14 3v4h4",
  edit: "M4 20h4L19 9l-4-4L4 16zM14 6l4 4",
  help: "M12 22a10 10 0 1 0 0-20 10 10 0 0 0 0 20zM9.1 9a3 3 0 0 1 5.8 1c0 2-3 3-3 3M12 17h.01",
  chevron: "M9 6l6 6-6 6",
  unread: "M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8z",
};

export type IconName = keyof typeof PATHS;

export function Icon({
  name,
  size = 16,
  filled = false,
  title,
}: {
  name: IconName;
  size?: number;
  filled?: boolean;
  title?: string;
}) {
  return (
    <svg
      class={`icon icon-${name}`}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={filled ? "currentColor" : "none"}
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden={title ? undefined : "true"}
      role={title ? "img" : undefined}
    >
      {title && <title>{title}</title>}
      <path d={PATHS[name]} />
    </svg>
  );
}
