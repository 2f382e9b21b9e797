"""kill -9 at random moments: during settings writes, during the caching of a large
folder and during a send. Afterwards the settings file is one of the written versions,
both databases pass integrity_check, a restart serves the pages a fresh fetch serves, and
a send is delivered with its Sent copy or, once the next start has run, reported as not sent
(kept in Drafts), never delivered without its copy."""
import json
import os
import random
import shutil
import sqlite3
import threading
import time
import unittest

from soaklib import (TAG, Api, account, emails, imap, make_app_dir, orvelle, populate, port_lock, report,
                     size, smtp_messages, wait_until, folder_copies)

ALICE = "alice@example.test"
BIG = "SoakBig-" + TAG


def kill(orv):
    orv.proc.kill()
    orv.proc.wait()
    orv.stop()  # closes its output files


def integrity(path):
    if not os.path.exists(path):
        return "absent"
    conn = sqlite3.connect(path)
    try:
        return conn.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        conn.close()


def pages(api, acct, folder, count):
    out = []
    for i in range(count):
        status, data = api.json("GET", emails(acct, folder, "?reset=true" if i == 0 else ""))
        assert status == 200, data
        out.append(data)
    return out


class CrashTest(unittest.TestCase):
    def test_kill_during_settings_writes_leaves_a_written_version(self):
        rng = random.Random(11)
        app_dir = make_app_dir([], system={"batch_size": 7})
        written = {7}
        bad, kills, writes_done = [], 0, 0
        try:
            for k in range(size(10, 100)):
                orv = orvelle(app_dir)
                stop = threading.Event()
                done = []
                with port_lock():
                    orv.start()
                    api = Api(orv, timeout=10)

                    def writer(base=k * 100000):
                        i = 0
                        while not stop.is_set():
                            i += 1
                            written.add(base + i)
                            try:
                                status, _ = api.json("POST", "/api/settings", {"system": {"batch_size": base + i}})
                                done.append(status)
                            except OSError:
                                return

                    t = threading.Thread(target=writer)
                    t.start()
                    time.sleep(rng.uniform(0.02, 0.4))
                    kill(orv)
                    kills += 1
                    stop.set()
                    t.join()
                writes_done += len(done)
                try:
                    with open(os.path.join(app_dir, "settings.json")) as f:
                        value = json.load(f).get("system", {}).get("batch_size")
                    if value not in written:
                        bad.append((k, "value", value))
                except (OSError, ValueError) as e:
                    bad.append((k, "file", str(e)))
            leftovers = sorted(n for n in os.listdir(app_dir) if n.startswith("settings") and n != "settings.json")
        finally:
            shutil.rmtree(app_dir, ignore_errors=True)
        report("crash-settings", {"kills": kills, "writes_answered": writes_done, "bad_files": len(bad),
                                  "leftover_files": len(leftovers)})
        self.assertEqual(bad, [])
        self.assertGreater(writes_done, 0)

    def test_kill_during_caching_keeps_databases_sound(self):
        rng = random.Random(12)
        populate(ALICE, BIG, size(3000, 10000), seed=9)
        accounts = [account("Big", ALICE)]
        app_dir = make_app_dir(accounts, system={"batch_size": 200})
        bad, kills, calls = [], 0, 0
        try:
            for k in range(size(8, 100)):
                orv = orvelle(app_dir)
                stop = threading.Event()
                done = []
                with port_lock():
                    orv.start()
                    api = Api(orv, timeout=30)

                    def reader():
                        reset = True
                        while not stop.is_set():
                            try:
                                path = emails("Big", BIG, "?reset=true" if reset else "")
                                if rng.random() < 0.2:
                                    path = emails("Big", BIG, "/sync")
                                status, data = api.json("GET", path)
                                done.append(status)
                                reset = status != 200 or ("emails" in data and not data["emails"])
                            except OSError:
                                return

                    threads = [threading.Thread(target=reader) for _ in range(2)]
                    for t in threads:
                        t.start()
                    time.sleep(rng.uniform(0.2, 2.5))
                    kill(orv)
                    kills += 1
                    stop.set()
                    for t in threads:
                        t.join()
                calls += len(done)
                for name in ("folders.db", "contacts.db"):
                    result = integrity(os.path.join(app_dir, "cache", name))
                    if result not in ("ok", "absent"):
                        bad.append((k, name, result))
            # the restarted cache serves what a fresh fetch serves
            fresh_dir = make_app_dir(accounts, system={"batch_size": 200})
            try:
                served = {}
                for name, directory in (("restarted", app_dir), ("fresh", fresh_dir)):
                    orv = orvelle(directory)
                    with port_lock():
                        orv.start()
                        try:
                            served[name] = pages(Api(orv), "Big", BIG, 4)
                        finally:
                            orv.stop()
            finally:
                shutil.rmtree(fresh_dir, ignore_errors=True)
        finally:
            shutil.rmtree(app_dir, ignore_errors=True)
        # A page lists cached records before fetched ones, so only the order may differ. \Recent
        # goes to the first session that sees a message: the killed processes' sessions had it,
        # the fresh process's session does not, so it is left out of the comparison.
        def comparable(record):
            return dict(record, flags=[f for f in record.get("flags") or [] if f != "\\Recent"])
        by_uid = {name: [sorted(map(comparable, p["emails"]), key=lambda e: e["uid"]) for p in got]
                  for name, got in served.items()}
        differing = [(a["uid"], {k: (v, b.get(k)) for k, v in a.items() if b.get(k) != v})
                     for pa, pb in zip(by_uid["restarted"], by_uid["fresh"]) for a, b in zip(pa, pb) if a != b]
        report("crash-caching", {"kills": kills, "calls_answered": calls, "bad_databases": len(bad),
                                 "records_differing": len(differing),
                                 "page_order_equal": served["restarted"] == served["fresh"]})
        for item in differing[:10]:
            print("SOAK-FINDING restarted page: %s" % str(item)[:400], flush=True)
        self.assertEqual(bad, [])
        self.assertEqual(by_uid["restarted"], by_uid["fresh"])
        self.assertEqual([p["meta"] for p in served["restarted"]], [p["meta"] for p in served["fresh"]])

    def test_kill_during_send_never_duplicates(self):
        # After each kill Orvelle starts again and finishes what the send left (its outbox):
        # a delivered message gets its Sent copy, one the SMTP server never confirmed goes to
        # Drafts. Then the servers are asked what became of the message.
        rng = random.Random(13)
        app_dir = make_app_dir([account("Send", ALICE)])
        outbox = os.path.join(app_dir, "cache", "outbox")
        outcomes = {"not_sent": 0, "not_sent_kept_in_drafts": 0, "sent_and_filed": 0,
                    "delivered_not_filed": 0, "delivered_kept_in_drafts": 0, "other": [],
                    "entries_left": 0, "copies_filed_on_restart": 0, "kept_in_drafts_on_restart": 0}
        filed_before = kept_before = 0
        try:
            for k in range(size(3, 20)):
                subject = "soak kill send %d %s" % (k, TAG)
                orv = orvelle(app_dir)
                with port_lock():
                    orv.start()
                    api = Api(orv, timeout=30)
                    t = threading.Thread(target=lambda: _quiet(api.json, "POST", "/api/emails/Send",
                                                               {"from": ALICE, "to": "sink@elsewhere.example",
                                                                "subject": subject, "text": "x"}))
                    t.start()
                    time.sleep(rng.uniform(0.0, 0.4))
                    kill(orv)
                    t.join()
                    # the next start: the first page creates the account, which finishes the send
                    orv = orvelle(app_dir)
                    orv.start()
                    try:
                        status, data = Api(orv).json("GET", emails("Send", "inbox", "?reset=true"))
                        self.assertEqual(status, 200, data)
                        if not wait_until(lambda: not _entries(outbox), timeout=60):
                            outcomes["entries_left"] += len(_entries(outbox))
                    finally:
                        orv.stop()
                    # what this start finished, from its warnings (the log file is appended to)
                    log_text = orv.logfile()
                    outcomes["copies_filed_on_restart"] += log_text.count("the Sent copy of an interrupted send") - filed_before
                    outcomes["kept_in_drafts_on_restart"] += log_text.count("reported as not sent") - kept_before
                    filed_before = log_text.count("the Sent copy of an interrupted send")
                    kept_before = log_text.count("reported as not sent")
                time.sleep(0.5)  # the SMTP server logs before it answers
                result = (len(smtp_messages(subject)), folder_copies(ALICE, "Sent", subject),
                          folder_copies(ALICE, "Drafts", subject))
                named = {(0, 0, 0): "not_sent", (0, 0, 1): "not_sent_kept_in_drafts",
                         (1, 1, 0): "sent_and_filed", (1, 0, 0): "delivered_not_filed",
                         (1, 0, 1): "delivered_kept_in_drafts"}.get(result)
                if named:
                    outcomes[named] += 1
                else:
                    outcomes["other"].append((k, result))
        finally:
            shutil.rmtree(app_dir, ignore_errors=True)
        report("crash-send", {**outcomes, "other": len(outcomes["other"])})
        # nothing delivered or filed twice, no Sent copy of an undelivered message, and no
        # delivered message without its Sent copy once the next start has run
        self.assertEqual(outcomes["other"], [])
        self.assertEqual(outcomes["delivered_not_filed"], 0)
        self.assertEqual(outcomes["entries_left"], 0)


def _entries(outbox):
    try:
        return [n for n in os.listdir(outbox) if n.endswith((".pending", ".delivered"))]
    except FileNotFoundError:
        return []


def _quiet(fn, *args):
    try:
        fn(*args)
    except OSError:
        pass


if __name__ == "__main__":
    unittest.main()
