#!/usr/bin/env bash
# Service-control benchmark: the tool inventory's answer time with three services that accept
# connections but never answer, and GET /health latency while 50 status requests run at once.
#
#   bench/services.sh [BIN]        BIN defaults to build/reelkeep-proxy (`make build`)
#
# The stand-in services listen on their fixed loopback ports (6333, 11436, 8080, 6379), so as
# root the script runs itself in a private network namespace. Knobs (environment):
# BENCH_DURATION (seconds per wrk run, default 5), BENCH_REPS (default 3), BENCH_PORT (default
# 18932). Everything stays on 127.0.0.1, every run is bounded in time, and every process the
# script starts is stopped by its pid on exit.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

if [ "${REELKEEP_BENCH_NETNS:-}" != 1 ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  exec unshare -n env REELKEEP_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

BIN=${1:-build/reelkeep-proxy}
DURATION=${BENCH_DURATION:-5}
REPS=${BENCH_REPS:-3}
PORT=${BENCH_PORT:-18932}
BASE="http://127.0.0.1:${PORT}"

for tool in wrk curl awk perl lsof; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "no gateway binary at $BIN (run make build)" >&2; exit 1; }

TMP=$(mktemp -d "${TMPDIR:-/tmp}/reelkeep-bench-services.XXXXXX")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

# A process that accepts connections on the port and never answers.
listen_silently() {
  perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1:$ARGV[0]", Listen => 64,
                                  ReuseAddr => 1) or die "listen $ARGV[0]: $!\n";
    my @held; while (my $c = $s->accept) { push @held, $c } ' "$1" &
  PIDS+=($!)
}
for port in 6333 11436 8080 6379; do listen_silently "$port"; done

mkdir -p "$TMP/home"
printf '{"search_path": "%s"}\n' "$PATH" >"$TMP/layout.json"
env -i PATH="$PATH" HOME="$TMP/home" REELKEEP_DATA_DIR="$TMP/home" REELKEEP_API_KEY=bench \
  REELKEEP_LAYOUT_FILE="$TMP/layout.json" PROXY_BIND_ADDR="127.0.0.1:${PORT}" \
  "$BIN" >"$TMP/gateway.log" 2>&1 &
GW_PID=$!
PIDS+=("$GW_PID")
wait_for_gateway "$GW_PID" "$TMP/gateway.log" "$BASE"

inventory=() health_alone=() health_loaded=() status_rps=()
for rep in $(seq 1 "$REPS"); do
  echo "repetition $rep/$REPS" >&2
  inventory+=("$(curl -s -o /dev/null -w '%{time_total}' "$BASE/api/v1/admin/pipeline-tools")")
  read -r _ _ p99 _ <<<"$(wrk --latency -t1 -c4 -d"${DURATION}s" "$BASE/health" | parse_wrk)"
  health_alone+=("$p99")
  wrk --latency -t1 -c50 -d"$((DURATION + 2))s" \
    "$BASE/api/v1/admin/services/status?name=redis" >"$TMP/status.out" &
  WRK_PID=$!
  sleep 1
  read -r _ _ p99 _ <<<"$(wrk --latency -t1 -c4 -d"${DURATION}s" "$BASE/health" | parse_wrk)"
  health_loaded+=("$p99")
  wait "$WRK_PID" || true
  read -r rps _ _ _ <<<"$(parse_wrk <"$TMP/status.out")"
  status_rps+=("$rps")
done

echo
echo "Medians over $REPS runs, gateway $BIN:"
printf '  %-44s %8s s\n' "inventory, three silent services" "$(printf '%s\n' "${inventory[@]}" | median)"
printf '  %-44s %8s ms\n' "/health p99 alone" "$(printf '%s\n' "${health_alone[@]}" | median)"
printf '  %-44s %8s ms\n' "/health p99 during 50 concurrent status" "$(printf '%s\n' "${health_loaded[@]}" | median)"
printf '  %-44s %8s req/s\n' "status requests (each 3-4 child processes)" "$(printf '%s\n' "${status_rps[@]}" | median)"
