"""Desktop benchmark (not a test): the whole program in app mode under Xvfb + openbox on the
demo account, as a user starts it.

Figures, each the median of the runs:
  - main window painted: the back end's own mark ("Main window painted in {ms} ms", from the
    process's start to the first inbox rows on screen, read from the folder cache);
  - PSS of the process tree (the program, WebKit's web and network processes), summed from
    /proc/<pid>/smaps_rollup, with the inbox shown;
  - the same after opening 50 messages (key j) and the compose window once (key c, then
    closed).
The first start of the app directory fills the folder cache and is not counted.

  python3 bench/desktop_bench.py BINARY [--runs N] [--settle S] [--json FILE]
Runs with ORVELLE_DEBUG on, so the program serves on port 4420: hold the port lock."""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
from desktop import Desktop  # noqa: E402

PAINTED = re.compile(r"Main window painted in (\d+) ms")
NO_SESSION_BUS = "unix:path=/nonexistent/orvelle-bench-bus"


def children():
    """Map of parent pid to child pids, from /proc."""
    tree = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        tree.setdefault(ppid, []).append(int(name))
    return tree


def process_tree(pid):
    tree = children()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(tree.get(p, []))
    return out


def pss_kb(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def cpu_seconds(pid):
    """CPU time (user + system) the process and its descendants have used so far."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for p in process_tree(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        # utime, stime, cutime, cstime: fields 14 to 17, the 12th to 15th after ")".
        total += sum(int(v) for v in fields[11:15])
    return total / ticks


def tree_pss(pid):
    """(total MB, {process name: MB}) over the process and its descendants."""
    parts = {}
    for p in process_tree(pid):
        name = process_name(p)
        parts[name] = parts.get(name, 0) + pss_kb(p) / 1024
    return sum(parts.values()), parts


class Run:
    """One start of the program on the bench's app directory."""

    def __init__(self, binary, app_dir, desktop):
        self.app_dir = app_dir
        self.desktop = desktop
        self.out_path = os.path.join(app_dir, "stdout.txt")
        env = dict(desktop.env)
        for key in list(env):
            if key.startswith("ORVELLE_") or key.startswith("WEBKIT_"):
                del env[key]
        env.update({
            "ORVELLE_APP_DIR": app_dir,
            "ORVELLE_MODE": "app",
            "ORVELLE_DEBUG": "on",
            "ORVELLE_FAKE_IMAP": "on",
            "HOME": os.path.join(app_dir, "home"),
            "XDG_CACHE_HOME": os.path.join(app_dir, "home", ".cache"),
            "XDG_DATA_HOME": os.path.join(app_dir, "home", ".local", "share"),
            "DBUS_SESSION_BUS_ADDRESS": NO_SESSION_BUS,
        })
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([binary], env=env, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)

    def log(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_painted(self, timeout=90):
        deadline = time.time() + timeout
        while time.time() < deadline:
            match = PAINTED.search(self.log())
            if match:
                self.cpu_at_paint = cpu_seconds(self.proc.pid)
                return int(match.group(1))
            if self.proc.poll() is not None:
                raise RuntimeError("orvelle exited with %s:\n%s" % (self.proc.returncode, self.log()[-3000:]))
            time.sleep(0.02)
        raise RuntimeError("no paint mark within %d s:\n%s" % (timeout, self.log()[-3000:]))

    def windows(self, count, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.desktop.windows()
            if len(found) >= count:
                return found
            time.sleep(0.1)
        raise RuntimeError("expected %d windows, found %s" % (count, self.desktop.windows()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        # Let WebKit's processes go before the next run counts its tree.
        time.sleep(0.5)


# The demo folders hold nine messages: down the inbox and back up again, 50 openings, each of
# a message other than the one shown.
OPEN_KEYS = ["j"] * 9 + (["k"] * 8 + ["j"] * 8) * 2 + ["k"] * 8 + ["j"]


def open_messages_and_compose(run, shots):
    """Opens 50 messages with j and k, then compose with c, then closes compose again."""
    main = run.windows(1)[0]
    run.desktop.keys(main, *OPEN_KEYS, delay_ms=150)
    time.sleep(1)
    if shots:
        run.desktop.screenshot(main, os.path.join(shots, "after-messages.png"))
    run.desktop.keys(main, "c")
    both = run.windows(2)
    compose = [w for w in both if w != main][0]
    time.sleep(2)
    if shots:
        run.desktop.screenshot(compose, os.path.join(shots, "compose.png"))
    run.desktop.keys(compose, "alt+F4")
    deadline = time.time() + 10
    while time.time() < deadline and len(run.desktop.windows()) > 1:
        time.sleep(0.1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=int(os.environ.get("ORVELLE_BENCH_RUNS", 5)))
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds between the paint mark and the PSS sample")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--shots", help="keep screenshots in this directory")
    args = parser.parse_args()

    app_dir = tempfile.mkdtemp(prefix="orvelle-desktop-bench-")
    with open(os.path.join(ROOT, "scripts", "demo-settings.json")) as f:
        settings = json.load(f)
    # Icons would be looked up on the internet.
    settings["system"] = {"load_contact_icons": False}
    with open(os.path.join(app_dir, "settings.json"), "w") as f:
        json.dump(settings, f)
    os.makedirs(os.path.join(app_dir, "home"))
    if args.shots:
        os.makedirs(args.shots, exist_ok=True)

    desktop = Desktop()
    painted, cpu, idle, idle_parts, busy, busy_parts = [], [], [], [], [], []
    try:
        # The first start creates the account and fills the folder cache.
        first = Run(args.binary, app_dir, desktop)
        first_paint = first.wait_painted(120)
        first.stop()
        for i in range(args.runs):
            run = Run(args.binary, app_dir, desktop)
            try:
                painted.append(run.wait_painted())
                cpu.append(run.cpu_at_paint)
                time.sleep(args.settle)
                total, parts = tree_pss(run.proc.pid)
                idle.append(total)
                idle_parts.append(parts)
                if args.shots and i == 0:
                    run.desktop.screenshot(run.windows(1)[0], os.path.join(args.shots, "inbox.png"))
                open_messages_and_compose(run, args.shots if i == 0 else None)
                if args.shots and i == 0:
                    shutil.copy(run.out_path, os.path.join(args.shots, "log.txt"))
                time.sleep(args.settle)
                total, parts = tree_pss(run.proc.pid)
                busy.append(total)
                busy_parts.append(parts)
            finally:
                run.stop()
    finally:
        desktop.close()
        shutil.rmtree(app_dir, ignore_errors=True)

    def median_parts(samples):
        names = sorted({n for s in samples for n in s})
        return {n: statistics.median(s.get(n, 0) for s in samples) for n in names}

    def parts_text(parts):
        return ", ".join("%s %.0f" % (n, v) for n, v in sorted(parts.items(), key=lambda kv: -kv[1]) if v >= 1)

    figures = {
        "painted_ms": statistics.median(painted),
        "painted_ms_runs": painted,
        "first_start_painted_ms": first_paint,
        "cpu_s_to_paint": round(statistics.median(cpu), 2),
        "pss_inbox_mb": round(statistics.median(idle), 1),
        "pss_inbox_parts_mb": median_parts(idle_parts),
        "pss_after_50_and_compose_mb": round(statistics.median(busy), 1),
        "pss_after_parts_mb": median_parts(busy_parts),
    }
    rows = [
        ("main window painted (folder cache)", "%d ms" % figures["painted_ms"],
         "median of %d: %s; first start %d ms; goal 1000 ms" % (len(painted), painted, first_paint)),
        ("CPU until painted (whole tree)", "%.2f s" % figures["cpu_s_to_paint"],
         "user + system of the program and WebKit's processes; load average %.1f" % os.getloadavg()[0]),
        ("PSS, inbox shown", "%.0f MB" % figures["pss_inbox_mb"],
         parts_text(figures["pss_inbox_parts_mb"]) + "; goal 150 MB"),
        ("PSS, after 50 messages + compose", "%.0f MB" % figures["pss_after_50_and_compose_mb"],
         parts_text(figures["pss_after_parts_mb"]) + "; goal 200 MB"),
    ]
    w0 = max(len(r[0]) for r in rows)
    w1 = max(len(r[1]) for r in rows)
    print("%s  %s  note" % ("measure".ljust(w0), "value".rjust(w1)))
    for a, b, c in rows:
        print("%s  %s  %s" % (a.ljust(w0), b.rjust(w1), c))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)


if __name__ == "__main__":
    main()
