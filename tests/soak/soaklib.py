"""Shared pieces of the soak runs beyond the common test helpers (tests/tools: orvelle_proc
for the binary and its API, mailstack_env for the stack): run sizes, mail populated at scale,
fault proxies that report their figures, and the figures each run reports.

Sizes come from ORVELLE_SOAK_FULL: unset (the --short run that CI does) keeps every run to
well under a minute; "1" gives the long run whose figures go into release notes."""
import contextlib
import email
import email.policy
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
import orvelle_proc  # noqa: E402
from mailstack_env import STACK, USERS, account, imap, run_tag, smtp_records  # noqa: E402,F401
from orvelle_proc import Orvelle, wait_until  # noqa: E402,F401

FULL = os.environ.get("ORVELLE_SOAK_FULL") == "1"
TAG = run_tag("s")


def size(short, full):
    return full if FULL else short


def report(name, figures):
    """One figures line per run: on stdout for ctest's log, appended to ORVELLE_SOAK_FIGURES."""
    line = json.dumps({"run": name, "full": FULL, **figures}, sort_keys=False)
    print("SOAK-FIGURES " + line, flush=True)
    path = os.environ.get("ORVELLE_SOAK_FIGURES")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


def port_lock():
    """The machine-wide lock of port 4420 when scripts/soak asks for it (ctest's
    RESOURCE_LOCK covers the runs inside one ctest)."""
    if os.environ.get("ORVELLE_SOAK_PORT_LOCK") != "1":
        return contextlib.nullcontext()
    return orvelle_proc.port_lock()


# ---- the mail stack

def populate(user, mailbox, count, seed=1):
    out = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "mailstack", "populate.py"),
                          STACK["MAILTEST_DIR"], user,
                          "--count", str(count), "--seed", str(seed), "--mailbox", mailbox],
                         check=True, capture_output=True, text=True)
    return out.stdout


def folder_digests(user, folder):
    """{uid: sha1 of the whole message} and {uid: flags text} of a server folder."""
    conn = imap(user)
    try:
        typ, _ = conn.select('"%s"' % folder)
        if typ != "OK":
            return {}, {}
        typ, data = conn.uid("FETCH", "1:*", "(FLAGS BODY.PEEK[])")
        digests, flags = {}, {}
        for item in data:
            if not isinstance(item, tuple):
                continue
            head = item[0].decode()
            uid = int(re.search(r"UID (\d+)", head).group(1))
            digests[uid] = hashlib.sha1(item[1]).hexdigest()
            flags[uid] = re.search(r"FLAGS \(([^)]*)\)", head).group(1)
        return digests, flags
    finally:
        conn.logout()


def create_folder(user, folder):
    conn = imap(user)
    try:
        conn.create('"%s"' % folder)
    finally:
        conn.logout()


def folder_copies(user, folder, subject):
    """Messages in a server folder with exactly this subject."""
    conn = imap(user)
    try:
        if conn.select('"%s"' % folder)[0] != "OK":
            return 0
        typ, data = conn.uid("SEARCH", None, "SUBJECT", '"%s"' % subject)
        count = 0
        for uid in data[0].split():
            typ, parts = conn.uid("FETCH", uid, "(BODY.PEEK[HEADER])")
            msg = email.message_from_bytes(parts[0][1], policy=email.policy.default)
            if str(msg["Subject"]) == subject:
                count += 1
        return count
    finally:
        conn.logout()


def smtp_messages(subject):
    """Raw bytes of every message the SMTP server accepted with this exact subject."""
    return [raw for _, raw, _ in smtp_records(subject)]


# ---- fault proxy

class Proxy:
    """tests/tools/faultproxy.py in front of the stack's IMAPS port."""

    def __init__(self, *args, target=None):
        target = target or "127.0.0.1:%s" % STACK["MAILTEST_IMAPS_PORT"]
        self.log_path = tempfile.mktemp(prefix="soak-proxy-", suffix=".log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "tools", "faultproxy.py"),
                                      "--target", target, "--lifetime", "3600", *args],
                                     stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        assert first[:1] == ["LISTEN"], first
        self.port = int(first[2])
        self.reader = threading.Thread(target=self._copy, daemon=True)
        self.reader.start()

    def _copy(self):
        for line in self.proc.stdout:
            self.log.write(line)
            self.log.flush()

    def events(self):
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.startswith("{")]

    def figures(self):
        ev = self.events()
        return {"connections": sum(e["event"] == "accept" for e in ev),
                "drops": sum(e["event"] == "drop" for e in ev),
                "stalls": sum(e["event"] == "stall" for e in ev),
                "peak_open": max([e.get("open", 0) for e in ev] or [0])}

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.reader.join(5)
        self.log.close()
        os.unlink(self.log_path)


# ---- the real binary and its API

def settings_file(accounts, system=None):
    return {"accounts": accounts, **({"system": system} if system else {})}


def make_app_dir(accounts, system=None):
    return orvelle_proc.make_app_dir(settings_file(accounts, system), prefix="orvelle-soak-")


def orvelle(app_dir):
    return Orvelle(env={"SSL_CERT_FILE": STACK["MAILTEST_CA"], "HOME": app_dir}, app_dir=app_dir, keyring=False)


class Api(orvelle_proc.Api):
    """The API client with time for a loaded server's answers."""

    def __init__(self, orv, timeout=120):
        super().__init__(orv, timeout)


def q(name):
    return urllib.parse.quote(name, safe="")


def emails(acct, folder, suffix=""):
    return "/api/emails/%s/%s%s" % (q(acct), q(folder), suffix)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def percentile(values, p):
    if not values:
        return 0
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]
