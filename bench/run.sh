#!/usr/bin/env bash
# Benchmarks of the gateway, each measured against its peers in the same run.
#   bench/run.sh [GATEWAY_BINARY] [--quick]
# 1. The forwarding, streaming, range and static-file scenarios of the shared harness
#    (nginx and HAProxy as peers, nginx as the stand-in core API).
# 1b. User-space instructions per forwarded request, the gateway against nginx (callgrind;
#    bench/instructions.sh).
# 2. The local store under load: search history through the HTTP API, and /health latency
#    while logins run (bench/local_api.sh).
# 3. System statistics: 100 concurrent measurements and /health latency meanwhile
#    (bench/system_stats.sh).
# 4. Media: cached face thumbnails, partial against full JPEG decode, 64 path thumbnails at
#    once (bench/media.sh).
# 4. Service control: the tool inventory's answer time, /health latency under 50 concurrent
#    status requests (bench/services.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=${1:-$root/build/reelkeep-proxy}
shift || true
shared=${REELKEEP_BENCH_HARNESS:-$root/../shared/bench}

if [ -x "$shared/run.sh" ]; then
  "$shared/run.sh" --gateway "$bin" "$@"
else
  echo "shared harness not found at $shared (set REELKEEP_BENCH_HARNESS)" >&2
fi
if [ -x "$here/instructions.sh" ] && command -v valgrind >/dev/null; then
  "$here/instructions.sh" "$bin"
fi
if [ -x "$here/local_api.sh" ]; then
  "$here/local_api.sh" "$bin"
fi
if [ -x "$here/system_stats.sh" ]; then
  "$here/system_stats.sh" "$bin"
fi
if [ -x "$here/media.sh" ]; then
  "$here/media.sh" "$bin"
fi
if [ -x "$here/services.sh" ]; then
  "$here/services.sh" "$bin"
fi
