"""The email API through HTTP against a real orvelle process in server mode, the test
stack's Dovecot and its SMTP server (which logs envelopes and exact bytes)."""
import email
import email.policy
import json
import os
import shutil
import sys
import tempfile
import time
import unittest
import urllib.parse
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from mailstack_env import ALICE, BOB, STACK, account, imap, run_tag, smtp_records  # noqa: E402
from orvelle_proc import Api, Orvelle, make_app_dir  # noqa: E402

PDF = b"%PDF-1.4\n" + bytes(range(256)) + b"\n%%EOF\n"
TAG = run_tag("e2e")


def find(conn, folder, subject):
    """(uid, flags, message) of the message whose decoded subject is `subject` in `folder`."""
    conn.select('"%s"' % folder)
    typ, data = conn.uid("SEARCH", None, "ALL")
    for uid in data[0].split():
        typ, parts = conn.uid("FETCH", uid, "(FLAGS BODY.PEEK[])")
        raw = parts[0][1]
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        if str(msg["Subject"] or "") == subject:
            return int(uid), parts[0][0].decode(), msg, raw
    return None


def settings():
    # Work files Sent copies in Sent; Quiet files none; Literal has no sent alias.
    return {"accounts": [account("Work"), account("Quiet", save_sent_copies=False),
                         account("Literal", sent_alias=None)]}


class EmailApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="orvelle-home-")
        os.mkdir(os.path.join(cls.home, "Downloads"))
        cls.files = tempfile.mkdtemp(prefix="orvelle-files-")
        env = {"HOME": cls.home, "SSL_CERT_FILE": STACK["MAILTEST_CA"]}
        # no D-Bus session: the secret store falls back to its encrypted file
        cls.orv = Orvelle(env=env, app_dir=make_app_dir(settings()), keyring=False)
        cls.orv.start()
        cls.api = Api(cls.orv)
        cls.folder = "API-" + TAG
        conn = imap()
        conn.create('"%s"' % cls.folder)
        for n in range(3):
            conn.append('"%s"' % cls.folder, None, None, cls.sample(n).as_bytes())
        conn.logout()

    @classmethod
    def tearDownClass(cls):
        cls.orv.cleanup()
        shutil.rmtree(cls.home, ignore_errors=True)
        shutil.rmtree(cls.files, ignore_errors=True)

    @staticmethod
    def sample(n):
        """Message 0 carries a PDF: 1.1 plain, 1.2 html, 2 the PDF. The others are plain."""
        if n == 0:
            msg = MIMEMultipart("mixed")
            alt = MIMEMultipart("alternative")
            alt.attach(MIMEText("plain body %d" % n, "plain", "utf-8"))
            alt.attach(MIMEText("<p>html body %d</p>" % n, "html", "utf-8"))
            msg.attach(alt)
            pdf = MIMEApplication(PDF, "pdf")
            pdf.add_header("Content-Disposition", "attachment", filename="report.pdf")
            msg.attach(pdf)
        else:
            msg = MIMEText("plain body %d" % n, "plain", "utf-8")
        msg["Subject"] = "sample %d %s" % (n, TAG)
        msg["From"] = BOB
        msg["To"] = ALICE
        msg["Message-ID"] = "<sample%d.%s@example.test>" % (n, TAG)
        return msg

    # ---- HTTP helpers
    def get_json(self, path, expect=200):
        status, raw, _ = self.api.call("GET", path)
        self.assertEqual(status, expect, raw[:2000])
        return json.loads(raw)

    def post_json(self, path, body, expect=200, content_type="application/json"):
        status, raw, _ = self.api.call("POST", path, body, content_type=content_type)
        self.assertEqual(status, expect, raw[:2000])
        return json.loads(raw)

    def q(self, name):
        return urllib.parse.quote(name, safe="")

    def emails_path(self, suffix=""):
        return "/api/emails/Work/%s%s" % (self.q(self.folder), suffix)

    def page_uids(self, query=""):
        data = self.get_json(self.emails_path("?reset=true" + query))
        return {e["subject"]: e["uid"] for e in data["emails"]}


class ReadingTest(EmailApiTest):
    def test_folders_list_every_folder_once_with_meta(self):
        data = self.get_json("/api/folders")
        self.assertEqual(list(data), ["folders", "folder_meta"])
        self.assertIn(self.folder, data["folders"])
        self.assertEqual(data["folders"], sorted(set(data["folders"])))
        meta = data["folder_meta"]["Work"]
        self.assertEqual(list(meta), ["count", "folders"])
        self.assertEqual(meta["count"], len(meta["folders"]))
        # folders that an alias names are left to the aliases
        self.assertNotIn("Sent", meta["folders"])

    def test_pages_reset_and_batch_size(self):
        data = self.get_json(self.emails_path("?reset=true"))
        self.assertEqual(list(data), ["emails", "meta"])
        self.assertEqual(data["meta"], {"count": 3, "exists": True})
        self.assertEqual(sorted(e["subject"] for e in data["emails"]),
                         ["sample %d %s" % (n, TAG) for n in range(3)])
        # only the exact text "true" resets: anything else continues after the page given
        for value in ["TRUE", "yes", "1", "True"]:
            with self.subTest(reset=value):
                self.assertEqual(self.get_json(self.emails_path("?reset=" + value))["emails"], [])
        for query, count in [("?reset=true&batch_size=1", 1), ("?reset=true&batch_size=abc", 3),
                             ("?reset=true&batch_size=", 3)]:
            with self.subTest(query):
                self.assertEqual(len(self.get_json(self.emails_path(query))["emails"]), count)

    def test_a_page_from_the_server_and_from_the_cache_carry_the_same_records(self):
        # A fetched page hands out each record in the form it stores for the cache, which a
        # cached page splices: both must read back as the same records.
        status, raw, _ = self.api.call("DELETE", "/api/settings/cache")
        self.assertEqual(status, 200, raw[:2000])
        fetched = self.get_json(self.emails_path("?reset=true"))
        cached = self.get_json(self.emails_path("?reset=true"))
        self.assertEqual(len(fetched["emails"]), 3)

        def by_uid(page):
            return sorted(page["emails"], key=lambda e: e["uid"])
        self.assertEqual(by_uid(fetched), by_uid(cached))
        self.assertEqual(fetched["meta"], cached["meta"])

    def test_missing_folder_pages_and_syncs_empty(self):
        path = "/api/emails/Work/No-Such-%s" % TAG
        self.assertEqual(self.get_json(path + "?reset=true"),
                         {"emails": [], "meta": {"count": 0, "exists": False}})
        self.assertEqual(self.get_json(path + "/sync"),
                         {"new_emails": [], "deleted_uids": [], "read_uids": [],
                          "meta": {"count": 0, "exists": False}})

    def test_sync_arguments(self):
        uids = self.page_uids()
        # the first sync of a folder stores its UIDVALIDITY and reports the whole list
        self.get_json(self.emails_path("/sync"))
        unchanged = {"new_emails": {}, "deleted_uids": [], "read_uids": [], "meta": {"count": 3, "exists": True}}
        for query in ["", "?uid_count=3", "?uid_count=", "?unread_uids=%d" % min(uids.values())]:
            with self.subTest(query):
                data = self.get_json(self.emails_path("/sync" + query))
                self.assertEqual(list(data), ["new_emails", "deleted_uids", "read_uids", "meta"])
                self.assertEqual(data, unchanged)
        for query in ["?unread_uids=x", "?uid_count=abc", "?unread_uids=1&unread_uids=1.5"]:
            with self.subTest(query):
                status, raw, _ = self.api.call("GET", self.emails_path("/sync" + query))
                self.assertEqual(status, 500, raw)
                self.assertEqual(json.loads(raw)["status_code"], 500)

    def test_texts(self):
        uids = self.page_uids()
        first = uids["sample 0 " + TAG]
        data = self.get_json(self.emails_path("/text?uid=%d&uid=x&uid=%d" % (first, uids["sample 1 " + TAG])))
        self.assertEqual(sorted(data["emails"]), sorted([str(first), str(uids["sample 1 " + TAG])]))
        text = data["emails"][str(first)]
        self.assertEqual(list(text), ["cid_to_part", "text", "html"])
        self.assertIn("plain body 0", text["text"])
        self.assertEqual(text["html"], "<p>html body 0</p>")
        for query in ["", "?uid=x", "?uid="]:
            with self.subTest(query):
                status, raw, _ = self.api.call("GET", self.emails_path("/text" + query))
                self.assertEqual(status, 400, raw)

    def test_part_and_its_404(self):
        uid = self.page_uids()["sample 0 " + TAG]
        status, body, ctype = self.api.call("GET", self.emails_path("/%d/2" % uid))
        self.assertEqual((status, ctype), (200, "application/pdf"))
        self.assertEqual(body, PDF)
        status, body, ctype = self.api.call("GET", self.emails_path("/%d/1.1" % uid))
        self.assertEqual((status, ctype, body), (200, "text/plain", b"plain body 0"))
        status, body, _ = self.api.call("GET", self.emails_path("/%d/9" % uid))
        self.assertEqual((status, json.loads(body)), (404, {"error": "Could not find part: 9"}))

    def test_downloads(self):
        uid = self.page_uids()["sample 0 " + TAG]
        downloads = os.path.join(self.home, "Downloads")

        def download(name, part="2", expect=200):
            path = self.emails_path("/%d/%s/download?filename=%s" % (uid, part, urllib.parse.quote(name)))
            return self.get_json(path, expect)

        # an existing name is never overwritten: -1, then -2 and on
        rows = [("report.pdf", "report.pdf"), ("report.pdf", "report-1.pdf"), ("report.pdf", "report-2.pdf"),
                ("notes", "notes"), ("notes", "notes-1"),
                ("../x.txt", "x.txt"), ("a/b/x.txt", "x-1.txt"), ("/etc/x.txt", "x-2.txt")]
        for name, written in rows:
            with self.subTest(name):
                self.assertEqual(download(name), {"saved": True, "filename": os.path.join(downloads, written)})
                with open(os.path.join(downloads, written), "rb") as f:
                    self.assertEqual(f.read(), PDF)
        before = sorted(os.listdir(downloads))
        self.assertEqual(download("gone.pdf", part="9", expect=404), {"error": "Could not find part: 9"})
        status, raw, _ = self.api.call("GET", self.emails_path("/%d/2/download" % uid))
        self.assertEqual(status, 400, raw)
        self.assertEqual(sorted(os.listdir(downloads)), before)
        # a planted link at the name is not written through
        target = os.path.join(self.files, "victim")
        os.symlink(target, os.path.join(downloads, "link.pdf"))
        self.assertEqual(download("link.pdf")["filename"], os.path.join(downloads, "link-1.pdf"))
        self.assertFalse(os.path.exists(target))
        # no Downloads folder: it is not created and the request fails
        shutil.move(downloads, downloads + ".away")
        try:
            self.assertEqual(download("report.pdf", expect=500)["status_code"], 500)
            self.assertFalse(os.path.exists(downloads))
        finally:
            shutil.move(downloads + ".away", downloads)


class ActionsTest(EmailApiTest):
    def test_star_unstar_copy_move(self):
        uids = self.page_uids()
        uid = uids["sample 1 " + TAG]
        self.get_json(self.emails_path("/sync"))  # settles UIDVALIDITY, so the next sync is a diff
        conn = imap()
        try:
            self.assertEqual(self.post_json(self.emails_path("/star"), {"message_uids": [uid]}), {"starred": True})
            self.assertIn("\\Flagged", find(conn, self.folder, "sample 1 " + TAG)[1])
            self.assertEqual(self.post_json(self.emails_path("/unstar"), {"message_uids": [uid]}), {"unstarred": True})
            self.assertNotIn("\\Flagged", find(conn, self.folder, "sample 1 " + TAG)[1])

            copy_target = "Copies-" + TAG
            self.assertEqual(self.post_json(self.emails_path("/copy"), {"message_uids": [uid], "new_folder": copy_target}),
                             {"copied": True})
            self.assertIsNotNone(find(conn, copy_target, "sample 1 " + TAG))
            self.assertIsNotNone(find(conn, self.folder, "sample 1 " + TAG))

            uid2 = uids["sample 2 " + TAG]
            self.assertEqual(self.post_json(self.emails_path("/move"), {"message_uids": [uid2], "new_folder": "archive"}),
                             {"moved": True})
            self.assertIsNotNone(find(conn, "Archive", "sample 2 " + TAG))
            self.assertIsNone(find(conn, self.folder, "sample 2 " + TAG))
            self.assertEqual(self.get_json(self.emails_path("/sync"))["deleted_uids"], [uid2])
        finally:
            conn.logout()

    def test_missing_fields(self):
        rows = [("/move", {"new_folder": "x"}, "message_uids"), ("/move", {"message_uids": [], "new_folder": "x"}, "message_uids"),
                ("/move", {"message_uids": [1]}, "new_folder"), ("/copy", {"message_uids": [1], "new_folder": ""}, "new_folder"),
                ("/star", {}, "message_uids"), ("/unstar", {"message_uids": None}, "message_uids")]
        for suffix, body, key in rows:
            with self.subTest(suffix=suffix, body=body):
                data = self.post_json(self.emails_path(suffix), body, expect=400)
                self.assertEqual(data["error_message"], "missing data: " + key)
        # a body sent without the JSON content type counts as absent
        self.post_json(self.emails_path("/star"), {"message_uids": [1]}, expect=500, content_type="text/plain")


class SendingTest(EmailApiTest):
    def attachment(self, name, data):
        path = os.path.join(self.files, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_send_delivers_hides_bcc_files_copy_and_syncs(self):
        self.get_json("/api/emails/Work/inbox?reset=true")
        subject = "Grüße – Bericht " + TAG
        pdf = self.attachment("Bericht ünd Résumé.pdf", PDF)
        body = {"from": ["Zoë Ångström", ALICE], "to": [["Alice Self", ALICE]], "cc": "sink-cc@elsewhere.example",
                "bcc": [BOB], "subject": subject, "text": "Hello **there**", "attachments": [pdf],
                "replyToMessageId": "<orig.%s@example.test>" % TAG,
                "replyToMessageReferences": ["<a.%s@example.test>" % TAG, "<b.%s@example.test>" % TAG],
                "replyToQuoteHtml": "<p>quoted</p>"}
        self.assertEqual(self.post_json("/api/emails/Work", body), {"sent": False})

        records = smtp_records(subject)
        self.assertEqual(len(records), 1)
        record, raw, msg = records[0]
        self.assertEqual(record["mail_from"], ALICE)
        self.assertEqual(record["rcpt_tos"], [ALICE, "sink-cc@elsewhere.example", BOB])
        self.assertEqual(record["delivered"], {ALICE: "ok", BOB: "ok"})
        self.assertNotIn(b"\nBcc:", raw)
        self.assertTrue(all(b < 128 for b in raw))
        self.assertRegex(msg["X-Mailer"], r"^Orvelle v\S+$")
        self.assertRegex(msg["Date"], r" -0000$")
        self.assertEqual(str(msg["From"]), "Zoë Ångström <%s>" % ALICE)
        self.assertEqual(msg["In-Reply-To"], "<orig.%s@example.test>" % TAG)
        self.assertEqual(" ".join(str(msg["References"]).split()),
                         "<a.{0}@example.test> <b.{0}@example.test> <orig.{0}@example.test>".format(TAG))
        self.assertEqual(msg.get_content_type(), "multipart/mixed")
        alternative, attached = msg.get_payload()
        self.assertEqual([p.get_content_type() for p in alternative.get_payload()], ["text/plain", "text/html"])
        self.assertEqual(alternative.get_payload()[0].get_content().strip(), "Hello **there**")
        self.assertIn("<strong>there</strong>", alternative.get_payload()[1].get_content())
        self.assertTrue(alternative.get_payload()[1].get_content().rstrip().endswith("<blockquote><p>quoted</p></blockquote>"))
        self.assertEqual(attached.get_content_type(), "application/pdf")
        self.assertEqual(attached.get_filename(), "Bericht ünd Résumé.pdf")
        self.assertEqual(attached["Content-Transfer-Encoding"], "base64")
        self.assertEqual(attached.get_content(), PDF)

        conn = imap()
        try:
            uid, flags, copy, _ = find(conn, "Sent", subject)
            self.assertIn("\\Seen", flags)
            self.assertEqual(copy["Bcc"], BOB)
        finally:
            conn.logout()
        new = self.get_json("/api/emails/Work/inbox/sync")["new_emails"]
        self.assertIn(subject, [e["subject"] for e in new])

    def test_sent_copies_follow_the_account_settings(self):
        conn = imap()
        try:
            conn.create("sent")  # the literal folder an account without a sent alias files into
            rows = [("Quiet", None), ("Literal", "sent"), ("Work", "Sent")]
            for name, folder in rows:
                with self.subTest(name):
                    subject = "copy %s %s" % (name, TAG)
                    body = {"from": ALICE, "to": "sink@elsewhere.example", "subject": subject, "text": "x"}
                    self.assertEqual(self.post_json("/api/emails/" + name, body), {"sent": False})
                    self.assertEqual(len(smtp_records(subject)), 1)
                    for candidate in ["sent", "Sent"]:
                        filed = find(conn, candidate, subject)
                        self.assertEqual(filed is not None, candidate == folder, candidate)
        finally:
            conn.logout()
        # server mode has no main window to refresh, and does not try
        self.assertNotIn("Could not refresh the Sent folder", self.orv.logfile())

    def test_send_failures_are_reported_and_file_nothing(self):
        base = {"from": ALICE, "to": ALICE, "text": "x"}
        rows = [
            ("no recipients", {"from": ALICE, "subject": "none"}, 500, "No recipients defined!"),
            ("refused recipient", dict(base, bcc="reject-rcpt@elsewhere.example"), 500, "Recipient rejected"),
            ("unreadable attachment", dict(base, attachments=["/nonexistent/x.pdf"]), 500, "/nonexistent/x.pdf"),
            ("unknown member", dict(base, colour="red"), 500, "colour"),
            ("composition name of a renamed field", dict(base, reply_to_html="<p>"), 500, "reply_to_html"),
            ("bare pair", dict(base, to=["Alice", ALICE]), 500, "Alice"),
        ]
        conn = imap()
        try:
            for name, body, status, text in rows:
                with self.subTest(name):
                    body = dict(body, subject="failure %s %s" % (name, TAG))
                    data = self.post_json("/api/emails/Work", body, expect=status)
                    self.assertIn(text, data["error_message"])
                    self.assertIsNone(find(conn, "Sent", body["subject"]))
            data = self.post_json("/api/emails/Nobody", dict(base, subject="nobody"), expect=500)
            self.assertIn("Nobody", data["error_message"])
        finally:
            conn.logout()
        self.assertEqual(smtp_records("failure no recipients " + TAG), [])

    def test_header_injection_adds_no_header(self):
        subject = "inject " + TAG
        body = {"from": ["Alice\r\nX-Injected: 2", ALICE], "to": [["Self\nX-Injected: 3", ALICE]],
                "subject": subject + "\r\nX-Injected: 1", "text": "x"}
        self.assertEqual(self.post_json("/api/emails/Work", body), {"sent": False})
        records = smtp_records(subject, exact=False)
        self.assertEqual(len(records), 1)
        record, raw, msg = records[0]
        self.assertNotIn(b"\nX-Injected", raw)
        self.assertEqual(record["rcpt_tos"], [ALICE])
        data = self.post_json("/api/emails/Work", dict(body, to=ALICE + "\r\nBcc: eve@evil.test"), expect=500)
        self.assertIn("Invalid email address", data["error_message"])

    def test_drafts_are_seen_and_need_no_recipients(self):
        subject = "draft " + TAG
        body = {"from": ["Alice", ALICE], "subject": subject, "text": "draft text",
                "reply_to_message_id": "<d.%s@example.test>" % TAG}
        self.assertEqual(self.post_json("/api/emails/Work/drafts", body), {"saved": True})
        conn = imap()
        try:
            uid, flags, msg, raw = find(conn, "Drafts", subject)
        finally:
            conn.logout()
        self.assertIn("\\Seen", flags)
        self.assertIn(b"\r\nTo: \r\n", raw)
        self.assertIsNone(msg["Cc"])
        self.assertIsNone(msg["Bcc"])
        self.assertEqual(msg["In-Reply-To"], "<d.%s@example.test>" % TAG)
        # the send route's names are not composition fields
        self.post_json("/api/emails/Work/drafts", dict(body, replyToQuoteHtml="<p>"), expect=500)


class AppModeSendTest(unittest.TestCase):
    """A send in app mode runs the Sent-folder refresh in the real main window under Xvfb."""

    def test_send_refreshes_the_main_window(self):
        sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "window"))
        from test_window import Desktop, wait_until  # noqa: E402
        desktop = Desktop()
        orv = Orvelle(env={"ORVELLE_DEBUG": "on", "DISPLAY": desktop.display,
                           "SSL_CERT_FILE": STACK["MAILTEST_CA"]}, app_dir=make_app_dir(settings()),
                      mode="app", keyring=False)
        try:
            orv.start()
            self.assertTrue(wait_until(desktop.windows))
            subject = "app mode " + TAG
            status, raw, _ = Api(orv).call(
                "POST", "/api/emails/Quiet",
                {"from": ALICE, "to": "sink@elsewhere.example", "subject": subject})
            self.assertEqual((status, json.loads(raw)), (200, {"sent": False}))
            self.assertEqual(len(smtp_records(subject)), 1)
            self.assertNotIn("Could not refresh the Sent folder", orv.logfile())
        finally:
            orv.cleanup()
            desktop.close()


if __name__ == "__main__":
    unittest.main()
