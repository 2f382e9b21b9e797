"""Server faults: the same mixed API calls on two accounts, once straight to Dovecot and
once through a proxy that cuts and stalls server replies at random offsets. Every record,
text and part served under faults must equal the fault-free one, every failure must be the
error the retry rules allow, and the server must show each move, copy, flag and send done
exactly once."""
import random
import threading
import time
import unittest

from soaklib import (TAG, Api, Proxy, account, create_folder, emails, folder_digests, make_app_dir,
                     folder_copies, orvelle, populate, port_lock, report, size, smtp_messages)

USERS = ["alice@example.test", "bob@example.test"]
ACCOUNTS = ["A", "B"]
READ = "SoakRead-" + TAG
ACT = "SoakAct-" + TAG
MOVED = "SoakMoved-" + TAG
COPIED = "SoakCopied-" + TAG
CALLS = size(100, 1000)
# per chunk the server sends: cut with this probability, or stall past the 10 s read limit
CUT_RATE, STALL_RATE = size((0.03, 0.002), (0.03, 0.002))
ALLOWED_ERRORS = {(503, "ImapConnectionError")}
# Faults found by this run and not mended yet: counted in the figures and printed, but not
# failed on here.
KNOWN_ERRORS = set()


def plan(seed, read_uids, act_uids):
    """A fixed list of calls per account: reads on READ, actions on ACT, one send."""
    rng = random.Random(seed)
    per_account = {}
    for acct in ACCOUNTS:
        uids = read_uids[acct]
        movable = list(act_uids[acct])
        rng.shuffle(movable)
        calls = []
        n = CALLS // len(ACCOUNTS)
        for i in range(n):
            x = rng.random()
            if i == n // 2:
                calls.append(("send", "soak send %s %s" % (acct, TAG)))
            elif x < 0.15:
                calls.append(("page", True))
            elif x < 0.35:
                calls.append(("page", False))
            elif x < 0.45:
                calls.append(("sync",))
            elif x < 0.65:
                calls.append(("text", sorted(rng.sample(uids, 3))))
            elif x < 0.78:
                calls.append(("part", rng.choice(uids)))
            elif x < 0.86 and movable:
                calls.append(("move", movable.pop()))
            elif x < 0.92 and movable:
                calls.append(("copy", movable.pop()))
            else:
                calls.append(("star" if rng.random() < 0.5 else "unstar", rng.choice(act_uids[acct])))
        per_account[acct] = calls
    return per_account


def run_calls(api, acct, calls, out):
    for call in calls:
        kind = call[0]
        t0 = time.time()
        if kind == "page":
            res = api.json("GET", emails(acct, READ, "?reset=true" if call[1] else ""))
        elif kind == "sync":
            res = api.json("GET", emails(acct, READ, "/sync"))
        elif kind == "text":
            res = api.json("GET", emails(acct, READ, "/text?" + "&".join("uid=%d" % u for u in call[1])))
        elif kind == "part":
            status, raw, ctype = api.call("GET", emails(acct, READ, "/%d/1" % call[1]))
            res = (status, (raw, ctype) if status == 200 else __import__("json").loads(raw))
        elif kind in ("move", "copy"):
            res = api.json("POST", emails(acct, ACT, "/" + kind),
                           {"message_uids": [call[1]], "new_folder": MOVED if kind == "move" else COPIED})
        elif kind in ("star", "unstar"):
            res = api.json("POST", emails(acct, ACT, "/" + kind), {"message_uids": [call[1]]})
        elif kind == "send":
            res = api.json("POST", "/api/emails/" + acct,
                           {"from": USERS[ACCOUNTS.index(acct)], "to": "sink@elsewhere.example",
                            "subject": call[1], "text": "soak"})
        out.append((call, res[0], res[1], time.time() - t0))


def run(accounts, per_account):
    """Runs each account's calls in a thread of its own against a fresh app dir."""
    app_dir = make_app_dir(accounts)
    orv = orvelle(app_dir)
    results = {acct: [] for acct in ACCOUNTS}
    with port_lock():
        orv.start()
        try:
            api = Api(orv)
            threads = [threading.Thread(target=run_calls, args=(api, acct, per_account[acct], results[acct]))
                       for acct in ACCOUNTS]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            # a last listing of the read folder, each failed page asked again
            listing = {}
            for acct in ACCOUNTS:
                listing[acct] = full_listing(api, acct)
        finally:
            orv.cleanup()
    return results, listing


def full_listing(api, acct, tries=5):
    served = []
    reset = True
    for _ in range(1000):
        for attempt in range(tries):
            status, data = api.json("GET", emails(acct, READ, "?reset=true" if reset else ""))
            if status == 200:
                break
        if status != 200:
            return None
        if not data["emails"]:
            return served
        served.extend(e["uid"] for e in data["emails"])
        reset = False
    return served


class FaultTest(unittest.TestCase):
    def test_mixed_calls_through_faults_match_the_fault_free_run(self):
        read_uids, act_uids, act_before = {}, {}, {}
        for acct, user in zip(ACCOUNTS, USERS):
            populate(user, READ, size(60, 300), seed=3)
            populate(user, ACT, size(30, 120), seed=4)
            create_folder(user, MOVED)
            create_folder(user, COPIED)
            read_uids[acct] = sorted(folder_digests(user, READ)[0])
            act_before[acct] = folder_digests(user, ACT)[0]
            act_uids[acct] = sorted(act_before[acct])
        calls = plan(17, read_uids, act_uids)
        reads = {a: [c for c in calls[a] if c[0] in ("page", "sync", "text", "part")] for a in ACCOUNTS}

        t0 = time.time()
        flags_before = {u: folder_digests(u, READ)[1] for u in USERS}
        clean, clean_listing = run([account(a, u) for a, u in zip(ACCOUNTS, USERS)], reads)
        for user in USERS:  # reading marked messages seen: the faulty run starts from the same state
            restore_flags(user, READ, flags_before[user])
        t1 = time.time()
        proxies = [Proxy("--cut-rate", str(CUT_RATE), "--stall-rate", str(STALL_RATE), "--seed", "5")
                   for _ in ACCOUNTS]
        try:
            faulty, faulty_listing = run([account(a, u, p.port) for a, u, p in zip(ACCOUNTS, USERS, proxies)],
                                         calls)
            proxy_figures = [p.figures() for p in proxies]
            t2 = time.time()
        finally:
            for p in proxies:
                p.stop()

        wrong, errors, bad_errors, known, served = [], 0, [], [], 0

        def plain(record):
            # \Seen follows which texts were read, and a failed texts call reads none
            return dict(record, flags=[f for f in record.get("flags", []) if f != "\\Seen"])
        for acct in ACCOUNTS:
            records, texts, parts, metas = {}, {}, {}, []
            first_sync_seen = False
            for call, status, data, _ in clean[acct]:
                if call[0] == "part":
                    # part 1 of a multipart message is no leaf: its 404 is the answer to match
                    parts[call[1]] = (status, data)
                    continue
                self.assertEqual(status, 200, (acct, call, data))
                if call[0] == "page":
                    for e in data["emails"]:
                        records.setdefault(e["uid"], []).append(e)
                elif call[0] == "text":
                    texts.update(data["emails"])
                elif call[0] == "sync":
                    metas.append(data["meta"])
                    for e in data["new_emails"]:
                        records.setdefault(e["uid"], []).append(e)
            for call, status, data, _ in faulty[acct]:
                if call[0] == "part" and status == 404:
                    status, data = (200, (status, data))
                elif call[0] == "part" and status == 200:
                    data = (status, data)
                if status != 200:
                    errors += 1
                    kind = (status, data.get("error_name"))
                    if kind in KNOWN_ERRORS:
                        known.append((acct, call, status, data))
                    elif kind not in ALLOWED_ERRORS:
                        bad_errors.append((acct, call, status, data))
                    continue
                served += 1
                if call[0] == "page":
                    for e in data["emails"]:
                        if plain(e) not in [plain(r) for r in records.get(e["uid"], [])]:
                            theirs = (records.get(e["uid"]) or [{}])[-1]
                            wrong.append((acct, "record", e["uid"],
                                          {k: (v, theirs.get(k)) for k, v in e.items() if theirs.get(k) != v}))
                elif call[0] == "text":
                    for uid, text in data["emails"].items():
                        if texts.get(uid) != text:
                            wrong.append((acct, "text", uid))
                elif call[0] == "part":
                    if parts.get(call[1]) != data:
                        wrong.append((acct, "part", call[1]))
                elif call[0] == "sync":
                    # The read folder never changes: only the first sync of the process reports
                    # the UIDs it knew as deleted (no UIDVALIDITY cached yet); any later one
                    # that does is a fault read as a change.
                    if data["deleted_uids"] and first_sync_seen:
                        wrong.append((acct, "sync", data["deleted_uids"][:5], data["meta"]))
                    first_sync_seen = True
                    if data["meta"] != metas[0]:
                        wrong.append((acct, "sync meta", data["meta"]))
                    for e in data["new_emails"]:
                        if plain(e) not in [plain(r) for r in records.get(e["uid"], [])]:
                            wrong.append((acct, "synced record", e["uid"]))
            # the last listing: every message once, in the fault-free order
            if faulty_listing[acct] != clean_listing[acct]:
                wrong.append((acct, "listing", len(faulty_listing[acct] or []), len(clean_listing[acct])))

        # the server side: moves, copies, flags and the send
        server_faults = []
        for acct, user in zip(ACCOUNTS, USERS):
            after, flags = folder_digests(user, ACT)
            moved = list(folder_digests(user, MOVED)[0].values())
            copied = list(folder_digests(user, COPIED)[0].values())
            last_flag = {}
            for call, status, data, _ in faulty[acct]:
                digest = act_before[acct].get(call[1]) if call[0] in ("move", "copy") else None
                if call[0] in ("move", "copy") and (moved + copied).count(digest) > 1:
                    server_faults.append((acct, "duplicate", call, status, moved.count(digest), copied.count(digest)))
                    continue
                if call[0] == "move":
                    in_source = list(after.values()).count(digest)
                    in_target = moved.count(digest)
                    expect = (0, 1) if status == 200 else None
                    if (in_source, in_target) != expect and (status == 200 or in_source + in_target != 1):
                        server_faults.append((acct, "move", call[1], status, in_source, in_target))
                elif call[0] == "copy":
                    if list(after.values()).count(digest) != 1 or copied.count(digest) > 1 or \
                            (status == 200 and copied.count(digest) != 1):
                        server_faults.append((acct, "copy", call[1], status, copied.count(digest)))
                elif call[0] in ("star", "unstar"):
                    last_flag[call[1]] = (call[0], status)
                elif call[0] == "send":
                    delivered = len(smtp_messages(call[1]))
                    sent = folder_copies(user, "Sent", call[1])
                    if status == 200 and (delivered, sent) != (1, 1):
                        server_faults.append((acct, "send", status, delivered, sent))
                    if status != 200 and not (delivered, sent) in ((0, 0), (1, 1)):
                        server_faults.append((acct, "send half-filed", status, data, delivered, sent))
            for uid, (op, status) in last_flag.items():
                if status == 200 and uid in flags and (("\\Flagged" in flags[uid]) != (op == "star")):
                    server_faults.append((acct, op, uid, flags[uid]))

        figures = {"calls": sum(len(c) for c in calls.values()), "served": served, "errors": errors,
                   "disallowed_errors": len(bad_errors), "known_fault_errors": len(known), "wrong_data": len(wrong),
                   "server_faults": len(server_faults),
                   "faults_injected": sum(p["drops"] + p["stalls"] for p in proxy_figures),
                   "drops": sum(p["drops"] for p in proxy_figures),
                   "stalls": sum(p["stalls"] for p in proxy_figures),
                   "imap_connections": sum(p["connections"] for p in proxy_figures),
                   "clean_seconds": round(t1 - t0), "faulty_seconds": round(t2 - t1),
                   "slowest_call_s": round(max(r[3] for a in ACCOUNTS for r in faulty[a]), 1)}
        report("faults", figures)
        self.maxDiff = None
        for name, items in (("disallowed error", bad_errors), ("known fault", known), ("wrong data", wrong), ("server", server_faults)):
            for item in items:
                print("SOAK-FINDING %s: %s" % (name, str(item)[:400]), flush=True)
        self.assertEqual(bad_errors, [])
        self.assertEqual(wrong, [])
        self.assertEqual(server_faults, [])
        self.assertGreater(figures["faults_injected"], 0)


def restore_flags(user, folder, flags):
    from soaklib import imap
    conn = imap(user)
    try:
        conn.select('"%s"' % folder)
        for uid, text in flags.items():
            kept = " ".join(f for f in text.split() if f != "\\Recent")
            conn.uid("STORE", str(uid), "FLAGS", "(%s)" % kept)
    finally:
        conn.logout()


if __name__ == "__main__":
    unittest.main()
