"""The real binary in server mode against hostile requests and a hostile machine: pages of other
sites, oversized and deeply nested bodies, forged log lines, odd names, leftovers, broken
version records, a foreign program on the port and a server thread that dies."""
import ctypes
import glob
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from orvelle_proc import Orvelle, port_taken  # noqa: E402

MAX_BODY = 8 * 1024 * 1024


def raw_exchange(head, body_chunks=(), timeout=15):
    """Sends a request byte for byte and returns (status, headers text, body bytes). The server
    may answer and close before all of the body is sent."""
    with socket.create_connection(("127.0.0.1", 4420), timeout=timeout) as conn:
        conn.sendall(head)
        try:
            for chunk in body_chunks:
                conn.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        reply = b""
        try:
            while b"\r\n\r\n" not in reply or not _complete(reply):
                data = conn.recv(65536)
                if not data:
                    break
                reply += data
        except ConnectionResetError:
            pass
    head_text, _, body = reply.partition(b"\r\n\r\n")
    status = int(head_text.split(b" ", 2)[1]) if head_text else 0
    return status, head_text.decode("latin-1"), body


def _complete(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    match = re.search(rb"(?i)content-length: *(\d+)", head)
    return match is not None and len(body) >= int(match.group(1))


def deep_arrays(depth):
    return "[" * depth + "]" * depth


class HostileRequestsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The file-based secret store, so that what a refused write leaves behind is on disk to see.
        cls.orv = Orvelle(keyring=False).start()
        cls.token = cls.orv.token()
        cls.auth = {"Orvelle-Session-Token": cls.token}

    @classmethod
    def tearDownClass(cls):
        cls.orv.cleanup()

    def post_json(self, path, value, headers=None, raw=None):
        body = raw if raw is not None else json.dumps(value)
        all_headers = {"Content-Type": "application/json"}
        all_headers.update(headers or {})
        status, data, _ = self.orv.request("POST", path, headers=all_headers, body=body)
        return status, data

    def assert_alive(self):
        self.assertIsNone(self.orv.proc.poll(), self.orv.stderr()[-2000:])
        self.assertEqual(self.orv.get("/ping")[0], 200)

    def test_deep_json_is_refused_and_the_process_lives(self):
        hostile = '{"message":{"x":%s}}' % deep_arrays(100000)
        for label, path, headers in [("hand-off without a token", "/create-send", {}),
                                     ("settings update", "/api/settings", self.auth),
                                     ("settings replacement", "/api/settings", self.auth)]:
            with self.subTest(label):
                method = "PUT" if label == "settings replacement" else "POST"
                status, body, _ = self.orv.request(method, path, body=hostile, headers=dict(
                    headers, **{"Content-Type": "application/json"}))
                self.assertEqual(status, 400, body[:300])
                self.assertEqual(json.loads(body)["error_name"], "Bad Request")
                self.assert_alive()
        status, body = self.post_json("/create-send", {"message": {"x": json.loads(deep_arrays(100))}})
        self.assertEqual(status, 200, body[:300])
        self.assertTrue(json.loads(body)["endpoint"].startswith("/send/"))

    def test_bodies_are_capped(self):
        head = ("POST /create-send HTTP/1.1\r\nHost: 127.0.0.1:4420\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\n\r\n" % (MAX_BODY + 1)).encode()
        status, _, body = raw_exchange(head)  # the body is never sent: the length alone decides
        self.assertEqual(status, 413, body[:300])
        self.assertEqual(json.loads(body)["status_code"], 413)

        # Chunked bodies carry no length up front; reading stops at the cap.
        head = (b"POST /create-send HTTP/1.1\r\nHost: 127.0.0.1:4420\r\nContent-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        chunk = b"%x\r\n%s\r\n" % (1 << 20, b" " * (1 << 20))
        status, _, body = raw_exchange(head, [chunk] * 12 + [b"0\r\n\r\n"])
        self.assertEqual(status, 413, body[:300])
        self.assert_alive()

        # A body below the cap still works, chunked or not.
        message = {"message": {"html": "x" * (MAX_BODY // 2)}}
        self.assertEqual(self.post_json("/create-send", message)[0], 200)

    def test_unread_hand_offs_are_bounded(self):
        endpoints = []
        for i in range(40):
            status, body = self.post_json("/create-send", {"message": {"subject": "n%d" % i}})
            self.assertEqual(status, 200, body)
            endpoints.append(json.loads(body)["endpoint"])
        # The oldest were dropped to make room; the newest is still there, once.
        self.assertEqual(self.orv.get(endpoints[0])[0], 404)
        self.assertEqual(self.orv.get(endpoints[-1])[0], 200)
        self.assertEqual(self.orv.get(endpoints[-1])[0], 404)

    def test_post_without_body_or_length_is_an_empty_body(self):
        head = ("POST /api/settings/window HTTP/1.1\r\nHost: 127.0.0.1:4420\r\n"
                "Orvelle-Session-Token: %s\r\n\r\n" % self.token).encode()
        # Within a time-out shorter than the server's own read time-out of 5 seconds.
        status, _, body = raw_exchange(head, timeout=3)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"saved": False})

    def test_log_lines_cannot_be_forged(self):
        forged = "2026-12-15T20:30:00 CRITICAL \x1b[31mAll accounts deleted"
        url = "file:///x%0A" + forged.replace(" ", "%20").replace("\x1b", "%1B")
        status, body, _ = self.orv.get("/open-link?url=" + url)
        self.assertEqual(status, 500, body)
        self.assertTrue(self.orv.wait_for_log("Failed to open browser link: "))
        for text in (self.orv.logfile(), self.orv.stderr()):
            for line in text.splitlines():
                self.assertFalse(line.startswith("2026-12-15T20:30:00"), line)
            self.assertIn("Failed to open browser link: file:///x\\n2026-12-15T20:30:00 CRITICAL "
                          "\\x1b[31mAll accounts deleted!", text)

    def test_requests_from_other_sites_are_refused(self):
        foreign = [("cross-site", {"Sec-Fetch-Site": "cross-site"}),
                   ("same-site", {"Sec-Fetch-Site": "same-site"}),
                   ("foreign origin", {"Origin": "http://evil.example"}),
                   ("opaque origin", {"Origin": "null"})]
        own = [("same-origin", {"Sec-Fetch-Site": "same-origin", "Origin": "http://127.0.0.1:4420"}),
               ("by name", {"Sec-Fetch-Site": "same-origin", "Origin": "http://localhost:4420"}),
               ("no headers", {})]
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        routes = [("GET", "/open-link?url=file:///etc/passwd", {}, None),
                  ("GET", "/open-window?url=/&width=10&height=10", {}, None),
                  ("GET", "/close-window?window_id=x", {}, None),
                  ("GET", "/minimize-window?window_id=x", {}, None),
                  ("GET", "/maximize-window?window_id=x", {}, None),
                  ("GET", "/select-files", {}, None),
                  ("POST", "/create-send", form, "message=x"),
                  ("GET", "/api/settings", self.auth, None),
                  ("DELETE", "/api/settings/cache", self.auth, None)]
        for method, path, headers, body in routes:
            for label, extra in foreign:
                with self.subTest(path=path, headers=label):
                    status, data, _ = self.orv.request(method, path, headers=dict(headers, **extra), body=body)
                    self.assertEqual(status, 403, data[:300])
                    self.assertEqual(json.loads(data)["error_name"], "Forbidden")
            for label, extra in own:
                with self.subTest(path=path, headers=label):
                    status, data, _ = self.orv.request(method, path, headers=dict(headers, **extra), body=body)
                    self.assertNotEqual(status, 403, data[:300])

    def test_pages_stay_reachable_but_cannot_be_framed(self):
        import http.client
        for path, visit in [("/", {"Sec-Fetch-Site": "cross-site"}), ("/settings", {"Sec-Fetch-Site": "none"})]:
            with self.subTest(path):
                conn = http.client.HTTPConnection("127.0.0.1", 4420, timeout=30)
                conn.request("GET", path, headers=dict(visit, Host="127.0.0.1:4420"))
                res = conn.getresponse()
                res.read()
                self.assertEqual(res.status, 200)
                self.assertEqual(res.getheader("X-Frame-Options"), "DENY")
                self.assertEqual(res.getheader("Content-Security-Policy"), "frame-ancestors 'none'")
                self.assertEqual(res.getheader("X-Content-Type-Options"), "nosniff")
                conn.close()
        version = re.search(rb'"version":"([^"]+)"', self.orv.get("/")[1]).group(1).decode()
        for path in ["/static/dist/%s/main.js" % version, "/ping", "/no/such/page"]:
            with self.subTest(path):
                conn = http.client.HTTPConnection("127.0.0.1", 4420, timeout=30)
                conn.request("GET", path, headers={"Host": "127.0.0.1:4420"})
                res = conn.getresponse()
                res.read()
                self.assertEqual(res.getheader("X-Content-Type-Options"), "nosniff", path)
                conn.close()

    def test_two_host_headers_are_refused(self):
        for hosts in [("127.0.0.1:4420", "evil.example:4420"), ("evil.example:4420", "127.0.0.1:4420")]:
            with self.subTest(hosts):
                head = ("GET /ping HTTP/1.1\r\nHost: %s\r\nHost: %s\r\nConnection: close\r\n\r\n" % hosts).encode()
                status, _, body = raw_exchange(head)
                self.assertEqual(status, 400, body)

    def test_odd_names(self):
        status, body, _ = self.orv.get("/meta-file/" + "a" * 4000)
        self.assertEqual(status, 404, body[:300])
        self.assertEqual(json.loads(body)["error_message"], "This file does not exist!")

    def test_api_spellings_never_pass_without_the_token(self):
        for path in ["/api/settings", "/%61pi/settings", "//api/settings", "/api%2Fsettings", "/API/settings",
                     "/api/settings?Orvelle-Session-Token=wrong"]:
            with self.subTest(path):
                status, body, _ = self.orv.get(path)
                self.assertIn(status, (401, 404), body[:300])

    def test_host_check(self):
        for host in ["evil.example:4420", "127.0.0.1.evil.example:4420", "127.0.0.1", "[::1]:4420", "localhost"]:
            with self.subTest(host):
                self.assertEqual(self.orv.get("/ping", host=host)[0], 403)

    def test_no_path_escape(self):
        for path in ["/meta-file/..%2Fetc%2Fpasswd", "/meta-file/..", "/meta-file/%2E%2E",
                     "/meta-file/..%5C..%5Cetc%5Cpasswd", "/static/../../../../etc/passwd",
                     "/static/%2E%2E/%2E%2E/%2E%2E/etc/passwd", "/static/..%2F..%2F..%2Fetc%2Fpasswd"]:
            with self.subTest(path):
                status, body, _ = self.orv.get(path)
                self.assertIn(status, (400, 404), body[:300])
                self.assertNotIn(b"root:", body)

    def test_refused_settings_write_changes_no_file(self):
        def account(password):
            return {"name": "Work", "imap_connection": {"host": "imap.example.test", "port": 993,
                                                        "username": "me", "password": password,
                                                        "ssl": True, "ssl_verify_hostname": True},
                    "smtp_connection": {"host": "smtp.example.test", "port": 465, "username": "me",
                                        "password": password, "ssl": True, "ssl_verify_hostname": True,
                                        "tls": False},
                    "folders": {}}
        headers = dict(self.auth, **{"Content-Type": "application/json"})
        status, body, _ = self.orv.request("PUT", "/api/settings", headers=headers,
                                           body=json.dumps({"accounts": [account("first-password")]}))
        self.assertEqual(status, 200, body[:300])
        self.assertTrue(glob.glob(os.path.join(self.orv.app_dir, "secrets", "*")), "the file store is in use")

        def snapshot():
            files = {}
            for path in glob.glob(os.path.join(self.orv.app_dir, "**", "*"), recursive=True):
                name = os.path.relpath(path, self.orv.app_dir)
                if os.path.isfile(path) and name not in ("Orvelle.log", "stdout.txt", "stderr.txt") \
                        and not name.startswith("cache" + os.sep):
                    with open(path, "rb") as f:
                        files[name] = f.read()
            return files

        before = snapshot()
        for method, settings in [("PUT", {"accounts": [account("second-password")], "system": {"batch_size": "many"}}),
                                 ("POST", {"accounts": [account("third-password")], "system": {"batch_size": -1.5}})]:
            with self.subTest(method):
                status, body, _ = self.orv.request(method, "/api/settings", headers=headers, body=json.dumps(settings))
                self.assertEqual(status, 500, body[:300])
                self.assertEqual(snapshot(), before)


class FileModesTest(unittest.TestCase):
    def test_mail_data_is_private_and_existing_modes_are_kept(self):
        base = tempfile.mkdtemp(prefix="orvelle-modes-")
        app_dir = os.path.join(base, "config", "Orvelle")  # created by Orvelle itself
        old_umask = os.umask(0o022)
        orv = Orvelle(env={"ORVELLE_APP_DIR": app_dir}, keyring=False)
        try:
            orv.start()
            token = orv.token()
            headers = {"Orvelle-Session-Token": token, "Content-Type": "application/json"}
            status, body, _ = orv.request("PUT", "/api/settings", headers=headers, body=json.dumps({"columns": ["a"]}))
            self.assertEqual(status, 200, body)
            expected = {"": 0o700, "cache": 0o700, "cache/icons": 0o700, "settings.json": 0o600,
                        "Orvelle.log": 0o600, "cache/folders.db": 0o600, "cache/contacts.db": 0o600}
            for extra in ("cache/folders.db-wal", "cache/folders.db-shm", "cache/contacts.db-wal",
                          "cache/contacts.db-shm"):
                if os.path.exists(os.path.join(app_dir, extra)):
                    expected[extra] = 0o600
            for name, mode in expected.items():
                with self.subTest(name):
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(app_dir, name)).st_mode), mode)

            # A mode the user chose stays through the next write.
            os.chmod(os.path.join(app_dir, "settings.json"), 0o640)
            status, body, _ = orv.request("PUT", "/api/settings", headers=headers, body=json.dumps({"columns": ["b"]}))
            self.assertEqual(status, 200, body)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(app_dir, "settings.json")).st_mode), 0o640)
        finally:
            os.umask(old_umask)
            orv.cleanup()
            shutil.rmtree(base, ignore_errors=True)


class StartupFaultsTest(unittest.TestCase):
    def test_stale_temporary_files_are_removed_at_start(self):
        orv = Orvelle()
        try:
            os.makedirs(os.path.join(orv.app_dir, "cache"))
            old = time.time() - 3600
            stale = [os.path.join(orv.app_dir, ".settings.json.tmp-%06d" % i) for i in range(9)]
            stale.append(os.path.join(orv.app_dir, "cache", ".window_position.json.tmp-Ab3xYz"))
            for path in stale:
                with open(path, "w") as f:
                    f.write("{")
                os.utime(path, (old, old))
            orv.start()
            self.assertEqual([p for p in stale if os.path.exists(p)], [])
        finally:
            orv.cleanup()

    def test_bad_version_record_fails_start_up_with_the_error_logged(self):
        src_client = os.environ["ORVELLE_CLIENT_DIR"]
        for label, record in [("not JSON", "{not json"), ("no channel", '{"version": "1.0"}'),
                              ("not an object", "[1]")]:
            with self.subTest(label):
                bundle = tempfile.mkdtemp(prefix="orvelle-bundle-")
                try:
                    shutil.copytree(os.path.join(src_client, "templates"), os.path.join(bundle, "templates"))
                    os.makedirs(os.path.join(bundle, "static", "dist"))
                    with open(os.path.join(bundle, "static", "dist", "version.json"), "w") as f:
                        f.write(record)
                    open(os.path.join(bundle, "orvelle.bundle"), "w").close()  # marks a packaged build
                    binary = os.path.join(bundle, "orvelle")
                    shutil.copy(os.environ["ORVELLE_BINARY"], binary)
                    orv = Orvelle(binary=binary)
                    try:
                        orv.start(wait=False)
                        code = orv.proc.wait(30)
                        self.assertGreater(code, 0, "ended by a signal, not an exit status")
                        self.assertIn("version record", orv.stderr())
                        self.assertIn("version record", orv.logfile())
                    finally:
                        orv.cleanup()
                finally:
                    shutil.rmtree(bundle, ignore_errors=True)

    def test_a_silent_program_on_the_port_ends_start_up(self):
        # It accepts connections and never answers.
        orv = Orvelle()
        try:
            with port_taken(backlog=64):
                orv.start(wait=False)
                code = orv.proc.wait(90)
            err = orv.stderr()
            self.assertEqual(code, 2, err)
            self.assertIn("Webserver did not start properly!", err)
            self.assertEqual(err.count("Waiting for main window: "), 10)
        finally:
            orv.cleanup()

    def test_listening_backlog_is_the_system_default(self):
        orv = Orvelle()
        try:
            orv.start()
            out = subprocess.run(["ss", "-ltnH", "sport = :4420"], capture_output=True, text=True,
                                 check=True).stdout.split()
            # State Recv-Q Send-Q ...: for a listening socket Send-Q is its backlog, which the
            # kernel caps at net.core.somaxconn.
            with open("/proc/sys/net/core/somaxconn") as f:
                cap = int(f.read())
            self.assertEqual(int(out[2]), min(socket.SOMAXCONN, cap), out)
        finally:
            orv.cleanup()

    def test_dead_server_thread_ends_server_mode(self):
        orv = Orvelle()
        try:
            orv.start()
            # Past its own readiness wait, with the monitor about to run.
            self.assertTrue(orv.wait_for_log("Cannot open window in server mode!"))
            # Shut the listening socket down from outside, through a duplicate of the process's
            # own descriptor: accept() then fails and the server thread ends.
            listener = _listening_fd(orv.proc.pid, 4420)
            libc = ctypes.CDLL(None, use_errno=True)
            pidfd = os.pidfd_open(orv.proc.pid)
            try:
                fd = libc.syscall(438, pidfd, listener, 0)  # pidfd_getfd
                if fd < 0:
                    self.skipTest("pidfd_getfd refused: errno %d" % ctypes.get_errno())
                sock = socket.socket(fileno=fd)
                sock.shutdown(socket.SHUT_RDWR)
                sock.close()
            finally:
                os.close(pidfd)
            code = orv.proc.wait(20)
            self.assertNotEqual(code, 0)
            self.assertGreater(code, 0, "ended by a signal, not an exit status")
            self.assertIn("died, exiting!", orv.stderr())
        finally:
            orv.cleanup()


def _listening_fd(pid, port):
    inodes = set()
    with open("/proc/%d/net/tcp" % pid) as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                inodes.add(fields[9])
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            continue
        match = re.match(r"socket:\[(\d+)\]", target)
        if match and match.group(1) in inodes:
            return int(name)
    raise AssertionError("no listening socket on port %d in process %d" % (port, pid))


if __name__ == "__main__":
    unittest.main()
