import DOMPurify from "dompurify";
import { useRef } from "preact/hooks";

// The quoted original is someone else's HTML: cleaned, then shown in a frame that may run
// no script, has no access to this page and loads nothing from the network.
const CSP = "default-src 'none'; img-src data: cid:; style-src 'unsafe-inline'; font-src data:";

export function QuoteFrame({ html }: { html: string }) {
  const frame = useRef<HTMLIFrameElement>(null);
  const clean = DOMPurify.sanitize(html, { WHOLE_DOCUMENT: false });
  const doc = `<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="${CSP}"><style>body{margin:0;font:14px/1.4 system-ui,sans-serif;color:#1c1f24;background:#fff;word-wrap:break-word}img{max-width:100%}</style></head><body>${clean}</body></html>`;
  return (
    <iframe
      ref={frame}
      class="quote-frame"
      title="Quoted message"
      sandbox=""
      srcDoc={doc}
      onLoad={() => {
        // Sized to its content so the page has one scroll bar. With an empty sandbox the
        // frame's document is opaque to us, so a fixed height is the fallback.
        try {
          const h = frame.current?.contentDocument?.documentElement.scrollHeight;
          if (h && frame.current) frame.current.style.height = `${h + 8}px`;
        } catch {
          /* opaque origin */
        }
      }}
    />
  );
}
