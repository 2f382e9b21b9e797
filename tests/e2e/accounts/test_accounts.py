"""Account setup, contacts and contact icons through HTTP against a real orvelle process in
debug mode, whose outside services all point at loopback: an HTTPS server with the test
stack's certificate plays the ISPDB and both icon services, tests/tools/dnsserver.py
answers MX queries, and the stack's Dovecot and SMTP server are the account's servers."""
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

TOOLS = os.path.join(os.path.dirname(__file__), "..", "..", "tools")
sys.path.insert(0, TOOLS)
from mailstack_env import ALICE, STACK, USERS  # noqa: E402
from orvelle_proc import Api, Orvelle  # noqa: E402

ALICE_PW = USERS[ALICE]
ISPDB_DOC = """<?xml version="1.0"?>
<clientConfig version="1.1"><emailProvider id="example.test">
  <incomingServer type="imap"><hostname>127.0.0.1</hostname><port>%s</port><socketType>SSL</socketType></incomingServer>
  <outgoingServer type="smtp"><hostname>127.0.0.1</hostname><port>%s</port><socketType>STARTTLS</socketType></outgoingServer>
</emailProvider></clientConfig>
""" % (STACK["MAILTEST_IMAPS_PORT"], STACK["MAILTEST_SMTP_PORT"])
ICON = b"\x89PNG\r\n\x1a\nfake icon"


class Services(http.server.BaseHTTPRequestHandler):
    """The ISPDB knows the provider domain that example.org's MX points at; the site-icon
    service knows example.org."""
    seen = []

    def do_GET(self):
        Services.seen.append(self.path)
        if self.path == "/ispdb/v1.1/provider.test":
            self.reply(200, ISPDB_DOC.encode(), "application/xml")
        elif self.path == "/icons/ip3/example.org.ico":
            self.reply(200, ICON, "image/png")
        else:
            self.reply(404, b"not here", "text/plain")

    def reply(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class AccountsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orvelle-accounts-")
        tls = os.path.join(STACK["MAILTEST_DIR"], "tls")
        cls.https = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Services)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(tls, "cert.pem"), os.path.join(tls, "key.pem"))
        cls.https.socket = context.wrap_socket(cls.https.socket, server_side=True)
        threading.Thread(target=cls.https.serve_forever, daemon=True).start()
        base = "https://127.0.0.1:%d" % cls.https.server_address[1]

        zone = os.path.join(cls.tmp, "zone.json")
        with open(zone, "w") as f:
            json.dump({"example.org": [[10, "mx1.provider.test."]]}, f)
        cls.dns = subprocess.Popen([sys.executable, os.path.join(TOOLS, "dnsserver.py"), zone],
                                   stdout=subprocess.PIPE, text=True)
        dns_port = int(cls.dns.stdout.readline().split()[1])

        app_dir = os.path.join(cls.tmp, "app")
        os.mkdir(app_dir)
        # An account as an older version wrote it: password inside the settings file.
        old = {"name": "Old",
               "imap_connection": {"username": ALICE, "password": ALICE_PW, "host": "127.0.0.1",
                                   "port": STACK["MAILTEST_IMAPS_PORT"], "ssl": True},
               "smtp_connection": {"username": ALICE, "password": ALICE_PW, "host": "127.0.0.1",
                                   "port": int(STACK["MAILTEST_SMTPS_PORT"]), "ssl": True, "tls": False},
               "folders": {}}
        with open(os.path.join(app_dir, "settings.json"), "w") as f:
            json.dump({"accounts": [old]}, f)
        env = {"ORVELLE_DEBUG": "on", "SSL_CERT_FILE": STACK["MAILTEST_CA"],
               "ORVELLE_ISPDB_URL": base + "/ispdb", "ORVELLE_AVATAR_URL": base + "/avatar",
               "ORVELLE_SITE_ICON_URL": base + "/icons", "ORVELLE_DNS_SERVER": "127.0.0.1:%d" % dns_port,
               "HOME": cls.tmp}
        cls.orv = Orvelle(env=env, app_dir=app_dir, keyring=False)  # the secret store's encrypted file
        cls.orv.start()
        cls.api = Api(cls.orv)
        # The settings page reads the settings first, which moves the old passwords into the
        # secret store.
        status, _, _ = cls.api.call("GET", "/api/settings")
        assert status == 200, status

    @classmethod
    def tearDownClass(cls):
        cls.orv.cleanup()
        cls.https.shutdown()
        cls.dns.terminate()
        cls.dns.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_new_account_through_mx_and_ispdb(self):
        Services.seen.clear()
        status, data, _ = self.api.call("POST", "/api/settings/account/new",
                                        {"username": "alice@example.org", "password": "x"})
        # example.org is unknown; its MX leads to provider.test, which the ISPDB knows.
        self.assertEqual(Services.seen, ["/ispdb/v1.1/example.org", "/ispdb/v1.1/provider.test"])
        body = json.loads(data)
        self.assertEqual(status, 400)  # alice@example.org is no user of the stack
        self.assertEqual(body["error_name"], "imap")
        self.assertEqual(body["settings"]["smtp_connection"],
                         {"username": "alice@example.org", "password": "x", "ssl": False,
                          "ssl_verify_hostname": True, "host": "127.0.0.1",
                          "port": int(STACK["MAILTEST_SMTP_PORT"]), "tls": True})

    def test_migrated_password_is_found_by_the_test_route(self):
        imap = {"username": ALICE, "host": "127.0.0.1", "port": int(STACK["MAILTEST_IMAPS_PORT"]), "ssl": True}
        smtp = {"username": ALICE, "host": "127.0.0.1", "port": int(STACK["MAILTEST_SMTP_PORT"]),
                "ssl": False, "tls": True}
        status, data, _ = self.api.call("POST", "/api/settings/account/test",
                                        {"imap_connection": imap, "smtp_connection": smtp})
        self.assertEqual((status, json.loads(data)), (200, {"connected": True}))
        with open(os.path.join(self.orv.app_dir, "settings.json")) as f:
            self.assertNotIn(ALICE_PW, f.read())
        self.assertNotIn(ALICE_PW, self.orv.logfile())

    def test_contacts_and_icons(self):
        self.assertEqual(self.api.call("POST", "/api/contacts", {"name": "Ann", "email": "ann@example.org"},
                                       token=False)[0], 401)
        status, data, _ = self.api.call("POST", "/api/contacts", {"name": "Ann", "email": "ann@example.org"})
        self.assertEqual(status, 200)
        contact_id = json.loads(data)["id"]
        status, data, _ = self.api.call("POST", "/api/contacts", {"name": "Ann", "email": "ann@example.org"})
        self.assertEqual((status, json.loads(data)["error_message"]), (400, "This contact already exists"))
        self.assertIn(b"ann@example.org", self.orv.get("/contacts")[1])
        self.assertEqual(self.api.call("DELETE", "/api/contacts/%d" % contact_id)[0], 200)
        self.assertNotIn(b"ann@example.org", self.orv.get("/contacts")[1])

        status, data, content_type = self.orv.get("/contact-icon/Ann@Example.org")
        self.assertEqual((status, data, content_type), (200, ICON, "image/png"))
        icons = os.listdir(os.path.join(self.orv.app_dir, "cache", "icons"))
        self.assertEqual(icons, ["8b5a6a28fc840441be692d74a81ccd1a.json"])
        status, data, content_type = self.orv.get("/contact-icon/nobody@nowhere.test")
        self.assertEqual((status, len(data), content_type), (200, 43, "image/gif"))
        self.assertEqual(len(os.listdir(os.path.join(self.orv.app_dir, "cache", "icons"))), 1)


if __name__ == "__main__":
    unittest.main()
