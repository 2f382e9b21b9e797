"""A whole session with known secrets: none of them may appear in any output or file."""
import glob
import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from orvelle_proc import Orvelle  # noqa: E402

ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "..")
PASSWORD = "Kn0wn-S3cret pass \"word\" \\ 42"


class NoSecretsTest(unittest.TestCase):
    def test_password_and_token_never_written(self):
        orv = Orvelle(env={"ORVELLE_DEBUG": "on", "ORVELLE_FAKE_IMAP": "on", "ORVELLE_DEBUG_SMTP": "on",
                           "ORVELLE_DEBUG_LOCKS": "on"})
        try:
            with open(os.path.join(ROOT, "scripts", "demo-settings.json")) as f:
                settings = json.load(f)
            for key in ("imap_connection", "smtp_connection"):
                settings["accounts"][0][key]["password"] = PASSWORD
            with open(os.path.join(orv.app_dir, "settings.json"), "w") as f:
                json.dump(settings, f)
            orv.start()
            token = orv.token()
            auth = {"Orvelle-Session-Token": token}
            for path in ["/api/settings", "/api/folders", "/api/emails/Demo/inbox?reset=true",
                         "/api/emails/Demo/inbox/sync", "/api/emails/Demo/archive?reset=true"]:
                status, body, _ = orv.get(path, headers=auth)
                self.assertLess(status, 500, (path, body[:300]))
                self.assertNotIn(PASSWORD.encode(), body)
            # Saving settings with a password moves it into the secret store again.
            status, body, _ = orv.request("PUT", "/api/settings", headers=dict(auth, **{
                "Content-Type": "application/json"}), body=json.dumps(settings))
            self.assertLess(status, 500, body[:300])
            orv.stop()

            texts = {"stdout": orv.stdout(), "stderr": orv.stderr(), "log": orv.logfile()}
            for path in glob.glob(os.path.join(orv.app_dir, "**", "*"), recursive=True):
                if os.path.isfile(path) and not path.endswith(("stdout.txt", "stderr.txt")):
                    with open(path, "rb") as f:
                        texts[os.path.relpath(path, orv.app_dir)] = f.read().decode("latin-1")
            self.assertIn("settings.json", texts)
            for name, text in texts.items():
                with self.subTest(name):
                    self.assertNotIn(PASSWORD, text)
                    self.assertNotIn(token, text)
        finally:
            orv.cleanup()


if __name__ == "__main__":
    unittest.main()
