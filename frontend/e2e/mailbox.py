#!/usr/bin/env python3
"""The browser tests' hands on the test stack's Dovecot (alice's mailbox), over IMAPS:

  mailbox.py setup TAG COUNT [HOSTILE_URL]   folders UI-TAG[-Archive|-Trash|-Junk|-Sent|-Drafts|-Other],
                                             COUNT plain messages "Message 001".. (oldest first),
                                             one with an attachment and an inline image, and with
                                             HOSTILE_URL a hostile HTML message whose image is there
  mailbox.py find TAG KEY SUBJECT            {"uid", "flags"} of that message in folder KEY, or null
  mailbox.py subjects TAG KEY                the subjects in folder KEY
  mailbox.py append TAG KEY SUBJECT          delivers a new message to folder KEY
  mailbox.py seen TAG KEY SUBJECT            marks that message read (as another client would)
  mailbox.py delete TAG KEY SUBJECT          deletes and expunges that message
  mailbox.py cleanup TAG                     deletes the test's folders
KEY is inbox, archive, trash, spam, sent, drafts or other. Prints JSON.
"""
import email
import email.policy
import imaplib
import json
import os
import ssl
import sys
import time
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.utils import format_datetime, make_msgid
import datetime

SUFFIX = {"inbox": "", "archive": "-Archive", "trash": "-Trash", "spam": "-Junk",
          "sent": "-Sent", "drafts": "-Drafts", "other": "-Other"}
PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
    "0000000d49444154789c6360f8cfc0f01f0005000201a5f7f6d10000000049454e44ae426082")


def folder(tag, key):
    return "UI-%s%s" % (tag, SUFFIX[key])


def connect():
    ctx = ssl.create_default_context(cafile=os.environ["MAILTEST_CA"])
    conn = imaplib.IMAP4_SSL("127.0.0.1", int(os.environ["MAILTEST_IMAPS_PORT"]), ssl_context=ctx)
    conn.login("alice@example.test", "alice-secret")
    return conn


def when(n):
    base = datetime.datetime(2026, 1, 1, 9, 0, tzinfo=datetime.timezone.utc)
    return base + datetime.timedelta(hours=n)


def plain(subject, n, sender=("Bob Builder", "bob@example.test")):
    msg = MIMEText("Hello Alice,\n\nthis is %s. Details at https://example.test/item/%d\n\nBob\n" % (subject, n))
    msg["Subject"] = subject
    msg["From"] = "%s <%s>" % sender
    msg["To"] = "Alice Example <alice@example.test>"
    msg["Date"] = format_datetime(when(n))
    msg["Message-ID"] = make_msgid(domain="example.test")
    return msg


def with_parts(n):
    msg = MIMEMultipart("mixed")
    related = MIMEMultipart("related")
    related.attach(MIMEText('<p>See the <b>chart</b>:</p><img src="cid:chart@example.test" alt="chart">', "html"))
    img = MIMEImage(PNG, "png")
    img.add_header("Content-ID", "<chart@example.test>")
    related.attach(img)
    msg.attach(related)
    pdf = MIMEApplication(b"%PDF-1.4\n%%EOF\n", "pdf")
    pdf.add_header("Content-Disposition", "attachment", filename="report.pdf")
    msg.attach(pdf)
    msg["Subject"] = "Quarterly report with attachment"
    msg["From"] = "Carol Chart <carol@example.test>"
    msg["To"] = "Alice Example <alice@example.test>"
    msg["Date"] = format_datetime(when(n))
    msg["Message-ID"] = make_msgid(domain="example.test")
    return msg


def hostile(url, n):
    html = f"""<html><head>
<meta http-equiv="refresh" content="0;url={url}/refresh">
<style>body {{ background: url('{url}/css-bg.png'); }} @import url('{url}/import.css');</style>
<script>window.parent.__pwned = 'script'; fetch('{url}/script');</script>
<link rel="stylesheet" href="{url}/link.css">
</head><body onload="window.parent.__pwned='onload'">
<p>Hostile content below.</p>
<img src="{url}/pixel.png" width="1" height="1" alt="">
<img src="x" onerror="window.parent.__pwned='onerror'">
<a href="javascript:window.parent.__pwned='link'">click me</a>
<a id="landing" href="{url}/landing">landing page</a>
<form action="{url}/form"><input name="q"><button>go</button></form>
<iframe src="{url}/frame"></iframe>
<svg><script>window.parent.__pwned='svg'</script></svg>
<div style="background-image:url({url}/inline-bg.png)">styled</div>
</body></html>"""
    msg = MIMEMultipart("alternative")
    msg.attach(MIMEText("Hostile content below.", "plain"))
    msg.attach(MIMEText(html, "html"))
    msg["Subject"] = "Hostile newsletter"
    msg["From"] = "Mallory <mallory@example.test>"
    msg["To"] = "Alice Example <alice@example.test>"
    msg["Date"] = format_datetime(when(n))
    msg["Message-ID"] = make_msgid(domain="example.test")
    return msg


def append(conn, box, msg, flags=""):
    typ, data = conn.append('"%s"' % box, flags, None, msg.as_bytes())
    if typ != "OK":
        raise SystemExit("append failed: %r" % data)


def subjects_flags(conn, box):
    conn.select('"%s"' % box)
    typ, data = conn.uid("SEARCH", None, "ALL")
    out = []
    for uid in data[0].split():
        typ, parts = conn.uid("FETCH", uid, "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        meta = parts[0][0].decode()
        msg = email.message_from_bytes(parts[0][1], policy=email.policy.default)
        flags = meta[meta.find("FLAGS (") + 7:]
        flags = flags[:flags.find(")")].split()
        out.append({"uid": int(uid), "flags": flags, "subject": str(msg["Subject"] or "")})
    return out


def main(argv):
    cmd, tag = argv[0], argv[1]
    conn = connect()
    if cmd == "setup":
        count = int(argv[2])
        for key in SUFFIX:
            conn.create('"%s"' % folder(tag, key))
        inbox = folder(tag, "inbox")
        for n in range(1, count + 1):
            append(conn, inbox, plain("Message %03d" % n, n), "(\\Seen)" if n % 3 else "")
        append(conn, inbox, with_parts(count + 1))
        if len(argv) > 3:
            append(conn, inbox, hostile(argv[3], count + 2))
        print(json.dumps({k: folder(tag, k) for k in SUFFIX}))
    elif cmd == "find":
        rows = [r for r in subjects_flags(conn, folder(tag, argv[2])) if r["subject"] == argv[3]]
        print(json.dumps(rows[0] if rows else None))
    elif cmd == "subjects":
        print(json.dumps([r["subject"] for r in subjects_flags(conn, folder(tag, argv[2]))]))
    elif cmd == "append":
        msg = plain(argv[3], 0)
        msg.replace_header("Date", format_datetime(datetime.datetime.now(datetime.timezone.utc)))
        append(conn, folder(tag, argv[2]), msg)
        print("null")
    elif cmd in ("seen", "delete"):
        rows = [r for r in subjects_flags(conn, folder(tag, argv[2])) if r["subject"] == argv[3]]
        for r in rows:
            conn.uid("STORE", str(r["uid"]), "+FLAGS", "(\\Seen)" if cmd == "seen" else "(\\Deleted)")
        if cmd == "delete":
            conn.expunge()
        print(json.dumps(len(rows)))
    elif cmd == "cleanup":
        for key in SUFFIX:
            conn.delete('"%s"' % folder(tag, key))
        print("null")
    conn.logout()


if __name__ == "__main__":
    main(sys.argv[1:])
