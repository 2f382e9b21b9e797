#!/usr/bin/env bash
# bench/message_run.sh [BUILD_DIR] -- header-record throughput on the 10,000 captured FETCH
# responses, next to Python's email package doing the same work on the same capture.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
bench_bin=$build/bench/message_bench
[ -x "$bench_bin" ] || { echo "build message_bench first (cmake --build $build --target message_bench)" >&2; exit 1; }
work=$(mktemp -d /tmp/orvelle-message-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
xz -dc "$root/tests/data/message/dovecot_inbox_10000_fetch.txt.xz" >"$work/fetch.txt"
/usr/bin/python3 "$root/bench/message_email.py" "$work/fetch.txt"
ORVELLE_MESSAGE_BENCH_CAPTURE=$work/fetch.txt "$bench_bin" "${@:2}"
