#!/usr/bin/env bash
# bench/imap_run.sh [BUILD_DIR] -- the IMAP benchmarks with their inputs:
# starts a private mail stack, fills alice's INBOX with 10,000 messages, captures one
# UID FETCH answer for all of them, times Python's imaplib on that capture and then runs
# imap_bench (decode throughput, and a session against the raw floor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
bench_bin=$build/bench/imap_bench
[ -x "$bench_bin" ] || { echo "build imap_bench first (cmake --build $build --target imap_bench)" >&2; exit 1; }

work=$(mktemp -d /tmp/orvelle-imap-bench.XXXXXX)
export IMAP_PORT=${IMAP_PORT:-24143} IMAPS_PORT=${IMAPS_PORT:-24993} SMTP_PORT=${SMTP_PORT:-24587} SMTPS_PORT=${SMTPS_PORT:-24465}
bash "$root/tests/mailstack/start.sh" "$work/stack" >/dev/null
trap 'bash "$root/tests/mailstack/stop.sh" --clean "$work/stack" >/dev/null; rm -rf "$work"' EXIT
# shellcheck disable=SC1091
. "$work/stack/env.sh"
/usr/bin/python3 "$root/tests/mailstack/populate.py" "$MAILTEST_DIR" alice@example.test --count 10000 >/dev/null

/usr/bin/python3 - "$MAILTEST_IMAP_PORT" "$work/fetch.txt" <<'PY'
import socket, sys
port, out = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
f = s.makefile("rb")
f.readline()
def run(tag, cmd):
    s.sendall(tag + b" " + cmd + b"\r\n")
    parts = []
    while True:
        line = f.readline()
        parts.append(line)
        if not line or line.startswith(tag + b" "):
            return b"".join(parts)
        if line.rstrip(b"\r\n").endswith(b"}"):
            n = int(line.rstrip(b"\r\n").rsplit(b"{", 1)[1][:-1].rstrip(b"+"))
            parts.append(f.read(n))
run(b"x1", b'LOGIN "alice@example.test" "alice-secret"')
run(b"x2", b"SELECT INBOX")
data = run(b"a1", b"UID FETCH 1:* (UID FLAGS ENVELOPE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[1]<0.1024>)")
open(out, "wb").write(data)
print(f"capture: {len(data)} bytes, {data.count(b' FETCH (')} FETCH responses")
PY

/usr/bin/python3 "$root/bench/imap_imaplib.py" "$work/fetch.txt" --repeat 5
ORVELLE_IMAP_BENCH_CAPTURE=$work/fetch.txt ORVELLE_MAILSTACK_ENV=$work/stack/env.sh "$bench_bin" "${@:2}"
