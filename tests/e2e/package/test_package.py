"""The Debian package and the update archive, as scripts/package makes them from this build
tree: inspected with dpkg-deb, installed with dpkg below a throwaway root, and the installed
program run in server mode."""
import glob
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from orvelle_proc import Orvelle  # noqa: E402

SOURCE = os.environ["ORVELLE_SOURCE_DIR"]
BUILD = os.environ["ORVELLE_BUILD_DIR"]
BUNDLE = "opt/orvelle"


def run(*cmd, **kwargs):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kwargs).stdout


class ChannelServer:
    """The update channel directory served over HTTPS on 127.0.0.1 with a throwaway certificate."""

    def __init__(self, directory, scratch):
        self.cert = os.path.join(scratch, "cert.pem")
        key = os.path.join(scratch, "cert-key.pem")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
            "-addext", "basicConstraints=critical,CA:TRUE", "-keyout", key, "-out", self.cert)
        self.paths = []
        paths = self.paths

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kw):
                super().__init__(*args, directory=directory, **kw)

            def do_GET(self):
                paths.append(self.path)
                super().do_GET()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.url = "https://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orvelle-package-")
        cls.key = os.path.join(cls.tmp, "release-key.pem")
        run("openssl", "genpkey", "-algorithm", "ed25519", "-out", cls.key)
        cls.out = os.path.join(cls.tmp, "out")
        run(os.path.join(SOURCE, "scripts", "package"), "--build-dir", BUILD, "--out", cls.out, "--sign-key", cls.key)
        debs = glob.glob(os.path.join(cls.out, "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        with open(os.path.join(SOURCE, "orvelle", "client", "static", "dist", "version.json")) as f:
            cls.record = json.load(f)
        manifests = glob.glob(os.path.join(cls.out, "channel", "*", "*", "manifest.json"))
        assert len(manifests) == 1, manifests
        cls.manifest_path = manifests[0]

        # A throwaway root with an empty dpkg database; the libraries come from this machine.
        cls.root = os.path.join(cls.tmp, "root")
        os.makedirs(os.path.join(cls.root, "var", "lib", "dpkg", "info"))
        os.makedirs(os.path.join(cls.root, "var", "lib", "dpkg", "updates"))
        open(os.path.join(cls.root, "var", "lib", "dpkg", "status"), "w").close()
        run("dpkg", "--root=" + cls.root, "--force-depends", "-i", cls.deb)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).strip()

    def installed(self, *parts):
        return os.path.join(self.root, *parts)

    def test_files_version_and_dependencies(self):
        listing = run("dpkg-deb", "-c", self.deb)
        paths = {line.split()[5][1:] for line in listing.splitlines()}
        version = self.record["version"]
        for path in ["/opt/orvelle/orvelle", "/opt/orvelle/liborvelle_webview_gtk.so", "/opt/orvelle/orvelle.bundle",
                     "/opt/orvelle/templates/index.html", "/opt/orvelle/templates/settings.html",
                     "/opt/orvelle/static/dist/version.json", "/opt/orvelle/static/dist/%s/main.js" % version,
                     "/opt/orvelle/CHANGELOG.md", "/usr/bin/orvelle", "/usr/share/applications/orvelle.desktop",
                     "/usr/share/icons/hicolor/scalable/apps/orvelle.svg"]:
            self.assertIn(path, paths)
        self.assertFalse([p for p in paths if "CMake" in p or p.endswith(".o")], "build files in the package")
        self.assertEqual(os.readlink(self.installed("usr", "bin", "orvelle")), "../../opt/orvelle/orvelle")
        self.assertEqual(os.path.realpath(self.installed("usr", "bin", "orvelle")),
                         os.path.realpath(self.installed(BUNDLE, "orvelle")))

        self.assertEqual(self.field("Package"), "orvelle")
        self.assertEqual(self.field("Version"), re.sub(r"^([0-9.]+)(dev|a|b|rc)", r"\1~\2", version))
        self.assertEqual(self.field("Section"), "mail")
        depends = [d.strip().split()[0] for d in self.field("Depends").split(",")]
        for lib in ["libc6", "libssl3", "libcurl4", "libarchive13", "libsqlite3-0", "libsecret-1-0",
                    "libgmime-3.0-0", "libwebkit2gtk-4.1-0"]:
            self.assertIn(lib, depends)
        # Every dependency is a real package: the ones this machine runs the program with.
        status = run("dpkg-query", "-W", "-f", "${Package} ${Status}\n", *depends)
        self.assertEqual(status.count("install ok installed"), len(depends), status)

    def test_desktop_entry_and_icon(self):
        desktop = self.installed("usr", "share", "applications", "orvelle.desktop")
        result = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        with open(desktop) as f:
            entry = dict(line.strip().split("=", 1) for line in f if "=" in line)
        self.assertEqual(entry["Exec"], "orvelle")
        self.assertTrue(os.path.exists(self.installed("usr", "bin", entry["Exec"])))
        icon = self.installed("usr", "share", "icons", "hicolor", "scalable", "apps", entry["Icon"] + ".svg")
        self.assertEqual(ET.parse(icon).getroot().tag, "{http://www.w3.org/2000/svg}svg")

    def test_update_archive_is_the_bundle_with_a_signed_manifest(self):
        with open(self.manifest_path, "rb") as f:
            raw = f.read()
        manifest = json.loads(raw)
        directory = os.path.dirname(self.manifest_path)
        archive = os.path.join(directory, manifest["archive"])
        self.assertEqual(manifest["app_name"], "Orvelle")
        self.assertEqual((manifest["version"], manifest["channel"]), (self.record["version"], self.record["channel"]))
        self.assertEqual(os.path.basename(directory), manifest["platform"])
        self.assertEqual(manifest["size"], os.path.getsize(archive))
        self.assertEqual(manifest["sha256"], run("sha256sum", archive).split()[0])

        # Same files as the installed bundle.
        names = {n.rstrip("/") for n in run("tar", "--zstd", "-tf", archive).split()}
        bundle = self.installed(BUNDLE)
        on_disk = set()
        for dirpath, dirnames, filenames in os.walk(bundle):
            for name in dirnames + filenames:
                on_disk.add(os.path.relpath(os.path.join(dirpath, name), bundle))
        self.assertEqual(names, on_disk)

        public = os.path.join(self.tmp, "public.pem")
        run("openssl", "pkey", "-in", self.key, "-pubout", "-out", public)
        verify = ["openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", public, "-sigfile",
                  self.manifest_path + ".sig", "-in"]
        self.assertEqual(subprocess.run(verify + [self.manifest_path], capture_output=True).returncode, 0)
        tampered = os.path.join(self.tmp, "tampered.json")
        with open(tampered, "wb") as f:
            f.write(raw.replace(b'"size"', b' "size"'))
        self.assertNotEqual(subprocess.run(verify + [tampered], capture_output=True).returncode, 0)

    def test_installed_program_serves_its_bundle_and_trusts_only_its_own_key(self):
        channel = ChannelServer(os.path.join(self.out, "channel"), self.tmp)
        before = run("find", self.installed(BUNDLE), "-type", "f", "-exec", "sha256sum", "{}", "+")
        orv = Orvelle(binary=self.installed("usr", "bin", "orvelle"),
                      env={"ORVELLE_DEBUG": "on", "ORVELLE_UPDATE_SERVER_URL": channel.url,
                           "SSL_CERT_FILE": channel.cert})
        try:
            orv.start()
            self.assertEqual(orv.get("/ping")[:2], (200, b'{"ping":"pong"}'))
            status, page, _ = orv.get("/")
            self.assertEqual(status, 200)
            self.assertIn(b'"frozen":true', page)
            script = "/static/dist/%s/main.js" % self.record["version"]
            self.assertIn(('src="%s"' % script).encode(), page)
            status, body, _ = orv.get(script)
            with open(self.installed(BUNDLE, "static", "dist", self.record["version"], "main.js"), "rb") as f:
                self.assertEqual((status, body), (200, f.read()))

            # The channel of the debug override is reached, but a manifest signed by any key but
            # the build's is refused before anything is downloaded.
            status, body, _ = orv.request("GET", "/api/update", headers={"Orvelle-Session-Token": orv.token()})
            reply = json.loads(body)
            self.assertEqual((status, reply["error_name"]), (500, "UpdateError"), reply)
            self.assertIn("signature does not match", reply["error_message"])
            self.assertEqual(sorted(os.path.basename(p) for p in channel.paths), ["manifest.json", "manifest.json.sig"])
            self.assertIn("Checking for updates (channel=%s, currentVersion=%s)..." %
                          (self.record["channel"], self.record["version"]), orv.logfile())
        finally:
            orv.cleanup()
            channel.close()
        self.assertEqual(run("find", self.installed(BUNDLE), "-type", "f", "-exec", "sha256sum", "{}", "+"), before)


if __name__ == "__main__":
    unittest.main()
