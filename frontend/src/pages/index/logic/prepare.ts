import DOMPurify from "dompurify";
import { LINK_FRAGMENT } from "./links";

// Message HTML is hostile until proven otherwise. It is shown in an iframe sandboxed
// without scripts and without our origin; before that it is cleaned here:
// - DOMPurify removes scripts, event handlers, javascript: URLs and the elements below;
// - remote resources (images, CSS backgrounds, fonts) stay blocked and are counted until
//   the user allows them for this message; @import never loads;
// - nothing may point at this page's own server or any loopback address, allowed or not;
// - cid: references become the inline parts the caller fetched;
// - links are rewritten to a fragment of the top page, which opens them outside Orvelle.
// The document then carries a content security policy that allows only inline styles and
// data: images (and remote images and fonts once allowed), so whatever slips past the
// rewriting still loads nothing.

export interface PrepareOptions {
  allowRemote: boolean;
  // content id (without angle brackets) -> URL to show it from (a data: URL)
  cidUrls: Record<string, string>;
  // The main page's address without its fragment; links become `${linkBase}#open=...`.
  linkBase: string;
  // Host names that belong to us: never a target of anything in a message.
  ownHosts: string[];
  // "html" mail is designed for a white page; "text" bodies take the page's colours.
  kind: "html" | "text";
  colors?: { text: string; background: string; link: string };
}

export interface Prepared {
  doc: string;
  blocked: number; // remote items held back (0 once allowed)
}

const FORBID_TAGS = [
  "script",
  "noscript",
  "form",
  "input",
  "button",
  "textarea",
  "select",
  "option",
  "meta",
  "link",
  "base",
  "iframe",
  "frame",
  "frameset",
  "object",
  "embed",
  "applet",
  "audio",
  "video",
  "source",
  "track",
  "portal",
  "template",
  "dialog",
  "math",
];
const FORBID_ATTR = [
  "srcset",
  "ping",
  "action",
  "formaction",
  "background",
  "poster",
  "lowsrc",
  "dynsrc",
  "target",
  "autofocus",
];
const URL_ATTRS = ["src", "href", "xlink:href", "data", "cite", "longdesc", "usemap"];

const LOOPBACK = /^(localhost|127(?:\.\d{1,3}){3}|\[::1\]|0\.0\.0\.0|\[::\]|0)$/i;

type UrlKind = "remote" | "cid" | "data" | "mailto" | "fragment" | "refused";

export function classifyUrl(raw: string, ownHosts: string[]): UrlKind {
  // Browsers drop control characters inside a URL, so "java\tscript:" must be seen whole.
  // eslint-disable-next-line no-control-regex -- matching control characters is the point
  const value = raw.trim().replace(/[\u0000-\u001f\u007f\s]+/g, "");
  if (!value) return "refused";
  if (value.startsWith("#")) return "fragment";
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(value)?.[1]?.toLowerCase();
  if (scheme === "cid") return "cid";
  if (scheme === "data") return "data";
  if (scheme === "mailto") return "mailto";
  let url: URL;
  try {
    // Protocol-relative "//host/x" counts as remote; anything relative would resolve
    // against our own page and is refused.
    if (value.startsWith("//")) url = new URL(`https:${value}`);
    else if (scheme === "http" || scheme === "https") url = new URL(value);
    else return "refused";
  } catch {
    return "refused";
  }
  const host = url.hostname.toLowerCase();
  if (LOOPBACK.test(host) || ownHosts.some((h) => h.toLowerCase() === host)) return "refused";
  if (/^\d+$/.test(host) || /^0x/i.test(host)) return "refused"; // numeric forms of addresses
  return "remote";
}

function cidOf(value: string): string {
  let id = value.trim().slice(4);
  try {
    id = decodeURIComponent(id);
  } catch {
    /* keep as written */
  }
  return id.replace(/^<+|>+$/g, "");
}

interface Counter {
  blocked: number;
}

function unescapeCss(css: string): string {
  return css.replace(
    /\\([0-9a-f]{1,6})\s?|\\([^\n])/gi,
    (_m, hex: string | undefined, ch: string | undefined) => {
      if (hex) {
        const code = parseInt(hex, 16);
        return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : "";
      }
      return ch ?? "";
    },
  );
}

// Rewrites the url(...) references and @import rules of a piece of CSS.
export function rewriteCss(css: string, options: PrepareOptions, counter: Counter): string {
  // Escapes could spell url( or @import in a form the patterns below would miss.
  let out = unescapeCss(css).replace(/@import\b[^;]*;?/gi, "");
  out = out.replace(
    /url\(\s*(['"]?)([^'")]*)\1\s*\)/gi,
    (_match, _quote: string, target: string) => {
      const kind = classifyUrl(target, options.ownHosts);
      if (kind === "data") return `url("${target.replace(/"/g, "%22")}")`;
      if (kind === "cid") {
        const url = options.cidUrls[cidOf(target)];
        return url ? `url("${url}")` : "none";
      }
      if (kind === "remote") {
        if (options.allowRemote) return `url("${target.trim().replace(/"/g, "%22")}")`;
        counter.blocked++;
        return "none";
      }
      return "none";
    },
  );
  // Anything that still names a URL in a form we did not rewrite (image-set strings,
  // escapes) is dropped with its declaration by the policy; strip the obvious ones.
  return out.replace(/image-set\([^)]*\)/gi, "none");
}

function openLinkHref(options: PrepareOptions, target: string): string {
  return `${options.linkBase}#${LINK_FRAGMENT}${encodeURIComponent(target.trim())}`;
}

function csp(allowRemote: boolean): string {
  const remote = allowRemote ? " https: http:" : "";
  return [
    "default-src 'none'",
    "style-src 'unsafe-inline'",
    `img-src data:${remote}`,
    `font-src data:${remote}`,
    "form-action 'none'",
    "frame-src 'none'",
    "media-src 'none'",
  ].join("; ");
}

function baseStyle(options: PrepareOptions): string {
  if (options.kind === "text") {
    const c = options.colors ?? { text: "#1c1f24", background: "#ffffff", link: "#2f5fd0" };
    return `html{color-scheme:light dark}body{margin:0;padding:16px 20px;font:14px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,Cantarell,"Noto Sans",sans-serif;color:${c.text};background:${c.background};max-width:72ch;overflow-wrap:anywhere}a{color:${c.link}}pre,code{white-space:pre-wrap;font-family:ui-monospace,"DejaVu Sans Mono",monospace}blockquote{margin:0 0 0 4px;padding-left:12px;border-left:3px solid rgba(127,127,127,.4);opacity:.85}img{max-width:100%;height:auto}`;
  }
  return `html{color-scheme:light}body{margin:0;padding:16px 20px;background:#fff;color:#000;font:14px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,Cantarell,"Noto Sans",sans-serif;overflow-wrap:break-word}img{max-width:100%;height:auto}table{max-width:100%}`;
}

export function prepareHtml(html: string, options: PrepareOptions): Prepared {
  const purify = DOMPurify(window);
  const counter: Counter = { blocked: 0 };

  purify.addHook("uponSanitizeElement", (node, data) => {
    if (data.tagName === "style" && node.textContent) {
      node.textContent = rewriteCss(node.textContent, options, counter);
    }
  });
  purify.addHook("afterSanitizeAttributes", (node) => {
    const el = node as Element;
    if (!el.getAttribute) return;
    if (el.hasAttribute("style")) {
      el.setAttribute("style", rewriteCss(el.getAttribute("style")!, options, counter));
    }
    const tag = el.tagName.toLowerCase();
    for (const attr of URL_ATTRS) {
      const value = el.getAttribute(attr);
      if (value === null) continue;
      const kind = classifyUrl(value, options.ownHosts);
      if ((tag === "a" || tag === "area") && (attr === "href" || attr === "xlink:href")) {
        if (kind === "remote" || kind === "mailto") {
          el.setAttribute(attr, openLinkHref(options, value));
          el.setAttribute("target", "_top");
          el.setAttribute("rel", "noopener noreferrer");
          if (!el.hasAttribute("title")) el.setAttribute("title", value.trim());
        } else if (kind !== "fragment") {
          el.removeAttribute(attr);
        }
        continue;
      }
      if (kind === "cid") {
        const url = options.cidUrls[cidOf(value)];
        if (url) el.setAttribute(attr, url);
        else el.removeAttribute(attr);
      } else if (kind === "remote") {
        if (options.allowRemote) continue;
        counter.blocked++;
        el.removeAttribute(attr);
        el.setAttribute("data-blocked-src", "");
      } else if (kind === "data" && tag === "img") {
        continue;
      } else {
        el.removeAttribute(attr);
      }
    }
  });

  const root = purify.sanitize(html, {
    WHOLE_DOCUMENT: true,
    RETURN_DOM: true,
    FORBID_TAGS,
    FORBID_ATTR,
    ADD_TAGS: ["style"],
    ALLOW_UNKNOWN_PROTOCOLS: false,
  }) as HTMLElement;

  const styles = [...root.querySelectorAll("style")].map((s) => {
    const text = s.textContent ?? "";
    s.remove();
    return `<style>${text.replace(/<\/style/gi, "<\\/style")}</style>`;
  });
  const body = root.querySelector("body")?.innerHTML ?? root.innerHTML;

  const doc =
    `<!doctype html><html><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${csp(options.allowRemote)}">` +
    `<base href="about:blank">` +
    `<style>${baseStyle(options)}</style>${styles.join("")}</head><body>${body}</body></html>`;
  return { doc, blocked: counter.blocked };
}
