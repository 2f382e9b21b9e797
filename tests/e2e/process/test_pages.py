"""Pages and the compose hand-off, through the real binary in server mode."""
import json
import os
import re
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from orvelle_proc import Orvelle  # noqa: E402


def page_data(html):
    match = re.search(rb"window\.ORVELLE = (.*?);</script>", html, re.S)
    return json.loads(match.group(1))


class PagesTest(unittest.TestCase):
    debug = False

    @classmethod
    def setUpClass(cls):
        cls.orv = Orvelle(env={"ORVELLE_DEBUG": "on"} if cls.debug else {}).start()

    @classmethod
    def tearDownClass(cls):
        cls.orv.cleanup()

    def post_json(self, path, body):
        return self.orv.request("POST", path, headers={"Content-Type": "application/json"},
                                body=json.dumps(body))


class MetaAndContactsTest(PagesTest):
    def test_every_page_renders_with_its_data(self):
        for path in ["/", "/meta", "/settings", "/contacts", "/send", "/meta-file/CHANGELOG.md"]:
            with self.subTest(path):
                status, body, ctype = self.orv.get(path)
                self.assertEqual(status, 200, body[:300])
                self.assertTrue(ctype.startswith("text/html"))
                data = page_data(body)
                self.assertEqual(len(data["session_token"]), 36)

    def test_meta_file(self):
        status, body, _ = self.orv.get("/meta-file/CHANGELOG.md")
        data = page_data(body)
        self.assertEqual(data["file_title"], "Changelog")
        self.assertEqual(data["filename"], "CHANGELOG.md")
        self.assertIn("<h1>Changelog</h1>", data["file_data"])
        for name in ["missing.md", "..", ".", "%2E%2E", "..%2FREADME.md", "orvelle%5Cmain.cpp",
                     "%2Fetc%2Fpasswd"]:
            with self.subTest(name):
                status, body, _ = self.orv.get("/meta-file/" + name)
                self.assertEqual(status, 404)
                self.assertEqual(json.loads(body)["error_message"], "This file does not exist!")

    def test_contacts_sorted_and_escaped(self):
        db = os.path.join(self.orv.app_dir, "cache", "contacts.db")
        hostile = '</script><script>alert("x")</script>'
        with sqlite3.connect(db) as conn:
            conn.execute("INSERT INTO contacts (name, email) VALUES (?, ?)", ("Alice", "alice@example.test"))
            conn.execute("INSERT INTO contacts (name, email) VALUES (?, ?)", (None, "anon@example.test"))
            conn.execute("INSERT INTO contacts (name, email) VALUES (?, ?)", (hostile, "h@example.test"))
        status, body, _ = self.orv.get("/contacts")
        self.assertEqual(status, 200)
        self.assertNotIn(b"<script>alert", body)
        contacts = page_data(body)["contacts"]
        self.assertEqual([c[1] for c in contacts], [None, hostile, "Alice"])
        self.assertTrue(all(isinstance(c[0], int) for c in contacts))
        send = page_data(self.orv.get("/send")[1])["contacts"]
        self.assertEqual(sorted(c[1] for c in send), sorted(["alice@example.test", "anon@example.test",
                                                             "h@example.test"]))


class HandOffTest(PagesTest):
    def test_create_send_is_consumed_once(self):
        status, body, _ = self.post_json("/create-send", {"message": {"subject": "Hi", "edit": True},
                                                          "reply_all": True})
        self.assertEqual(status, 200)
        endpoint = json.loads(body)["endpoint"]
        self.assertRegex(endpoint, r"^/send/[0-9a-f-]{36}$")
        status, html, _ = self.orv.get(endpoint)
        self.assertEqual(status, 200)
        self.assertEqual(page_data(html)["reply"],
                         {"subject": "Hi", "edit": False, "reply_all": True, "forward": False})
        status, body, _ = self.orv.get(endpoint)
        self.assertEqual((status, json.loads(body)["error_message"]), (404, "Reply message not found!"))

    def test_create_send_needs_message(self):
        for body in [{}, {"message": {}}, {"message": None}]:
            with self.subTest(body):
                status, raw, _ = self.post_json("/create-send", body)
                self.assertEqual((status, json.loads(raw)["error_message"]), (400, "missing data: message"))


class DebugHandOffTest(PagesTest):
    debug = True

    def test_debug_mode_keeps_the_hand_off(self):
        endpoint = json.loads(self.post_json("/create-send", {"message": {"text": "x"}})[1])["endpoint"]
        for _ in range(3):
            self.assertEqual(self.orv.get(endpoint)[0], 200)


if __name__ == "__main__":
    unittest.main()
