"""Scroll smoothness of the main page's message list in WebKitGTK (not a test), with and
without hardware-accelerated compositing, on a folder of 100,000 messages.

The page comes from a running Orvelle in server mode (port 4420); a user script answers the
page's inbox requests with a synthetic 100,000-message folder, as the browser benchmark does.
The list is scrolled 120 px per frame for 300 frames. Figures per policy: the frame interval
the page saw (median, 95th percentile, share over 25 ms), the view's frames per second the
toolkit painted (what reaches the screen), and the web process's PSS after the scroll.

  /usr/bin/python3 bench/webview_scroll.py                 both policies, one process each
  /usr/bin/python3 bench/webview_scroll.py --policy never  one policy (on-demand, always, never)
Needs DISPLAY (bench/desktop_run.sh starts Xvfb)."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

BASE = "http://127.0.0.1:4420/"

FAKE_FOLDER = r"""
(() => {
  const COUNT = 100000, BATCH = 1000;
  let served = 0;
  const realFetch = window.fetch.bind(window);
  const email = (uid) => ({
    uid, seq: uid, flags: uid % 7 ? ["\\Seen"] : [], size: 100,
    excerpt: `Excerpt of message ${uid}`, content_encoding: "7BIT", parts: { attachments: [] },
    account_name: "Demo", server_folder_name: "inbox", folder_name: "inbox",
    date: new Date(Date.UTC(2026, 0, 1) + uid * 60000).toISOString().slice(0, 19),
    subject: `Message ${uid}`, from: [[`Sender ${uid % 97}`, `s${uid % 97}@example.test`]],
    to: [], send: [], cc: [], bcc: [], reply_to: [], in_reply_to: null,
    message_id: `<m${uid}@example.test>`, references: null,
  });
  const json = (body) => new Response(JSON.stringify(body), {
    headers: { "Content-Type": "application/json" } });
  window.fetch = (input, init) => {
    const url = new URL(typeof input === "string" ? input : input.url, location.href);
    if (url.pathname === "/api/emails/Demo/inbox") {
      if (url.searchParams.get("reset") === "true") served = 0;
      const emails = [];
      for (let i = 0; i < BATCH && served < COUNT; i++, served++) emails.push(email(COUNT - served));
      return Promise.resolve(json({ emails, meta: { count: COUNT, exists: true } }));
    }
    if (url.pathname === "/api/emails/Demo/inbox/sync")
      return Promise.resolve(json({ new_emails: {}, deleted_uids: [], read_uids: [],
                                    meta: { count: COUNT, exists: true } }));
    return realFetch(input, init);
  };
})();
"""

SCROLL = r"""
const list = document.querySelector("[data-testid=message-list]");
const frames = [];
let last = performance.now();
for (let i = 0; i < 300; i++) {
  await new Promise((r) => requestAnimationFrame(r));
  const now = performance.now();
  frames.push(now - last);
  last = now;
  list.scrollTop += 120;
}
return JSON.stringify({ frames, top: list.scrollTop });
"""


def web_process_pss_mb():
    total = 0
    me = os.getpid()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
            if int(stat[stat.rindex(")") + 2:].split()[1]) != me or "WebKitWebProces" not in stat:
                continue
            with open("/proc/%s/smaps_rollup" % name) as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (OSError, StopIteration):
            pass
    return total / 1024


def measure(policy):
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("WebKit2", "4.1")
    from gi.repository import GLib, Gtk, WebKit2

    policies = {"on-demand": WebKit2.HardwareAccelerationPolicy.ON_DEMAND,
                "always": WebKit2.HardwareAccelerationPolicy.ALWAYS,
                "never": WebKit2.HardwareAccelerationPolicy.NEVER}
    Gtk.init(None)
    content = WebKit2.UserContentManager()
    content.add_script(WebKit2.UserScript(FAKE_FOLDER, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                          WebKit2.UserScriptInjectionTime.START, None, None))
    settings = WebKit2.Settings()
    settings.set_hardware_acceleration_policy(policies[policy])
    view = WebKit2.WebView(user_content_manager=content, settings=settings)
    window = Gtk.Window()
    window.set_default_size(1400, 800)
    window.add(view)
    window.show_all()
    # Frames the toolkit painted: each new picture of the page that reaches the window.
    draws = []
    window.get_frame_clock().connect("after-paint", lambda *_: draws.append(time.monotonic()))
    result = {}

    def call(script, done):
        view.call_async_javascript_function(script, -1, None, None, None, None,
                                            lambda v, res: done(v.call_async_javascript_function_finish(res)))

    def scrolled(value):
        result.update(json.loads(value.to_string()))
        result["window"] = (started[0], time.monotonic())
        GLib.timeout_add(1000, Gtk.main_quit)

    started = [0]

    def poll():
        def ready(value):
            if value.to_boolean():
                started[0] = time.monotonic()
                call(SCROLL, scrolled)
            else:
                GLib.timeout_add(100, poll)
        call('return !!document.querySelector("[data-testid=message-list] [role=option]");', ready)
        return False

    view.load_uri(BASE)
    GLib.timeout_add(500, poll)
    GLib.timeout_add_seconds(400, Gtk.main_quit)
    Gtk.main()
    if "frames" not in result:
        raise SystemExit("the list never scrolled")
    start, end = result["window"]
    frames = sorted(result["frames"][1:])
    in_scroll = [t for t in draws if start <= t <= end]
    return {
        "policy": policy,
        "frame_ms_median": round(statistics.median(frames), 1),
        "frame_ms_p95": round(frames[int(len(frames) * 0.95)], 1),
        "frames_over_25ms_pct": round(100 * sum(1 for f in frames if f > 25) / len(frames), 1),
        "draws_per_s": round(len(in_scroll) / max(end - start - 1, 0.001), 1),
        "scrolled_px": result["top"],
        "web_process_pss_mb": round(web_process_pss_mb(), 1),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--policy", choices=["on-demand", "always", "never"])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if args.policy:
        print(json.dumps(measure(args.policy)))
        return
    rows = []
    for policy in ("on-demand", "never"):
        runs = []
        for _ in range(args.runs):
            out = subprocess.run([sys.executable, __file__, "--policy", policy], capture_output=True,
                                 text=True, timeout=450)
            if out.returncode != 0:
                raise SystemExit(out.stderr[-2000:])
            runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
        rows.append({k: (statistics.median(r[k] for r in runs) if k != "policy" else policy)
                     for k in runs[0]})
    print("%-10s %8s %8s %8s %9s %9s" % ("policy", "frame ms", "p95 ms", ">25 ms", "draws/s", "web MB"))
    for r in rows:
        print("%-10s %8.1f %8.1f %7.1f%% %9.1f %9.0f" % (
            r["policy"], r["frame_ms_median"], r["frame_ms_p95"], r["frames_over_25ms_pct"],
            r["draws_per_s"], r["web_process_pss_mb"]))


if __name__ == "__main__":
    main()
