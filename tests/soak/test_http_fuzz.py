"""HTTP frame under hostile bytes: malformed request lines, headers, bodies and paths sent
over raw sockets to the real binary (fake IMAP, every outside address pointed at a closed
loopback port). Every request must end in a well-formed reply below 500 or in a closed
connection, within the time limit; the process must stay up and keep answering /ping.
Requests that would open a browser, a window or a file dialog are never sent."""
import json
import os
import random
import re
import socket
import time
import unittest
import urllib.parse

from soaklib import ROOT, make_app_dir, port_lock, report, rss_kb, size
from orvelle_proc import Orvelle

REQUESTS = size(1500, 20000)
BUDGET = size(60, 300)  # seconds: the run holds the port lock, so it also ends when this is spent
READ_LIMIT = 15  # seconds for a reply; longer is a hang
CLOSED = "127.0.0.1:9"  # the discard port: nothing listens there
# These fail through the unexpected-failure handler (500) by design, and are the only 500s
# taken as an answer here: request data of the wrong type (a body sent without the JSON
# content type, a field that is not a list of UIDs, an argument that is no integer), an
# account name that no account has, and an icon look-up that meets no network (every outside
# service is a closed port here).
BY_DESIGN_500 = re.compile(rb'^HTTP/1\.1 500 .*"error_name":"(TypeError|ValueError|HttpsError'
                           rb'|KeyError","error_message":"Unknown account: )', re.S)
# Routes with effects outside the process (a browser, windows, dialogs) or that look up
# outside services (account discovery, updates): never fuzzed.
NEVER = re.compile(r"open-link|open-window|select-files|close-window|maximize|minimize|/account|update", re.I)

BASE_PATHS = [
    "/", "/ping", "/meta", "/settings", "/contacts", "/send", "/send/7", "/create-send",
    "/meta-file/changelog.md", "/contact-icon/someone%40example.test",
    "/api/settings", "/api/folders", "/api/contacts", "/api/contacts/1",
    "/api/emails/Demo/inbox?reset=true", "/api/emails/Demo/inbox?batch_size=5",
    "/api/emails/Demo/inbox/sync", "/api/emails/Demo/inbox/text?uid=1&uid=2",
    "/api/emails/Demo/inbox/3/1", "/api/emails/Demo/inbox/3/1/download",
    "/api/emails/Demo/inbox/move", "/api/emails/Demo/inbox/copy", "/api/emails/Demo/inbox/star",
    "/api/emails/Demo/inbox/unstar", "/api/emails/Demo", "/api/settings/cache", "/api/settings/window",
]
BODIES = [
    b"", b"{}", b"[]", b"null", b'{"message_uids": [1, 2], "new_folder": "archive"}',
    b'{"message_uids": "x"}', b'{"message_uids": [1e400]}', b'{"to": "a@b.test", "subject": "s", "text": "t"}',
    b'{"name": "N", "email": "n@example.test"}', b'{"accounts": [], "system": {"batch_size": 5}}',
    b"[" * 5000 + b"]" * 5000, b'{"a":' * 3000 + b"1" + b"}" * 3000, b"\xff\xfe\x00{",
    b'{"message_uids": [' + b",".join(b"%d" % i for i in range(20000)) + b"]}",
]
METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "TRACE", "CONNECT", "G\x00T", "get", ""]
HEADER_NAMES = ["Host", "Content-Length", "Content-Type", "Transfer-Encoding", "Orvelle-Session-Token",
                "Connection", "Accept-Encoding", "Cookie", "Origin", "Referer", "Range", "Expect"]


def mutate_path(rng, path):
    choice = rng.randrange(12)
    if choice == 0:
        return path + "/" + "a" * rng.choice([255, 4096, 70000])
    if choice == 1:
        return path.replace("/", "/../", 1) if rng.random() < 0.5 else "/.." * rng.randrange(1, 20) + "/etc/passwd"
    if choice == 2:
        return path + rng.choice(["%", "%z", "%zz", "%00", "%2f..%2f", "%ff%fe", "%c0%af", "?%", "?a=%"])
    if choice == 3:
        return path.replace("Demo", rng.choice(["", "%00", "D%2Fe", "\u00e9".encode().decode("latin-1"), "x" * 5000]))
    if choice == 4:
        return path.replace("inbox", rng.choice(["", "..", "%2F", "INBOX%00", "a" * 3000, "%E2%82"]))
    if choice == 5:
        return re.sub(r"\d+", lambda m: rng.choice(["-1", "0", "99999999999999999999999", "1e5", "x", ""]), path)
    if choice == 6:
        return "http://127.0.0.1:4420" + path if rng.random() < 0.5 else "*"
    if choice == 7:
        return path + "?" + "&".join("uid=%d" % rng.randrange(-5, 10**6) for _ in range(rng.randrange(1, 3000)))
    if choice == 8:
        return path + "?" + rng.choice(["reset=maybe", "batch_size=-1", "batch_size=9e99", "uid=", "uid",
                                        "reset&reset=true&reset=false", "=&=&", "a=b=c"])
    if choice == 9:
        return path.replace("/", "//") if rng.random() < 0.5 else path + "#frag"
    if choice == 10:
        raw = bytearray(path.encode("latin-1", "replace"))
        for _ in range(rng.randrange(1, 4)):
            raw[rng.randrange(len(raw))] = rng.randrange(256)
        return raw.decode("latin-1")
    return path


def build_request(rng, token):
    """One request as bytes, from a sane base with one to three faults, and whether its
    framing may leave the server waiting for more (then the sender closes its side)."""
    method = rng.choice(["GET", "GET", "POST", "PUT", "DELETE"])
    path = rng.choice(BASE_PATHS)
    body = rng.choice(BODIES) if method != "GET" or rng.random() < 0.1 else b""
    headers = [("Host", "127.0.0.1:4420")]
    if rng.random() < 0.9:
        headers.append(("Orvelle-Session-Token", token))
    if body or rng.random() < 0.3:
        headers.append(("Content-Type", rng.choice(["application/json", "text/plain", "application/json; charset=utf-16",
                                                    "multipart/form-data; boundary=", ""])))
    version = "HTTP/1.1"
    length = str(len(body))
    faults = rng.randrange(1, 4)
    raw_tail = b""
    framing = False
    for _ in range(faults):
        kind = rng.randrange(11)
        framing = framing or kind in (4, 5, 9, 10)
        if kind == 0:
            method = rng.choice(METHODS)
        elif kind in (1, 2):
            path = mutate_path(rng, path)
        elif kind == 3:
            version = rng.choice(["HTTP/1.0", "HTTP/2.0", "HTTP/1.1x", "HTTP/9", "", "http/1.1", "HTTP/1.1 extra"])
        elif kind == 4:
            length = rng.choice(["-1", "abc", "99999999999999999999", str(len(body) + 100), "0", " 5", "1,2",
                                 str(max(len(body) - 3, 0))])
        elif kind == 5:
            headers.append(("Transfer-Encoding", rng.choice(["chunked", "gzip, chunked", "identity", "chunked, chunked"])))
            if rng.random() < 0.7:
                body = rng.choice([b"5\r\nhello\r\n0\r\n\r\n", b"zz\r\n", b"ffffffffffffffff\r\nx\r\n", b"3\r\nab",
                                   b"-1\r\n\r\n", b"0\r\n" + b"X-Trailer: 1\r\n" * 100 + b"\r\n"])
                length = None
        elif kind == 6:
            name = rng.choice(HEADER_NAMES)
            framing = framing or name in ("Content-Length", "Transfer-Encoding", "Expect")
            value = rng.choice(["", " ", "\x00", "a" * rng.choice([100, 9000, 70000]), "\u00ff\u00fe",
                                "x\r\nInjected: 1", token + "x", "1, 2", "chunked"])
            headers.append((name, value))
        elif kind == 7:
            headers.extend(("X-Many-%d" % i, "v") for i in range(rng.choice([100, 1000, 5000])))
        elif kind == 8:
            headers = [(n, v) for n, v in headers if n != "Host" or rng.random() < 0.3]
            if rng.random() < 0.5:
                headers.append(("Host", rng.choice(["evil.example", "127.0.0.1:4420, other", "", "localhost"])))
        elif kind == 9:
            raw_tail = rng.choice([b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:4420\r\n\r\n",  # pipelined
                                   b"\x00" * 100, os.urandom(rng.randrange(1, 2000))])
        else:
            body = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 3000))) if rng.random() < 0.5 \
                else body[: rng.randrange(len(body) + 1)]
    line_end = rng.choice([b"\r\n"] * 9 + [b"\n"])
    head = ("%s %s %s" % (method, path, version)).strip().encode("latin-1", "replace") + line_end
    if length is not None and (body or method in ("POST", "PUT") or rng.random() < 0.2):
        headers.append(("Content-Length", length))
    for name, value in headers:
        head += ("%s: %s" % (name, value)).encode("latin-1", "replace") + line_end
    return method, path, head + line_end + body + raw_tail, framing


def never_sent(method, path):
    decoded = urllib.parse.unquote(urllib.parse.unquote(path))
    if NEVER.search(decoded) or NEVER.search(path):
        return True
    # sending and saving a draft of the demo account: no outside effect, but kept apart all the same
    return method.upper() == "POST" and re.match(r"^(https?://[^/]*)?/+api/+emails/+[^/?#]*/*([?#].*)?$", decoded)


def reply_complete(reply):
    head, sep, body = reply.partition(b"\r\n\r\n")
    if not sep:
        return False
    length = re.search(rb"\r\nContent-Length: *(\d+)", head, re.I)
    return length is not None and len(body) >= int(length.group(1))


def exchange(data, framing):
    """Sends one request; returns (status or None for a closed connection, first bytes,
    seconds). A well-framed request keeps the connection open for its reply, as browsers
    do (the frame drops the reply to a client that closed its side); one whose framing may
    leave the server waiting closes the sending side after the bytes."""
    t0 = time.time()
    sock = socket.create_connection(("127.0.0.1", 4420), timeout=READ_LIMIT)
    reply = b""
    try:
        try:
            sock.sendall(data)
            if framing:
                sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server may close early on a bad head: its reply is still read
        while len(reply) < 65536 and not reply_complete(reply):
            chunk = sock.recv(65536)
            if not chunk:
                break
            reply += chunk
    except socket.timeout:
        return "hang", reply[:600], time.time() - t0
    except ConnectionResetError:
        pass
    finally:
        sock.close()
    match = re.match(rb"HTTP/1\.[01] (\d{3}) ", reply)
    if reply and not match:
        return "garbled", reply[:600], time.time() - t0
    return (int(match.group(1)) if match else None), reply[:600], time.time() - t0


class HttpFuzzTest(unittest.TestCase):
    def test_malformed_requests_never_reach_an_unexpected_error(self):
        with open(os.path.join(ROOT, "scripts", "demo-settings.json")) as f:
            settings = json.load(f)
        settings["accounts"][0]["smtp_connection"].update({"host": "127.0.0.1", "port": 9})
        app_dir = make_app_dir(settings["accounts"], settings.get("system"))
        outside = "https://%s" % CLOSED
        # Debug mode is what lets the outside services' addresses be set.
        orv = Orvelle(env={"ORVELLE_DEBUG": "on", "ORVELLE_FAKE_IMAP": "on", "HOME": app_dir, "ORVELLE_ISPDB_URL": outside,
                           "ORVELLE_AVATAR_URL": outside, "ORVELLE_SITE_ICON_URL": outside,
                           "ORVELLE_UPDATE_SERVER_URL": outside, "ORVELLE_DNS_SERVER": CLOSED},
                      app_dir=app_dir)
        orv.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        rng = random.Random(int(os.environ.get("ORVELLE_FUZZ_SEED", "1")))
        statuses, findings, skipped, slowest = {}, [], 0, 0.0
        with port_lock():
            orv.start()
            try:
                token = orv.token()
                rss_start = rss_kb(orv.proc.pid)
                started = time.time()
                sent = 0
                for n in range(REQUESTS):
                    if time.time() - started > BUDGET:
                        break
                    method, path, data, framing = build_request(rng, token)
                    if never_sent(method, path):
                        skipped += 1
                        continue
                    status, head, took = exchange(data, framing)
                    sent += 1
                    slowest = max(slowest, took)
                    key = "500 by design" if status == 500 and BY_DESIGN_500.match(head) else str(status)
                    statuses[key] = statuses.get(key, 0) + 1
                    if key == "500 by design":
                        continue
                    if status in ("hang", "garbled") or (isinstance(status, int) and status >= 500):
                        findings.append((n, status, data[:300], head))
                    if orv.proc.poll() is not None:
                        findings.append((n, "process exited", orv.proc.returncode, data[:300]))
                        break
                    if n % 200 == 0 and orv.get("/ping")[0] != 200:
                        findings.append((n, "ping failed after", data[:300]))
                alive = orv.proc.poll() is None
                ping = orv.get("/ping")[0] if alive else None
                rss_end = rss_kb(orv.proc.pid) if alive else 0
            finally:
                orv.cleanup()
        figures = {"requests": sent, "seconds": round(time.time() - started), "skipped_outside_effects": skipped,
                   "statuses": statuses,
                   "findings": len(findings), "slowest_s": round(slowest, 2), "rss_kb_start": rss_start,
                   "rss_kb_end": rss_end}
        report("http_fuzz", figures)
        for finding in findings[:20]:
            print("SOAK-FINDING http: %r" % (finding,), flush=True)
        self.assertTrue(alive, "orvelle exited")
        self.assertEqual(ping, 200)
        self.assertEqual(findings, [], "%d requests ended badly, the first printed above" % len(findings))


if __name__ == "__main__":
    unittest.main()
