#!/usr/bin/env bash
# System statistics benchmark: 100 concurrent GET /api/v1/system-stats (each measures over
# 100 ms) while GET /health is timed on the side.
#
#   bench/system_stats.sh [BIN]     BIN defaults to build/reelkeep-proxy (`make build`)
#
# Knobs (environment): BENCH_CONCURRENCY (default 100), BENCH_REPS (default 3), BENCH_PORT
# (loopback port for the gateway, default 18932). Everything stays on 127.0.0.1 and every round
# is bounded in time; the gateway is stopped by its pid on exit.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

BIN=${1:-build/reelkeep-proxy}
CONCURRENCY=${BENCH_CONCURRENCY:-100}
REPS=${BENCH_REPS:-3}
PORT=${BENCH_PORT:-18932}
HERE=$(cd "$(dirname "$0")" && pwd)

for tool in python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "no gateway binary at $BIN (run make build)" >&2; exit 1; }

TMP=$(mktemp -d "${TMPDIR:-/tmp}/reelkeep-bench-stats.XXXXXX")
GW_PID=""
cleanup() {
  if [ -n "$GW_PID" ]; then
    kill "$GW_PID" 2>/dev/null || true
    wait "$GW_PID" 2>/dev/null || true
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT

mkdir -p "$TMP/data" "$TMP/home"
env -i PATH="$PATH" HOME="$TMP/home" REELKEEP_DATA_DIR="$TMP/data" \
  REELKEEP_DEFAULT_PASSWORD=bench PROXY_BIND_ADDR="127.0.0.1:${PORT}" \
  REELKEEP_API_KEY=bench "$BIN" >"$TMP/gateway.log" 2>&1 &
GW_PID=$!

wait_for_gateway "$GW_PID" "$TMP/gateway.log" "http://127.0.0.1:${PORT}"

curl -fsS "http://127.0.0.1:${PORT}/api/v1/system-stats/validate" >"$TMP/probe.json" || {
  echo "the sampler is not available on this machine" >&2
  exit 1
}
echo "one answer: $(cat "$TMP/probe.json")"
timeout 120 python3 "$HERE/system_stats.py" "$PORT" "$CONCURRENCY" "$REPS" "$GW_PID"
