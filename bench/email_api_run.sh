#!/usr/bin/env bash
# bench/email_api_run.sh [BUILD_DIR] [COUNTS] -- the end-to-end email API benchmark:
# starts a private mail stack, fills folders of alice's maildir with COUNTS messages
# (default "10000,100000"), and times the API of BUILD_DIR/bin/orvelle (default the
# release tree) against a raw IMAP floor and imaplib; prints one table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
counts=${2:-10000,100000}
binary=$build/bin/orvelle
[ -x "$binary" ] || { echo "build orvelle first (cmake --build $build --target orvelle)" >&2; exit 1; }

work=$(mktemp -d /tmp/orvelle-api-bench.XXXXXX)
export IMAP_PORT=${IMAP_PORT:-25143} IMAPS_PORT=${IMAPS_PORT:-25993} SMTP_PORT=${SMTP_PORT:-25587} SMTPS_PORT=${SMTPS_PORT:-25465}
MAILTEST_VSZ_LIMIT=4G bash "$root/tests/mailstack/start.sh" "$work/stack" >/dev/null
trap 'bash "$root/tests/mailstack/stop.sh" --clean "$work/stack" >/dev/null; rm -rf "$work"' EXIT
# shellcheck disable=SC1091
. "$work/stack/env.sh"

folders=""
for n in ${counts//,/ }; do
  /usr/bin/python3 "$root/tests/mailstack/populate.py" "$MAILTEST_DIR" alice@example.test --count "$n" --mailbox "Bench$n" >/dev/null
  folders="${folders:+$folders,}Bench$n:$n"
done
# Dovecot indexes a maildir on its first SELECT; that one-off cost belongs to no figure.
/usr/bin/python3 - "$MAILTEST_IMAP_PORT" "$folders" <<'PY'
import imaplib, sys
c = imaplib.IMAP4("127.0.0.1", int(sys.argv[1]))
c.login("alice@example.test", "alice-secret")
for spec in sys.argv[2].split(","):
    c.select('"%s"' % spec.split(":")[0])
    c.uid("FETCH", "1:*", "(FLAGS ENVELOPE RFC822.SIZE BODYSTRUCTURE)")
c.logout()
PY

ORVELLE_BINARY=$binary ORVELLE_CLIENT_DIR=$root/orvelle/client PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 "$root/bench/email_api_bench.py" --env "$work/stack/env.sh" --folders "$folders"
