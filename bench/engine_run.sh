#!/usr/bin/env bash
# bench/engine_run.sh [BUILD_DIR] [COUNT] -- the mail engine benchmarks: starts a private mail
# stack, fills one folder of alice with COUNT (default 10,000) populate.py messages and runs
# engine_bench against it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
count=${2:-10000}
bench_bin=$build/bench/engine_bench
[ -x "$bench_bin" ] || { echo "build engine_bench first (cmake --build $build --target engine_bench)" >&2; exit 1; }

work=$(mktemp -d /tmp/orvelle-engine-bench.XXXXXX)
export IMAP_PORT=${IMAP_PORT:-25143} IMAPS_PORT=${IMAPS_PORT:-25993} SMTP_PORT=${SMTP_PORT:-25587} SMTPS_PORT=${SMTPS_PORT:-25465}
bash "$root/tests/mailstack/start.sh" "$work/stack" >/dev/null
trap 'bash "$root/tests/mailstack/stop.sh" --clean "$work/stack" >/dev/null; rm -rf "$work"' EXIT
# shellcheck disable=SC1091
. "$work/stack/env.sh"
/usr/bin/python3 - "$MAILTEST_IMAP_PORT" <<'PY'
import imaplib, sys
m = imaplib.IMAP4("127.0.0.1", int(sys.argv[1]))
m.login("alice@example.test", "alice-secret")
m.create("Bench")
m.logout()
PY
/usr/bin/python3 "$root/tests/mailstack/populate.py" "$MAILTEST_DIR" alice@example.test --count "$count" --mailbox Bench >/dev/null
ORVELLE_MAILSTACK_ENV="$work/stack/env.sh" ORVELLE_ENGINE_BENCH_FOLDER=Bench "$bench_bin"
