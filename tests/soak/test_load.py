"""Load: many concurrent clients over four accounts on the real Dovecot stack, each account
behind a counting proxy. No deadlock, never more than ten IMAP connections per account,
no 5xx, latencies and resident memory sampled every second."""
import random
import threading
import time
import unittest

from soaklib import (TAG, Api, Proxy, account, create_folder, emails, folder_digests, make_app_dir,
                     orvelle, percentile, populate, port_lock, report, rss_kb, size)

CLIENTS = size(40, 200)
SECONDS = size(15, 600)  # the full run: ten minutes
WARMUP = size(5, 10)
FOLDER = "SoakLoad-" + TAG
OTHER = "SoakLoadOther-" + TAG
ACCOUNTS = [("L1", "alice@example.test"), ("L2", "bob@example.test"),
            ("L3", "alice@example.test"), ("L4", "bob@example.test")]
MAX_CONNECTIONS = 10
# Moves take only the newest messages; texts never ask for those (a text of a message moved
# away is an error by design).
MOVABLE = 60


class LoadTest(unittest.TestCase):
    def test_concurrent_clients_over_four_accounts(self):
        uids = {}
        for user in ("alice@example.test", "bob@example.test"):
            populate(user, FOLDER, 400, seed=21)
            create_folder(user, OTHER)
            uids[user] = sorted(folder_digests(user, FOLDER)[0])
        proxies = [Proxy() for _ in ACCOUNTS]
        app_dir = make_app_dir([account(name, user, p.port) for (name, user), p in zip(ACCOUNTS, proxies)])
        orv = orvelle(app_dir)
        latencies, statuses, failures = [], {}, []
        lock = threading.Lock()
        stop = threading.Event()
        rss = []
        try:
            with port_lock():
                orv.start()
                api = Api(orv, timeout=120)

                def client(n):
                    rng = random.Random(n)
                    name, user = ACCOUNTS[n % len(ACCOUNTS)]
                    while not stop.is_set():
                        x = rng.random()
                        if x < 0.35:
                            call = ("GET", emails(name, FOLDER, "?reset=true"), None)
                        elif x < 0.55:
                            call = ("GET", emails(name, FOLDER, "/sync"), None)
                        elif x < 0.85:
                            picked = rng.sample(uids[user][:-MOVABLE], 2)
                            call = ("GET", emails(name, FOLDER, "/text?uid=%d&uid=%d" % tuple(picked)), None)
                        elif x < 0.97:
                            call = ("GET", "/api/settings", None)
                        else:
                            # a move to a folder nobody reads, and nothing else depends on
                            call = ("POST", emails(name, FOLDER, "/move"),
                                    {"message_uids": [rng.choice(uids[user][-MOVABLE:])], "new_folder": OTHER})
                        t0 = time.time()
                        try:
                            status, body, _ = api.call(*call)
                        except Exception as e:  # noqa: BLE001 - a dead client thread would hide it
                            status = "exception " + type(e).__name__
                        elapsed = time.time() - t0
                        with lock:
                            latencies.append(elapsed)
                            statuses[status] = statuses.get(status, 0) + 1
                            if status != 200:
                                failures.append((call[1], status, body[:300] if status != 200 and isinstance(status, int) else b""))

                threads = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(CLIENTS)]
                started = time.time()
                for t in threads:
                    t.start()
                while time.time() - started < SECONDS:
                    rss.append((round(time.time() - started, 1), rss_kb(orv.proc.pid)))
                    time.sleep(1)
                stop.set()
                for t in threads:
                    t.join(150)
                hung = sum(t.is_alive() for t in threads)
                alive = orv.proc.poll() is None
                orv.stop()
        finally:
            peaks = [p.figures()["peak_open"] for p in proxies]
            for p in proxies:
                p.stop()
            orv.cleanup()
        after_warmup = [kb for t, kb in rss if t >= WARMUP]
        figures = {"clients": CLIENTS, "seconds": SECONDS, "requests": len(latencies),
                   "statuses": {str(k): v for k, v in statuses.items()},
                   "p50_ms": round(percentile(latencies, 50) * 1000), "p99_ms": round(percentile(latencies, 99) * 1000),
                   "max_ms": round(max(latencies or [0]) * 1000), "peak_imap_connections": peaks,
                   "rss_kb_first": after_warmup[0] if after_warmup else 0,
                   "rss_kb_last": after_warmup[-1] if after_warmup else 0,
                   "rss_kb_max": max(after_warmup or [0]), "hung_clients": hung,
                   "unknown_charset_texts": sum(b"UnknownCharsetError" in f[2] for f in failures)}
        report("load", figures)
        # A text in a charset the decoder does not know is an error by design (some of the
        # generated messages carry one).
        unexpected = [f for f in failures if not (isinstance(f[1], int) and f[1] < 500)
                      and b'"UnknownCharsetError"' not in f[2]]
        for f in unexpected[:10]:
            print("SOAK-FINDING load: %s" % (f,), flush=True)
        self.assertTrue(alive, "orvelle exited during the run (code %s)" % orv.proc.returncode)
        self.assertEqual(hung, 0, "clients still waiting for a reply 150 s after the end: %s" % figures)
        self.assertTrue(all(p <= MAX_CONNECTIONS for p in peaks), "IMAP connections per account: %s" % peaks)
        self.assertEqual(unexpected, [], "%d unexpected failures, first ones printed above" % len(unexpected))


if __name__ == "__main__":
    unittest.main()
