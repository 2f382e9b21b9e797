import { describe, expect, it } from "vitest";
import { classifyUrl, prepareHtml, type PrepareOptions } from "./prepare";
import { linkFromFragment } from "./links";

const OPTIONS: PrepareOptions = {
  allowRemote: false,
  cidUrls: { "chart@example.test": "data:image/png;base64,AAAA" },
  linkBase: "http://127.0.0.1:4420/",
  ownHosts: ["127.0.0.1"],
  kind: "html",
};

function body(html: string, options: Partial<PrepareOptions> = {}) {
  const out = prepareHtml(html, { ...OPTIONS, ...options });
  const doc = new DOMParser().parseFromString(out.doc, "text/html");
  return { ...out, dom: doc, text: out.doc.slice(out.doc.indexOf("<body>")) };
}

describe("prepareHtml removes what could run or submit", () => {
  it.each([
    ["script element", "<p>hi</p><script>parent.x=1</script>", /<script/i],
    ["event handler", '<img src="data:image/png;base64,AA" onerror="parent.x=1">', /onerror/i],
    ["body onload", '<body onload="parent.x=1"><p>hi</p></body>', /onload/i],
    ["javascript: link", '<a href="javascript:parent.x=1">x</a>', /javascript:/i],
    ["entity-encoded javascript: link", '<a href="jav&#x61;script:parent.x=1">x</a>', /script:/i],
    [
      "form and inputs",
      '<form action="https://evil.test/f"><input name="q"><button>go</button></form>',
      /<form|<input|<button|evil\.test/i,
    ],
    [
      "meta refresh",
      '<meta http-equiv="refresh" content="0;url=https://evil.test/">',
      /refresh|evil\.test/i,
    ],
    [
      "iframe, object and embed",
      '<iframe src="https://evil.test/"></iframe><object data="https://evil.test/o"></object><embed src="https://evil.test/e">',
      /<iframe|<object|<embed|evil\.test/i,
    ],
    ["svg script", "<svg><script>parent.x=1</script></svg>", /<script/i],
    ["base element", '<base href="https://evil.test/">', /<base href="https/i],
    ["stylesheet link", '<link rel="stylesheet" href="https://evil.test/x.css">', /evil\.test/i],
    ["target on links", '<a href="#top" target="_blank">x</a>', /_blank/i],
  ])("%s", (_name, html, forbidden) => {
    const { text } = body(html);
    expect(text).not.toMatch(forbidden);
  });
});

describe("prepareHtml blocks remote content until allowed", () => {
  it.each([
    ["tracking pixel", '<img src="https://track.example/p.gif" width="1" height="1">', 1],
    ["protocol-relative image", '<img src="//cdn.example/a.png">', 1],
    [
      "inline style background",
      '<div style="background-image:url(https://cdn.example/bg.png)">x</div>',
      1,
    ],
    [
      "style element background",
      "<style>body{background:url('https://cdn.example/bg.png')}</style>",
      1,
    ],
    ["escaped url() in CSS", "<style>p{background:u\\72 l(https://cdn.example/e.png)}</style>", 1],
    [
      "two images and a background",
      '<img src="https://a.example/1.png"><img src="http://b.example/2.png"><p style="background:url(https://c.example/3.png)">x</p>',
      3,
    ],
  ])("%s", (_name, html, count) => {
    const blocked = body(html);
    expect(blocked.blocked).toBe(count);
    expect(blocked.doc).not.toMatch(/\.example\//);
    if (count > 0) {
      const allowed = body(html, { allowRemote: true });
      expect(allowed.blocked).toBe(0);
      expect(allowed.doc).toMatch(/\.example\//);
    }
  });

  it("@import never loads, allowed or not", () => {
    for (const allowRemote of [false, true]) {
      expect(
        body("<style>@import url('https://evil.test/x.css'); p{color:red}</style>", { allowRemote })
          .doc,
      ).not.toMatch(/evil\.test|@import/);
    }
  });

  it("the policy allows remote images only once allowed, and never scripts or frames", () => {
    const csp = (allowRemote: boolean) =>
      body("<p>x</p>", { allowRemote })
        .dom.querySelector('meta[http-equiv="Content-Security-Policy"]')!
        .getAttribute("content")!;
    expect(csp(false)).toContain("default-src 'none'");
    expect(csp(false)).toMatch(/img-src data:;/);
    expect(csp(true)).toMatch(/img-src data: https: http:/);
    expect(csp(true)).not.toMatch(/script-src|unsafe-eval/);
  });
});

describe("prepareHtml never points at our own server", () => {
  it.each([
    ["relative image", '<img src="/api/settings">'],
    ["own origin image", '<img src="http://127.0.0.1:4420/open-link?url=x">'],
    ["localhost", '<img src="http://localhost:4420/close-window">'],
    ["another loopback address", '<img src="http://127.1.2.3/x">'],
    ["numeric address form", '<img src="http://2130706433/x">'],
    ["relative CSS url", "<style>p{background:url(/api/folders)}</style>"],
    ["relative link", '<a href="/settings">settings</a>'],
  ])("%s, even with remote content allowed", (_name, html) => {
    for (const allowRemote of [false, true]) {
      const { text, blocked } = body(html, { allowRemote });
      expect(text).not.toMatch(
        /\/api\/|open-link|close-window|127\.1\.2\.3|2130706433|href="\/settings/,
      );
      expect(blocked).toBe(0);
    }
  });
});

describe("prepareHtml rewrites", () => {
  it("cid: images become the fetched inline parts, unknown ids are dropped", () => {
    const { dom } = body(
      '<img id="a" src="cid:chart@example.test"><img id="b" src="cid:%3Cchart@example.test%3E"><img id="c" src="cid:missing">',
    );
    expect(dom.getElementById("a")!.getAttribute("src")).toBe("data:image/png;base64,AAAA");
    expect(dom.getElementById("b")!.getAttribute("src")).toBe("data:image/png;base64,AAAA");
    expect(dom.getElementById("c")!.hasAttribute("src")).toBe(false);
  });

  it("links go to the top page's fragment, which gives back only web and mail links", () => {
    const { dom } = body(
      '<a id="w" href="https://example.org/a?b=1&c=2">w</a><a id="m" href="mailto:ana@example.test">m</a><a id="f" href="#sec">f</a>',
    );
    const w = dom.getElementById("w")!;
    expect(w.getAttribute("target")).toBe("_top");
    expect(w.getAttribute("href")!.startsWith("http://127.0.0.1:4420/#orvelle-open=")).toBe(true);
    expect(linkFromFragment(new URL(w.getAttribute("href")!).hash)).toBe(
      "https://example.org/a?b=1&c=2",
    );
    expect(linkFromFragment(new URL(dom.getElementById("m")!.getAttribute("href")!).hash)).toBe(
      "mailto:ana@example.test",
    );
    expect(dom.getElementById("f")!.getAttribute("href")).toBe("#sec");
    expect(linkFromFragment("#orvelle-open=javascript%3Aalert(1)")).toBeNull();
    expect(linkFromFragment("#orvelle-open=%2Fapi%2Fsettings")).toBeNull();
  });

  it("keeps ordinary formatting and inline data images", () => {
    const { dom } = body(
      '<table><tr><td style="color:red"><b>Bold</b> <img src="data:image/png;base64,AAAA"></td></tr></table>',
    );
    expect(dom.querySelector("td")!.getAttribute("style")).toBe("color:red");
    expect(dom.querySelector("img")!.getAttribute("src")).toBe("data:image/png;base64,AAAA");
  });
});

describe("classifyUrl", () => {
  it.each([
    ["https://example.org/x", "remote"],
    ["  HTTP://Example.org", "remote"],
    ["cid:abc", "cid"],
    ["data:image/png;base64,AA", "data"],
    ["mailto:a@b", "mailto"],
    ["#x", "fragment"],
    ["ftp://example.org/x", "refused"],
    ["x.png", "refused"],
    ["https://[::1]/x", "refused"],
    ["java\nscript:alert(1)", "refused"],
  ])("%j is %s", (url, kind) => {
    expect(classifyUrl(url, ["127.0.0.1"])).toBe(kind);
  });
});
