#!/usr/bin/python3
"""End-to-end benchmark of the email API: each figure through HTTP against a real orvelle
process in server mode, beside its floor measured in the same run by a minimal IMAP client
that keeps the folder selected (as any long-lived client would), and Python's imaplib +
email package as the scripted-client peer, a short script any user could write.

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
import shutil
import socket
import ssl
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "tools"))
from orvelle_proc import Orvelle  # noqa: E402

USER, PASSWORD = "alice@example.test", "alice-secret"
# imaplib refuses a response line over 1,000,000 bytes; UID SEARCH ALL on a million
# messages answers with one of about 7 MB, as a script on such a folder would have to allow.
imaplib._MAXLINE = 64 * 1024 * 1024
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


def peer_headers(c, chunk):
    """The imaplib peer's page: header fields parsed by the email package."""
    typ, data = c.uid("FETCH", ",".join(map(str, chunk)),
                      "(FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER] BODY.PEEK[1]<0.1024>)")
    parser = email.parser.BytesHeaderParser(policy=email.policy.default)
    for item in data:
        if isinstance(item, tuple) and b"HEADER" in item[0]:
            msg = parser.parsebytes(item[1])
            str(msg["Subject"]), str(msg["From"]), str(msg["To"]), msg["Date"]


def peer_session_with_first_page(port, ca, quoted):
    """The imaplib peer from connecting through its first page: (session, UIDs newest first)."""
    ctx = ssl.create_default_context(cafile=ca)
    c = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=ctx)
    c.login(USER, PASSWORD)
    c.select(quoted.decode())
    uids = sorted((int(u) for u in c.uid("SEARCH", None, "ALL")[1][0].split()), reverse=True)
    peer_headers(c, uids[:50])
    return c, uids


def peer_first_page(port, ca, quoted):
    """The imaplib peer's first page, from connecting."""
    peer_session_with_first_page(port, ca, quoted)[0].logout()


def bench_folder(stack, folder, repeat):
    ca = stack["MAILTEST_CA"]
    port = int(stack["MAILTEST_IMAPS_PORT"])
    app_dir = tempfile.mkdtemp(prefix="orvelle-bench-")
    with open(os.path.join(app_dir, "settings.json"), "w") as f:
        json.dump(settings(stack), f)
    def start():
        proc = Orvelle(env={"SSL_CERT_FILE": ca}, app_dir=app_dir)
        proc.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        proc.env.pop("DISPLAY", None)
        proc.start()
        return proc
    orv = start()
    headers = {"Orvelle-Session-Token": orv.token()}
    json_headers = dict(headers, **{"Content-Type": "application/json"})
    path = "/api/emails/Bench/" + folder
    quoted = b'"' + folder.encode() + b'"'
    # The account as a user has it after setting it up: its password moved from the settings
    # file into the secret store, which the first process to read the settings does.
    orv.request("PUT", "/api/settings", headers=json_headers, body=json.dumps(settings(stack)))

    def get(p):
        return timed_get(p)[1]

    def timed_get(p):
        # The HTTP exchange only: decoding the reply is the client's work (a browser's in the
        # application), and Python's json.loads of a page (80 KB) takes longer than Orvelle
        # takes to serve it from the cache.
        t, (status, body, _) = timed(lambda: orv.request("GET", p, headers=headers))
        if status != 200:
            raise RuntimeError("%s -> %s %s" % (p, status, body[:300]))
        return t, json.loads(body)

    rows = {}
    try:
        # Cold first page: a new process started on the set-up account, its cache directory
        # (folder cache and contacts) removed; timed from the request, after the process
        # answered a ping.
        cold, floor, peer_cold = [], [], []
        for _ in range(repeat):
            orv.stop()
            shutil.rmtree(os.path.join(app_dir, "cache"), ignore_errors=True)
            orv = start()
            headers["Orvelle-Session-Token"] = json_headers["Orvelle-Session-Token"] = orv.token()
            orv.get("/ping")
            t, page = timed_get(path + "?reset=true")
            assert len(page["emails"]) == 50, page["meta"]
            cold.append(t)

            def raw_first():
                c = RawImap(port, ca)
                c.run(b'LOGIN "%s" "%s"' % (USER.encode(), PASSWORD.encode()))
                # A failed SELECT would say the folder is missing: no LIST needed.
                c.run(b"SELECT " + quoted)
                uids = uids_of(c.run(b"UID SEARCH ALL"))
                c.run(b"UID FETCH " + uid_set(uids[:50]) + b" " + HEADER_ITEMS)
                c.close()
                return uids
            t, all_uids = timed(raw_first)
            floor.append(t)
            # The peer's first page in the same round: the server's cost for a first FETCH
            # after SELECT depends on what the folder went through, so figures taken at
            # another point of the run do not compare.
            t, _ = timed(lambda: peer_first_page(port, ca, quoted))
            peer_cold.append(t)
        rows["cold first page (50)"] = (median_ms(cold), median_ms(floor), 1.10)

        # Next page, not cached yet, on the warm pool vs the same session's SELECT + FETCH.
        orv.request("DELETE", "/api/settings/cache", headers=headers)
        orv.request("PUT", "/api/settings", headers=json_headers, body=json.dumps(settings(stack)))
        get(path + "?reset=true")
        raw = RawImap(port, ca)
        raw.run(b'LOGIN "%s" "%s"' % (USER.encode(), PASSWORD.encode()))
        raw.run(b"SELECT " + quoted)  # kept selected from here on
        nxt, floor = [], []
        for i in range(repeat):
            t, page = timed_get(path)
            assert len(page["emails"]) == 50
            nxt.append(t)
            chunk = all_uids[50 * (i + 1):50 * (i + 2)]
            t, _ = timed(lambda: raw.run(b"UID FETCH " + uid_set(chunk) + b" " + HEADER_ITEMS))
            floor.append(t)
        rows["next page, uncached (50)"] = (median_ms(nxt), median_ms(floor), None)

        # Warm page from the cache vs a /ping round trip: sub-millisecond figures, so many
        # interleaved rounds after a few untimed ones (a handful of samples on a shared
        # machine gave medians from 3x to 6x for the same build).
        for _ in range(10):
            get(path + "?reset=true")
            orv.get("/ping")
        warm, ping = [], []
        for _ in range(max(repeat * 15, 100)):
            t, page = timed_get(path + "?reset=true")
            warm.append(t)
            t, _ = timed(lambda: orv.get("/ping"))
            ping.append(t)
        rows["warm page from cache (50)"] = (median_ms(warm), median_ms(ping), 3.0)

        # No-change sync vs UID SEARCH ALL + STATUS.
        get(path + "/sync")  # the first sync stores UIDVALIDITY
        sync, floor = [], []
        for _ in range(repeat):
            t, data = timed_get(path + "/sync")
            assert data["new_emails"] == {}, data
            sync.append(t)
            t, _ = timed(lambda: raw.run(b"UID SEARCH ALL"))
            floor.append(t)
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
        # The peer reads the same batches on its own selected session in the same rounds, so
        # that it meets the same server state (the flags the others' reads just set).
        peer_session = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=ssl.create_default_context(cafile=ca))
        peer_session.login(USER, PASSWORD)
        peer_session.select(quoted.decode())
        # The batches are marked unread from a session of their own: a reader whose session
        # had marked them itself would not pay for learning of another session's change,
        # which Orvelle and the peer do (~2 ms of a 10k batch here).
        marker = RawImap(port, ca)
        marker.run(b'LOGIN "%s" "%s"' % (USER.encode(), PASSWORD.encode()))
        marker.run(b"SELECT " + quoted)
        texts, floor, peer_texts = [], [], []
        # Three times the rounds of the other rows: each round's figures swing with the
        # server's work of marking the batch read.
        for i in range(3 * repeat):
            start = (i * 10) % max(1, len(records) - 10)
            batch = records[start:start + 10]
            query = "&".join("uid=%d" % r["uid"] for r in batch)
            # Reading a message marks it read, and marking costs the server more than the
            # read (a rename per message in a maildir): whoever reads a batch first would pay
            # for all three. Each reader meets the batch unread, as a user opening new mail does.
            batch_uids = uid_set([r["uid"] for r in batch])

            def unread():
                marker.run(b"UID STORE " + batch_uids + b" -FLAGS.SILENT (\\Seen)")
            unread()
            t, _ = timed_get(path + "/text?" + query)
            texts.append(t)
            parts, part_sets = {}, {}
            for r in batch:
                wanted = []
                for key in ("html", "plain"):
                    if key in r["parts"]:
                        parts.setdefault(r["parts"][key], []).append(r["uid"])
                        wanted.append(r["parts"][key])
                part_sets.setdefault(tuple(wanted), []).append(r["uid"])

            # The floor reads each message's parts with one FETCH, as Orvelle does: a second
            # FETCH of a message just marked read costs the server nearly as much again. The
            # peer reads one part number per FETCH, as a script naturally would.
            def raw_texts():
                for wanted, uids in part_sets.items():
                    sections = b" ".join(b"BODY[" + part.encode() + b"]" for part in wanted)
                    raw.run(b"UID FETCH " + uid_set(uids) + b" (" + sections + b")")
            unread()
            t, _ = timed(raw_texts)
            floor.append(t)

            def peer_read():
                for part, part_uids in parts.items():
                    typ, data = peer_session.uid("FETCH", ",".join(map(str, part_uids)), "(BODY[%s])" % part)
                    for item in data:
                        if isinstance(item, tuple):
                            item[1].decode("utf-8", "replace")
            unread()
            t, _ = timed(peer_read)
            peer_texts.append(t)
        peer_session.logout()
        rows["texts of 10"] = (median_ms(texts), median_ms(floor), 1.2)
        marker.close()
        raw.close()

        # Resident memory after paging 1,000 messages, and after 10,000 (flat is the goal).
        get(path + "?reset=true")
        memory = {}
        for n in range(1, 201):
            if n * 50 > len(all_uids):
                break
            get(path)
            if n * 50 in (1000, 10000):
                memory[n * 50] = rss_mb(orv.proc.pid)

        # The scripted-client peer: imaplib + email package beside every figure. The first
        # page counts from connecting, as the cold page does; the rest run on its session,
        # which keeps the folder selected as a script does.
        def peer():
            out = {}
            c, uids = peer_session_with_first_page(port, ca, quoted)
            start = time.perf_counter()
            peer_headers(c, uids[50:100])
            out["next"] = time.perf_counter() - start
            start = time.perf_counter()
            c.uid("SEARCH", None, "ALL")
            out["sync"] = time.perf_counter() - start
            c.logout()
            return out
        peer_runs = [peer() for _ in range(repeat)]
        rows["cold first page (50)"] += (median_ms(peer_cold),)
        rows["texts of 10"] += (median_ms(peer_texts),)
        for key, row in (("next", "next page, uncached (50)"), ("sync", "no-change sync")):
            rows[row] += (statistics.median(r[key] for r in peer_runs) * 1000,)
        rows["warm page from cache (50)"] += (None,)
        return rows, memory
    finally:
        orv.cleanup()


GOALS = {
    "cold first page (50)": "<=1.10x raw",
    "next page, uncached (50)": "< imaplib",
    "warm page from cache (50)": "<=3x ping",
    "no-change sync": "<=1.2x raw",
    "texts of 10": "<=1.2x raw",
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--env", required=True)
    ap.add_argument("--folders", required=True, help="NAME:COUNT,...")
    ap.add_argument("--repeat", type=int, default=7)
    a = ap.parse_args()
    stack = load_env(a.env)
    print("%-28s %9s %9s %9s %8s %8s %-12s %s" % ("figure (median ms)", "orvelle", "reference", "imaplib",
                                                 "x ref", "x imapl", "goal", ""))
    for spec in a.folders.split(","):
        folder, count = spec.split(":")
        rows, memory = bench_folder(stack, folder, a.repeat)
        print("-- %s messages (%s)" % (count, folder))
        for name, (value, floor, goal, peer) in rows.items():
            ratio = value / floor if floor else float("nan")
            if goal is None:
                met = peer is not None and value < peer
            else:
                met = ratio <= goal and (peer is None or value < peer)
            print("%-28s %9.1f %9.1f %9s %7.2fx %8s %-12s %s" % (
                name, value, floor, "%.1f" % peer if peer else "-", ratio,
                "%.2fx" % (value / peer) if peer else "-", GOALS[name], "ok" if met else "MISSED"))
        for n, mb in sorted(memory.items()):
            print("%-28s %8.1fMB %9s %9s %8s %8s %-12s %s" % ("RSS after paging %d" % n, mb, "", "", "", "",
                                                              "<=40MB", "ok" if mb <= 40 else "MISSED"))


if __name__ == "__main__":
    main()
