"""The test mail stack as Python tests see it (the counterpart of mailstack_env.hpp): its
env.sh, found through ORVELLE_MAILSTACK_ENV, the users, an IMAP session as a user, the
messages the SMTP server accepted, and an account record that points at the stack."""
import base64
import email
import email.policy
import imaplib
import json
import os
import ssl

ALICE = "alice@example.test"
BOB = "bob@example.test"
# bob's password needs IMAP quoting (space, double quote, backslash) on purpose.
USERS = {ALICE: "alice-secret", BOB: 'b0b pass "q" \\x'}


def run_tag(prefix):
    """A tag no other test process on the shared stack has used: pids repeat once the kernel
    wraps them, while the folders and subjects a process made stay on the stack."""
    import time
    return "%s%dt%x" % (prefix, os.getpid(), (time.time_ns() // 1000) & 0xFFFFFFF)


def load_stack():
    env = {}
    with open(os.environ["ORVELLE_MAILSTACK_ENV"]) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.rstrip("\n").split("=", 1)
                env[k] = v.strip("'\"")
    return env


STACK = load_stack()


def imap(user=ALICE):
    """An IMAP session over TLS, logged in as `user`."""
    ctx = ssl.create_default_context(cafile=STACK["MAILTEST_CA"])
    conn = imaplib.IMAP4_SSL("127.0.0.1", int(STACK["MAILTEST_IMAPS_PORT"]), ssl_context=ctx)
    conn.login(user, USERS[user])
    return conn


def smtp_records(subject, exact=True):
    """(log record, raw bytes, parsed message) of every message the SMTP server accepted
    whose subject is `subject` (or, with exact=False, starts with it)."""
    out = []
    with open(STACK["MAILTEST_SMTP_LOG"]) as f:
        for line in f:
            record = json.loads(line)
            if record.get("event") != "message":
                continue
            raw = base64.b64decode(record["data_b64"])
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            got = str(msg["Subject"] or "")
            if got == subject or (not exact and got.startswith(subject)):
                out.append((record, raw, msg))
    return out


def account(name, user=ALICE, port=None, save_sent_copies=True, sent_alias="Sent"):
    """An account record on the stack: IMAP over TLS (at `port`, a proxy's, when given),
    SMTP over TLS, the usual folder aliases; sent_alias=None leaves out the `sent` alias."""
    port = port or int(STACK["MAILTEST_IMAPS_PORT"])
    folders = {"save_sent_copies": save_sent_copies, "copy_on_move": False, "inbox": "INBOX",
               "archive": "Archive", "drafts": "Drafts", "trash": "Trash", "spam": "Junk"}
    if sent_alias:
        folders["sent"] = sent_alias
    return {
        "name": name,
        "imap_connection": {"username": user, "password": USERS[user], "host": "127.0.0.1",
                            "port": port, "ssl": True, "ssl_verify_hostname": True},
        "smtp_connection": {"username": user, "password": USERS[user], "host": "127.0.0.1",
                            "port": int(STACK["MAILTEST_SMTPS_PORT"]), "ssl": True, "tls": False,
                            "ssl_verify_hostname": True},
        "folders": folders,
    }
