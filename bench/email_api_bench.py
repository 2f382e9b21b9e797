#!/usr/bin/python3
"""End-to-end benchmark of the email API: each figure through HTTP against a real orvelle
process in server mode, beside its floor measured in the same run by a minimal IMAP client
that sends the same commands to the same Dovecot, and Python's imaplib + email package as
the scripted-client peer.

usage: email_api_bench.py --env STACK_ENV --folders NAME:COUNT[,NAME:COUNT] [--repeat N]
(ORVELLE_BINARY and ORVELLE_CLIENT_DIR in the environment, as for the process tests)
"""
import argparse
import codecs
import email
import email.policy
import imaplib
import json
import os
import re
import socket
import ssl
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "tools"))
from orvelle_proc import Orvelle  # noqa: E402

USER, PASSWORD = "alice@example.test", "alice-secret"
HEADER_ITEMS = (b"(FLAGS ENVELOPE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[1]<0.1024> "
                b"BODY.PEEK[HEADER.FIELDS (REFERENCES CONTENT-TRANSFER-ENCODING)])")


def load_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                env[k] = v
    return env


class RawImap:
    """The floor: one TLS socket, commands written by hand, literals skipped over."""

    def __init__(self, port, ca):
        ctx = ssl.create_default_context(cafile=ca)
        self.sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
        self.file = self.sock.makefile("rb")
        self.file.readline()
        self.n = 0

    def run(self, command):
        self.n += 1
        tag = b"r%d" % self.n
        self.sock.sendall(tag + b" " + command + b"\r\n")
        out = []
        while True:
            line = self.file.readline()
            out.append(line)
            if not line or line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK"):
                    raise RuntimeError(b"".join(out[-3:]))
                return b"".join(out)
            m = re.search(rb"\{(\d+)\+?\}\r\n$", line)
            if m:
                out.append(self.file.read(int(m.group(1))))

    def close(self):
        self.sock.close()


def uids_of(search_reply):
    for line in search_reply.split(b"\r\n"):
        if line.startswith(b"* SEARCH"):
            return sorted((int(x) for x in line.split()[2:]), reverse=True)
    return []


def uid_set(uids):
    return b",".join(b"%d" % u for u in uids)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def median_ms(samples):
    return statistics.median(samples) * 1000


def settings(stack, password=True):
    imap = {"username": USER, "host": "127.0.0.1", "port": int(stack["MAILTEST_IMAPS_PORT"]), "ssl": True,
            "ssl_verify_hostname": True}
    smtp = {"username": USER, "host": "127.0.0.1", "port": int(stack["MAILTEST_SMTPS_PORT"]), "ssl": True,
            "tls": False, "ssl_verify_hostname": True}
    if password:
        imap["password"] = smtp["password"] = PASSWORD
    return {"accounts": [{"name": "Bench", "imap_connection": imap, "smtp_connection": smtp,
                          "folders": {"inbox": "INBOX", "save_sent_copies": False}}],
            "system": {"batch_size": 50, "sync_days": 0}}


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def bench_folder(stack, folder, repeat):
    ca = stack["MAILTEST_CA"]
    port = int(stack["MAILTEST_IMAPS_PORT"])
    app_dir = tempfile.mkdtemp(prefix="orvelle-bench-")
    with open(os.path.join(app_dir, "settings.json"), "w") as f:
        json.dump(settings(stack), f)
    orv = Orvelle(env={"SSL_CERT_FILE": ca}, app_dir=app_dir)
    orv.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    orv.env.pop("DISPLAY", None)
    orv.start()
    token = orv.token()
    headers = {"Orvelle-Session-Token": token}
    json_headers = dict(headers, **{"Content-Type": "application/json"})
    path = "/api/emails/Bench/" + folder
    quoted = b'"' + folder.encode() + b'"'

    def get(p):
        status, body, _ = orv.request("GET", p, headers=headers)
        if status != 200:
            raise RuntimeError("%s -> %s %s" % (p, status, body[:300]))
        return json.loads(body)

    rows = {}
    try:
        # Cold first page: a new account (settings replaced, accounts dropped) and an empty cache.
        cold, floor = [], []
        for _ in range(repeat):
            orv.request("DELETE", "/api/settings/cache", headers=headers)
            orv.request("PUT", "/api/settings", headers=json_headers, body=json.dumps(settings(stack)))
            t, page = timed(lambda: get(path + "?reset=true"))
            assert len(page["emails"]) == 50, page["meta"]
            cold.append(t)

            def raw_first():
                c = RawImap(port, ca)
                c.run(b'LOGIN "%s" "%s"' % (USER.encode(), PASSWORD.encode()))
                c.run(b'LIST "" ' + quoted)
                c.run(b"SELECT " + quoted)
                uids = uids_of(c.run(b"UID SEARCH ALL"))
                c.run(b"UID FETCH " + uid_set(uids[:50]) + b" " + HEADER_ITEMS)
                c.close()
                return uids
            t, all_uids = timed(raw_first)
            floor.append(t)
        rows["cold first page (50)"] = (median_ms(cold), median_ms(floor), 1.10)

        # Next page, not cached yet, on the warm pool vs the same session's SELECT + FETCH.
        orv.request("DELETE", "/api/settings/cache", headers=headers)
        orv.request("PUT", "/api/settings", headers=json_headers, body=json.dumps(settings(stack)))
        get(path + "?reset=true")
        raw = RawImap(port, ca)
        raw.run(b'LOGIN "%s" "%s"' % (USER.encode(), PASSWORD.encode()))
        nxt, floor = [], []
        for i in range(repeat):
            t, page = timed(lambda: get(path))
            assert len(page["emails"]) == 50
            nxt.append(t)
            chunk = all_uids[50 * (i + 1):50 * (i + 2)]
            t, _ = timed(lambda: (raw.run(b"SELECT " + quoted), raw.run(b"UID FETCH " + uid_set(chunk) + b" " + HEADER_ITEMS)))
            raw.run(b"UNSELECT")
            floor.append(t)
        rows["next page, uncached (50)"] = (median_ms(nxt), median_ms(floor), None)

        # Warm page from the cache vs a /ping round trip.
        warm, ping = [], []
        for _ in range(repeat):
            t, page = timed(lambda: get(path + "?reset=true"))
            warm.append(t)
            t, _ = timed(lambda: orv.get("/ping"))
            ping.append(t)
        rows["warm page from cache (50)"] = (median_ms(warm), median_ms(ping), 3.0)

        # No-change sync vs UID SEARCH ALL + STATUS.
        get(path + "/sync")  # the first sync stores UIDVALIDITY
        sync, floor = [], []
        raw.run(b"SELECT " + quoted)
        for _ in range(repeat):
            t, data = timed(lambda: get(path + "/sync"))
            assert data["new_emails"] == {}, data
            sync.append(t)
            t, _ = timed(lambda: (raw.run(b"UID SEARCH ALL"), raw.run(b"STATUS " + quoted + b" (UIDVALIDITY)")))
            floor.append(t)
        raw.run(b"UNSELECT")
        rows["no-change sync"] = (median_ms(sync), median_ms(floor), 1.2)

        # Texts of 10 messages vs the body fetches of their parts.
        # The populated folders hold a few messages in charsets no decoder knows, which the
        # texts route refuses; they are left out of the batches.
        def readable(record):
            parts = record["parts"]
            for key in ("html", "plain"):
                charset = parts.get(parts.get(key), {}).get("charset") if key in parts else None
                if charset:
                    try:
                        codecs.lookup(charset)
                    except LookupError:
                        return False
            return True
        records = [r for r in get(path + "?reset=true")["emails"] if readable(r)]
        texts, floor = [], []
        for i in range(repeat):
            start = (i * 10) % max(1, len(records) - 10)
            batch = records[start:start + 10]
            query = "&".join("uid=%d" % r["uid"] for r in batch)
            t, _ = timed(lambda: get(path + "/text?" + query))
            texts.append(t)
            parts = {}
            for r in batch:
                for key in ("html", "plain"):
                    if key in r["parts"]:
                        parts.setdefault(r["parts"][key], []).append(r["uid"])

            def raw_texts():
                raw.run(b"SELECT " + quoted)
                for part, uids in parts.items():
                    raw.run(b"UID FETCH " + uid_set(uids) + b" (BODY[" + part.encode() + b"])")
                raw.run(b"UNSELECT")
            t, _ = timed(raw_texts)
            floor.append(t)
        rows["texts of 10"] = (median_ms(texts), median_ms(floor), 1.2)
        raw.close()

        # Resident memory after paging 1,000 messages.
        get(path + "?reset=true")
        for _ in range(19):
            get(path)
        memory = rss_mb(orv.proc.pid)

        # The scripted-client peer: imaplib + email package, first page and next page.
        # The first page counts from connecting, as the cold page does; the next page is the
        # same session's FETCH, as a scripted client keeps its folder selected.
        def peer():
            start = time.perf_counter()
            ctx = ssl.create_default_context(cafile=ca)
            c = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=ctx)
            c.login(USER, PASSWORD)
            c.select(quoted.decode())
            uids = sorted((int(u) for u in c.uid("SEARCH", None, "ALL")[1][0].split()), reverse=True)
            times = []
            for n, chunk in enumerate((uids[:50], uids[50:100])):
                if n:
                    start = time.perf_counter()
                typ, data = c.uid("FETCH", ",".join(map(str, chunk)),
                                  "(FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER] BODY.PEEK[1]<0.1024>)")
                parser = email.parser.BytesHeaderParser(policy=email.policy.default)
                for item in data:
                    if isinstance(item, tuple) and b"HEADER" in item[0]:
                        msg = parser.parsebytes(item[1])
                        str(msg["Subject"]), str(msg["From"]), str(msg["To"]), msg["Date"]
                times.append(time.perf_counter() - start)
            c.logout()
            return times
        peer_runs = [peer() for _ in range(repeat)]
        rows["imaplib+email first page (peer)"] = (statistics.median(r[0] for r in peer_runs) * 1000,
                                                   rows["cold first page (50)"][0], None)
        rows["imaplib+email next page (peer)"] = (statistics.median(r[1] for r in peer_runs) * 1000,
                                                  rows["next page, uncached (50)"][0], None)
        return rows, memory
    finally:
        orv.cleanup()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--env", required=True)
    ap.add_argument("--folders", required=True, help="NAME:COUNT,...")
    ap.add_argument("--repeat", type=int, default=7)
    a = ap.parse_args()
    stack = load_env(a.env)
    print("%-34s %9s %12s %10s %8s %6s" % ("figure", "orvelle", "floor", "ratio", "goal", ""))
    for spec in a.folders.split(","):
        folder, count = spec.split(":")
        rows, memory = bench_folder(stack, folder, a.repeat)
        print("-- %s messages (%s)" % (count, folder))
        for name, (value, floor, goal) in rows.items():
            ratio = value / floor if floor else float("nan")
            verdict = "" if goal is None else ("ok" if ratio <= goal else "MISSED")
            label = "vs orvelle" if "peer" in name else ("vs /ping" if "warm" in name else "vs raw")
            print("%-34s %7.1fms %8.1fms %s %5.2fx %8s %6s" % (
                name, value, floor, "", ratio, "<=%.2fx" % goal if goal else label, verdict))
        next_page, next_floor, _ = rows["next page, uncached (50)"]
        print("%-34s %7.0f%%  (decoding, caching, JSON, HTTP)" % ("  next page share above the floor",
                                                                   100 * (next_page - next_floor) / next_page))
        print("%-34s %7.1fMB %8s %13s %8s %6s" % ("RSS after paging 1,000", memory, "", "", "<=40MB",
                                                  "ok" if memory <= 40 else "MISSED"))


if __name__ == "__main__":
    main()
