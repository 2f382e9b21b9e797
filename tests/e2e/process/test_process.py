"""The real binary in server mode: readiness, the token gate, JSON errors, logging."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from orvelle_proc import Orvelle, port_taken  # noqa: E402


class ServerModeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.orv = Orvelle(env={"ORVELLE_DEBUG": "on"}).start()
        cls.orv.wait_for_log("Cannot open window in server mode!")
        cls.token = cls.orv.token()

    @classmethod
    def tearDownClass(cls):
        cls.orv.cleanup()

    def json(self, path, headers=None, method="GET", host=None):
        status, body, ctype = self.orv.request(method, path, headers=headers, host=host)
        self.assertTrue(ctype.startswith("application/json"), (path, ctype, body[:200]))
        return status, json.loads(body)

    def test_ping_needs_no_token(self):
        self.assertEqual(self.json("/ping"), (200, {"ping": "pong"}))

    def test_token_gate(self):
        cases = [
            ("no token", "/api/folders", {}, 401),
            ("header", "/api/nothing", {"Orvelle-Session-Token": self.token}, 404),
            ("query only", "/api/nothing?Orvelle-Session-Token=" + self.token, {}, 404),
            ("wrong header wins", "/api/nothing?Orvelle-Session-Token=" + self.token,
             {"Orvelle-Session-Token": "wrong"}, 401),
            ("apix gated", "/apix", {}, 401),
        ]
        for label, path, headers, want in cases:
            with self.subTest(label):
                status, body = self.json(path, headers)
                self.assertEqual(status, want, body)
        status, raw, _ = self.orv.get("/api/folders")
        self.assertEqual(raw, b'{"status_code":401,"error_name":"Unauthorized",'
                              b'"error_message":"Invalid session token provided!"}')

    def test_unknown_paths_and_methods_are_json(self):
        for method, path, status, name in [("GET", "/no/such/page", 404, "Not Found"),
                                           ("GET", "/static/none.js", 404, "Not Found"),
                                           ("POST", "/ping", 405, "Method Not Allowed"),
                                           ("DELETE", "/", 405, "Method Not Allowed")]:
            with self.subTest(method + " " + path):
                got_status, body = self.json(path, method=method)
                self.assertEqual((got_status, body["status_code"], body["error_name"]),
                                 (status, status, name))

    def test_malformed_request_gets_json(self):
        with socket.create_connection(("127.0.0.1", 4420), timeout=10) as conn:
            conn.sendall(b"THIS IS NOT HTTP\r\n\r\n")
            reply = b""
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                reply += chunk
        head, _, body = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 400"), head)
        self.assertEqual(json.loads(body)["status_code"], 400)

    def test_foreign_host_is_refused(self):
        for host in ["evil.example:4420", "127.0.0.1.evil.example:4420", "localhost:80", ""]:
            with self.subTest(host):
                status, body = self.json("/ping", host=host)
                self.assertEqual(status, 403)
                self.assertEqual(body["error_name"], "Forbidden")
        self.assertEqual(self.json("/ping", host="localhost:4420")[0], 200)

    def test_pages_and_static_bundle(self):
        status, page, ctype = self.orv.get("/")
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/html"))
        data = json.loads(page.split(b"window.ORVELLE = ")[1].split(b";</script>")[0])
        self.assertEqual(list(data), ["version", "debug", "frameless", "frozen", "is_app", "platform",
                                      "session_token", "website_url"])
        self.assertEqual((data["debug"], data["is_app"], data["platform"]), (True, False, "Linux"))
        status, _, ctype = self.orv.get("/static/dist/%s/main.js" % data["version"])
        self.assertEqual(status, 200)
        for path in ["/meta", "/settings"]:
            self.assertEqual(self.orv.get(path)[0], 200, path)

    def test_logging_outputs(self):
        out, err, log = self.orv.stdout(), self.orv.stderr(), self.orv.logfile()
        banner = "\n#\n# Booting Orvelle "
        self.assertIn(banner, out)
        self.assertIn(banner, log)
        self.assertIn("\x1b[32m[orvelle.server.app] App client root is: ", out)
        self.assertNotIn("DEBUG", err)
        self.assertNotIn("INFO", err)
        self.assertIn("WARNING \x1b[33mCannot open window in server mode!\x1b[0m", err)
        self.assertIn("Cannot open window in server mode!", log)
        self.assertNotIn("WARNING", out)
        for text in (out, err, log):
            self.assertNotIn(self.token, text)


class StartupTest(unittest.TestCase):
    def test_debug_off_logs_only_warnings_and_appends(self):
        orv = Orvelle()
        try:
            orv.start()
            self.assertTrue(orv.wait_for_log("Cannot open window in server mode!"))
            orv.stop()
            first = orv.logfile()
            self.assertNotIn("DEBUG", first)
            self.assertNotIn("Booting", first)
            self.assertEqual(orv.stdout(), "")
            orv.start()
            deadline = time.time() + 10
            while orv.logfile().count("Cannot open window") < 2 and time.time() < deadline:
                time.sleep(0.05)
            orv.stop()
            second = orv.logfile()
            self.assertTrue(second.startswith(first))
            self.assertEqual(second.count("Cannot open window in server mode!"), 2)
        finally:
            orv.cleanup()

    def test_packaged_layout_without_version_record(self):
        bundle = tempfile.mkdtemp(prefix="orvelle-bundle-")
        try:
            src_client = os.path.join(os.path.dirname(os.environ["ORVELLE_BINARY"]), "..", "..", "..",
                                      "orvelle", "client")
            src_client = os.environ.get("ORVELLE_CLIENT_DIR", src_client)
            shutil.copytree(os.path.join(src_client, "templates"), os.path.join(bundle, "templates"))
            os.makedirs(os.path.join(bundle, "static"))
            open(os.path.join(bundle, "orvelle.bundle"), "w").close()
            binary = os.path.join(bundle, "orvelle")
            shutil.copy(os.environ["ORVELLE_BINARY"], binary)
            orv = Orvelle(env={"ORVELLE_DEBUG": "on"}, binary=binary)
            try:
                orv.start()
                page = orv.get("/")[1]
                self.assertIn(b'"version":"0.0.0dev"', page)
                self.assertIn(b'"frozen":true', page)
                self.assertIn("Booting Orvelle 0.0.0dev", orv.stdout())
            finally:
                orv.cleanup()
        finally:
            shutil.rmtree(bundle, ignore_errors=True)

    def test_port_taken_exits_with_status_2(self):
        # Another program holds the port and answers every request with an error status.
        orv = Orvelle()
        try:
            with port_taken(reply=b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                  b"Connection: close\r\n\r\n"):
                orv.start(wait=False)
                code = orv.proc.wait(30)
            err = orv.stderr()
            self.assertEqual(code, 2, err)
            self.assertIn("Exception in server thread!: ", err)
            self.assertIn("Webserver did not start properly!", err)
            self.assertGreaterEqual(err.count("Waiting for main window: "), 10)
        finally:
            orv.cleanup()


class OpenLinkTest(unittest.TestCase):
    """/open-link starts GLib's opener ("gio open"), here a stand-in first on the PATH that
    writes down what it was given."""

    def setUp(self):
        self.record = tempfile.mkdtemp(prefix="orvelle-opener-")
        bin_dir = os.path.join(self.record, "bin")
        os.mkdir(bin_dir)
        opener = os.path.join(bin_dir, "gio")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\n"
                    "out=%s\n"
                    "printf '%%s\\n' \"$@\" > \"$out/args\"\n"
                    "env > \"$out/env\"\n"
                    "ls -l /proc/$$/fd > \"$out/fds\"\n"
                    "exit $(cat \"$out/status\" 2>/dev/null || echo 0)\n" % self.record)
        os.chmod(opener, 0o755)
        self.orv = Orvelle(env={"PATH": bin_dir + ":" + os.environ["PATH"],
                                "XDG_DATA_DIRS": "/opt/toolkit/share"}).start()

    def tearDown(self):
        self.orv.cleanup()
        shutil.rmtree(self.record, ignore_errors=True)

    def recorded(self, name):
        with open(os.path.join(self.record, name)) as f:
            return f.read()

    def test_the_browser_gets_its_own_environment_and_no_descriptors(self):
        status, body, _ = self.orv.get("/open-link?url=https%3A%2F%2Fexample.org%2Fa%3Fb%3D1")
        self.assertEqual(status, 204, body)
        self.assertEqual(self.recorded("args"), "open\nhttps://example.org/a?b=1\n")
        env = self.recorded("env")
        self.assertNotIn("XDG_DATA_DIRS", env)
        self.assertIn("ORVELLE_APP_DIR=%s\n" % self.orv.app_dir, env)
        # The listening socket and the request's connection stay with the server.
        self.assertNotIn("socket:", self.recorded("fds"))

        # The opener fails: the route says so, and the next link still opens.
        with open(os.path.join(self.record, "status"), "w") as f:
            f.write("2")
        status, body, _ = self.orv.get("/open-link?url=https%3A%2F%2Fexample.org%2Fgone")
        self.assertEqual(status, 500, body)
        self.assertIn(b"Could not open link!", body)
        self.assertTrue(self.orv.wait_for_log("Failed to open browser link: https://example.org/gone!"))
        os.remove(os.path.join(self.record, "status"))
        self.assertEqual(self.orv.get("/open-link?url=mailto%3Aann%40example.org")[0], 204)
        self.assertEqual(self.recorded("args"), "open\nmailto:ann@example.org\n")


if __name__ == "__main__":
    unittest.main()
