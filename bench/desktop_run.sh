#!/usr/bin/env bash
# Desktop benchmark: the whole program in a window under Xvfb + openbox on the demo account.
# Prints the main window's paint mark (from the process's start), the PSS of the process tree
# with the inbox shown and after 50 messages and compose, then the message list's scroll
# smoothness in WebKitGTK with and without accelerated compositing.
#   bench/desktop_run.sh [build dir, default build/release]
#   ORVELLE_BENCH_RUNS    starts counted (default 5)
#   ORVELLE_BENCH_SCROLL  "off" leaves out the scroll measure
# The program serves on port 4420 (debug mode, for the mark): in a network namespace of its
# own where the system allows one, otherwise under the machine-wide lock of that port.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}

if [ "${2:-}" != --inner ]; then
  (cd frontend && npm run --silent build)
  if unshare --net true 2>/dev/null; then
    exec unshare --net bash -c 'ip link set lo up && exec "$0" "$1" --inner' "$0" "$build"
  fi
  exec flock /tmp/orvelle-port4420.lock "$0" "$build" --inner
fi

/usr/bin/python3 bench/desktop_bench.py "$build/bin/orvelle"
[ "${ORVELLE_BENCH_SCROLL:-on}" = off ] && exit 0

# The scroll measure reads its pages from a server-mode process.
app=$(mktemp -d /tmp/orvelle-scroll-bench.XXXXXX)
mkdir -p "$app/home"
/usr/bin/python3 - "$app/settings.json" <<'PY'
import json, sys
settings = json.load(open("scripts/demo-settings.json"))
settings["system"] = {"load_contact_icons": False}  # icons would be looked up on the internet
json.dump(settings, open(sys.argv[1], "w"))
PY
env -u ORVELLE_DEBUG ORVELLE_APP_DIR="$app" ORVELLE_MODE=server ORVELLE_FAKE_IMAP=on HOME="$app/home" \
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/orvelle-bench-bus "$build/bin/orvelle" >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$app"' EXIT
for _ in $(seq 100); do curl -fs http://127.0.0.1:4420/ping >/dev/null && break; sleep 0.1; done
echo
HOME="$app/home" xvfb-run -a -s "-screen 0 1600x1000x24" /usr/bin/python3 bench/webview_scroll.py
