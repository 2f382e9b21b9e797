"""Shared pieces of the soak runs: the test mail stack, fault proxies, the real binary and
its HTTP API, and the figures each run reports.

Sizes come from ORVELLE_SOAK_FULL: unset (the --short run that CI does) keeps every run to
well under a minute; "1" gives the long run whose figures go into release notes."""
import contextlib
import fcntl
import hashlib
import http.client
import imaplib
import json
import os
import re
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
from orvelle_proc import Orvelle  # noqa: E402

FULL = os.environ.get("ORVELLE_SOAK_FULL") == "1"
USERS = {"alice@example.test": "alice-secret", "bob@example.test": 'b0b pass "q" \\x'}
TAG = "s%d" % os.getpid()


def size(short, full):
    return full if FULL else short


def load_stack():
    env = {}
    with open(os.environ["ORVELLE_MAILSTACK_ENV"]) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.rstrip("\n").split("=", 1)
                env[k] = v.strip("'\"")
    return env


STACK = load_stack()


def report(name, figures):
    """One figures line per run: on stdout for ctest's log, appended to ORVELLE_SOAK_FIGURES."""
    line = json.dumps({"run": name, "full": FULL, **figures}, sort_keys=False)
    print("SOAK-FIGURES " + line, flush=True)
    path = os.environ.get("ORVELLE_SOAK_FIGURES")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


@contextlib.contextmanager
def port_lock():
    """Holds the machine-wide lock of port 4420 when scripts/soak asks for it (ctest's
    RESOURCE_LOCK covers the runs inside one ctest)."""
    if os.environ.get("ORVELLE_SOAK_PORT_LOCK") != "1":
        yield
        return
    with open("/tmp/orvelle-port4420.lock", "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


# ---- the mail stack

def populate(user, mailbox, count, seed=1):
    out = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "mailstack", "populate.py"),
                          STACK["MAILTEST_DIR"], user,
                          "--count", str(count), "--seed", str(seed), "--mailbox", mailbox],
                         check=True, capture_output=True, text=True)
    return out.stdout


def imap(user):
    ctx = ssl.create_default_context(cafile=STACK["MAILTEST_CA"])
    conn = imaplib.IMAP4_SSL("127.0.0.1", int(STACK["MAILTEST_IMAPS_PORT"]), ssl_context=ctx)
    conn.login(user, USERS[user])
    return conn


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


def account(name, user, port=None, save_sent_copies=True):
    port = port or int(STACK["MAILTEST_IMAPS_PORT"])
    return {
        "name": name,
        "imap_connection": {"username": user, "password": USERS[user], "host": "127.0.0.1",
                            "port": port, "ssl": True, "ssl_verify_hostname": True},
        "smtp_connection": {"username": user, "password": USERS[user], "host": "127.0.0.1",
                            "port": int(STACK["MAILTEST_SMTPS_PORT"]), "ssl": True, "tls": False,
                            "ssl_verify_hostname": True},
        "folders": {"save_sent_copies": save_sent_copies, "copy_on_move": False, "inbox": "INBOX",
                    "archive": "Archive", "drafts": "Drafts", "trash": "Trash", "spam": "Junk",
                    "sent": "Sent"},
    }


def smtp_messages(subject):
    """Raw bytes of every message the SMTP server accepted with this exact subject."""
    import base64
    import email
    import email.policy
    out = []
    with open(STACK["MAILTEST_SMTP_LOG"]) as f:
        for line in f:
            record = json.loads(line)
            if record.get("event") != "message":
                continue
            raw = base64.b64decode(record["data_b64"])
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            if str(msg["Subject"] or "") == subject:
                out.append(raw)
    return out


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
    app_dir = tempfile.mkdtemp(prefix="orvelle-soak-")
    with open(os.path.join(app_dir, "settings.json"), "w") as f:
        json.dump(settings_file(accounts, system), f)
    return app_dir


def orvelle(app_dir):
    orv = Orvelle(env={"SSL_CERT_FILE": STACK["MAILTEST_CA"], "HOME": app_dir}, app_dir=app_dir)
    # no D-Bus session: the secret store keeps passwords in its encrypted file
    orv.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return orv


class Api:
    """Token-gated calls on a running orvelle; safe to share between threads."""

    def __init__(self, orv, timeout=120):
        self.token = orv.token()
        self.timeout = timeout

    def call(self, method, path, body=None):
        headers = {"Orvelle-Session-Token": self.token, "Host": "127.0.0.1:4420"}
        data = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = json.dumps(body)
        conn = http.client.HTTPConnection("127.0.0.1", 4420, timeout=self.timeout)
        try:
            conn.request(method, path, body=data, headers=headers)
            res = conn.getresponse()
            raw = res.read()
            return res.status, raw, res.getheader("Content-Type") or ""
        finally:
            conn.close()

    def json(self, method, path, body=None):
        status, raw, ctype = self.call(method, path, body)
        data = json.loads(raw) if ctype.startswith("application/json") else raw
        return status, data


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


def wait_until(predicate, timeout=20, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return False
