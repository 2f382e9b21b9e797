"""Helpers for tests that run the real orvelle binary: the process with its own application
directory, its session token and a token-gated API client, a program that holds the port
first, and the machine-wide lock of that port.

Every orvelle in server mode listens on the fixed port 4420, so a test run that starts one
holds the port lock (ctest's RESOURCE_LOCK inside one ctest; `flock` around the whole run
across build trees). Take port_lock() only where nothing outside holds it already: flock
on a second open of the file waits for the first holder, even in a child process."""
import contextlib
import fcntl
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

BINARY = os.environ.get("ORVELLE_BINARY", "")
PORT = 4420
PORT_LOCK = "/tmp/orvelle-port4420.lock"
# A session bus address where nothing answers. Leaving the address out is not enough where a
# display is set: a bus would be autolaunched, and its keyring would wait for an unlock prompt.
NO_SESSION_BUS = "unix:path=/nonexistent/orvelle-test-bus"


def make_app_dir(settings=None, prefix="orvelle-test-"):
    """A fresh application directory, with `settings` as its settings file when given."""
    app_dir = tempfile.mkdtemp(prefix=prefix)
    if settings is not None:
        with open(os.path.join(app_dir, "settings.json"), "w") as f:
            json.dump(settings, f)
    return app_dir


class Orvelle:
    """One orvelle process with its own application directory. With keyring=False the
    process reaches no D-Bus session, so the secret store keeps passwords in its encrypted file."""

    def __init__(self, env=None, app_dir=None, binary=None, mode="server", keyring=True):
        self.app_dir = app_dir or tempfile.mkdtemp(prefix="orvelle-test-")
        self.binary = binary or BINARY
        self.env = dict(os.environ)
        self.env.pop("ORVELLE_DEBUG", None)
        self.env.update({"ORVELLE_APP_DIR": self.app_dir, "ORVELLE_MODE": mode})
        self.env.update(env or {})
        if not keyring:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = NO_SESSION_BUS
        self.out_path = os.path.join(self.app_dir, "stdout.txt")
        self.err_path = os.path.join(self.app_dir, "stderr.txt")
        self.proc = None
        self.port = PORT

    def start(self, wait=True):
        if wait and self._port_answers():
            # Whatever holds the port would answer the readiness check and every request
            # after it in place of the process started here.
            raise RuntimeError("port %d is taken by another program (a stray orvelle?)" % self.port)
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([self.binary], env=self.env, stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL)
        if wait:
            self.wait_ready()
        return self

    def _port_answers(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def wait_ready(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("orvelle exited with %s: %s" % (self.proc.returncode, self.stderr()))
            try:
                if self.get("/ping")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("orvelle did not answer /ping")

    def request(self, method, path, headers=None, body=None, host=None, timeout=30):
        conn_headers = {"Host": host if host is not None else "127.0.0.1:%d" % self.port}
        conn_headers.update(headers or {})
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=conn_headers)
            res = conn.getresponse()
            data = res.read()
            return res.status, data, res.getheader("Content-Type")
        finally:
            conn.close()

    def get(self, path, headers=None, host=None):
        return self.request("GET", path, headers=headers, host=host)

    def token(self):
        status, page, _ = self.get("/")
        match = re.search(rb'"session_token":"([0-9a-f-]{36})"', page)
        if not match:
            raise RuntimeError("no session token in the page")
        return match.group(1).decode()

    def wait_for_log(self, text, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.logfile():
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (getattr(self, "out", None), getattr(self, "err", None)):
            if f:
                f.close()

    def kill(self):
        """Ends the process at once (SIGKILL), as a crash or a power cut would."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def logfile(self):
        path = os.path.join(self.app_dir, "Orvelle.log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.app_dir, ignore_errors=True)


class Api:
    """Token-gated calls on a running orvelle; safe to share between threads."""

    def __init__(self, orv, timeout=30):
        self.orv = orv
        self.token = orv.token()
        self.timeout = timeout

    def call(self, method, path, body=None, token=True, content_type="application/json", headers=None):
        """(status, body bytes, content type or "") of one request; `body` goes as JSON."""
        all_headers = {"Orvelle-Session-Token": self.token} if token else {}
        data = None
        if body is not None:
            all_headers["Content-Type"] = content_type
            data = json.dumps(body)
        all_headers.update(headers or {})
        status, raw, ctype = self.orv.request(method, path, headers=all_headers, body=data, timeout=self.timeout)
        return status, raw, ctype or ""

    def json(self, method, path, body=None):
        """(status, the decoded JSON reply, or the raw bytes of any other reply)."""
        status, raw, ctype = self.call(method, path, body)
        return status, json.loads(raw) if ctype.startswith("application/json") else raw


@contextlib.contextmanager
def port_lock():
    """Holds the machine-wide lock of port 4420 (see the module's note on nesting)."""
    with open(PORT_LOCK, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


@contextlib.contextmanager
def port_taken(reply=None, backlog=16):
    """Another program on port 4420 while the block runs. It answers each request with the
    bytes `reply` and closes, or, without a reply, accepts connections and never answers."""
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    blocker.bind(("127.0.0.1", PORT))
    blocker.listen(backlog)
    held = []

    def serve():
        while True:
            try:
                conn, _ = blocker.accept()
            except OSError:
                return
            if reply is None:
                held.append(conn)
                continue
            try:
                conn.recv(4096)
                conn.sendall(reply)
            finally:
                conn.close()

    threading.Thread(target=serve, daemon=True).start()
    try:
        yield
    finally:
        blocker.close()
        for conn in held:
            conn.close()


def wait_until(predicate, timeout=20, step=0.05):
    """The first true value of predicate() within `timeout` seconds, else its last value."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
