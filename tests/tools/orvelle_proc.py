"""Helpers for tests that run the real orvelle binary."""
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

BINARY = os.environ.get("ORVELLE_BINARY", "")


class Orvelle:
    """One orvelle process with its own application directory."""

    def __init__(self, env=None, app_dir=None, binary=None, mode="server"):
        self.app_dir = app_dir or tempfile.mkdtemp(prefix="orvelle-test-")
        self.binary = binary or BINARY
        self.env = dict(os.environ)
        self.env.pop("ORVELLE_DEBUG", None)
        self.env.update({"ORVELLE_APP_DIR": self.app_dir, "ORVELLE_MODE": mode})
        self.env.update(env or {})
        self.out_path = os.path.join(self.app_dir, "stdout.txt")
        self.err_path = os.path.join(self.app_dir, "stderr.txt")
        self.proc = None
        self.port = 4420

    def start(self, wait=True):
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([self.binary], env=self.env, stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL)
        if wait:
            self.wait_ready()
        return self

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

    def request(self, method, path, headers=None, body=None, host=None):
        conn_headers = {"Host": host if host is not None else "127.0.0.1:%d" % self.port}
        conn_headers.update(headers or {})
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request(method, path, body=body, headers=conn_headers)
        res = conn.getresponse()
        data = res.read()
        conn.close()
        return res.status, data, res.getheader("Content-Type")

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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
