#!/usr/bin/env bash
# Main page benchmark: bundle size (gzip), time until the demo inbox shows its rows, rows
# in the DOM while a 100,000-message folder scrolls. Uses port 4420 (taken under its lock).
#   bench/frontend_run.sh [build dir, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
(cd frontend && npm run --silent build)
cd frontend
exec flock /tmp/orvelle-port4420.lock node bench/main-page.mjs "../$build/bin/orvelle"
