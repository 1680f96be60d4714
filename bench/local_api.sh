#!/usr/bin/env bash
# Local API and login benchmark: reads and saves of search history through HTTP, and the
# latency of GET /health while logins (Argon2 on the blocking pool) run back to back.
#
#   bench/local_api.sh [BIN]        BIN defaults to build/reelkeep-proxy (`make build`)
#
# Knobs (environment): BENCH_DURATION (seconds per wrk run, default 5), BENCH_REPS (default 3),
# BENCH_PORT (loopback port for the gateway, default 18931). Everything stays on 127.0.0.1 and
# every run is bounded in time; the gateway is stopped by its pid on exit.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

BIN=${1:-build/reelkeep-proxy}
DURATION=${BENCH_DURATION:-5}
REPS=${BENCH_REPS:-3}
PORT=${BENCH_PORT:-18931}
BASE="http://127.0.0.1:${PORT}"
PASSWORD=bench-pass

for tool in wrk curl awk; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "no gateway binary at $BIN (run make build)" >&2; exit 1; }

TMP=$(mktemp -d "${TMPDIR:-/tmp}/reelkeep-bench-local.XXXXXX")
GW_PID=""
BG_PIDS=()
cleanup() {
  for pid in "${BG_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$GW_PID" ]; then
    kill "$GW_PID" 2>/dev/null || true
    wait "$GW_PID" 2>/dev/null || true
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT

mkdir -p "$TMP/data" "$TMP/home"
env -i PATH="$PATH" HOME="$TMP/home" REELKEEP_DATA_DIR="$TMP/data" \
  REELKEEP_DEFAULT_PASSWORD="$PASSWORD" PROXY_BIND_ADDR="127.0.0.1:${PORT}" \
  REELKEEP_API_KEY=bench "$BIN" >"$TMP/gateway.log" 2>&1 &
GW_PID=$!

wait_for_gateway "$GW_PID" "$TMP/gateway.log" "$BASE"
curl -fsS -o /dev/null "$BASE/health" || { echo "gateway not answering /health" >&2; exit 1; }

status_of() { curl -s -o "$TMP/probe.body" -w '%{http_code}' "$@" || true; }

# What the binary serves decides which scenarios run.
have_history=0
if [ "$(status_of "$BASE/api/v1/search-history")" = 200 ] && grep -q '^\[' "$TMP/probe.body"; then
  have_history=1
fi
have_login=0
if [ "$(status_of -X POST --data "{\"username\":\"demo\",\"password\":\"$PASSWORD\"}" \
  "$BASE/api/v1/auth/login")" = 200 ]; then
  have_login=1
fi

cat >"$TMP/save.lua" <<'EOF'
-- Saves cycle over 50 ids, so the bounded list keeps being trimmed and updated.
local n = 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  n = n + 1
  local body = string.format('{"id":"bench-%d","query":"query %d","mode":"keyword"}', n % 50, n)
  return wrk.format(nil, "/api/v1/search-history", nil, body)
end
EOF
cat >"$TMP/login.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"username":"demo","password":"${PASSWORD}"}'
EOF

declare -A results
record() { results[$1]+="$2"$'\n'; }

run_wrk() {  # name, wrk args...
  local name=$1
  shift
  local out
  out=$(wrk --latency -t1 -d"${DURATION}s" "$@" | parse_wrk)
  read -r rps p50 p99 bad <<<"$out"
  record "$name rps" "$rps"
  record "$name p50" "$p50"
  record "$name p99" "$p99"
  [ "$bad" = 0 ] || echo "  $name: $bad answers were not 2xx" >&2
}

if [ "$have_history" = 1 ]; then
  for i in $(seq 1 30); do
    curl -fsS -o /dev/null -X POST --data "{\"id\":\"seed-$i\",\"query\":\"seed $i\"}" \
      "$BASE/api/v1/search-history"
  done
fi

for rep in $(seq 1 "$REPS"); do
  echo "repetition $rep/$REPS" >&2
  run_wrk "health alone" -c4 "$BASE/health"
  if [ "$have_history" = 1 ]; then
    run_wrk "history read" -c16 "$BASE/api/v1/search-history"
    run_wrk "history save" -c16 -s "$TMP/save.lua" "$BASE/"
  fi
  if [ "$have_login" = 1 ]; then
    # Logins back to back on two connections for a little longer than the /health run.
    wrk -t1 -c2 -d"$((DURATION + 2))s" --latency -s "$TMP/login.lua" "$BASE/api/v1/auth/login" \
      >"$TMP/login.out" &
    BG_PIDS=($!)
    sleep 1
    run_wrk "health during logins" -c4 "$BASE/health"
    wait "${BG_PIDS[0]}" || true
    BG_PIDS=()
    read -r lrps _ lp99 lbad <<<"$(parse_wrk <"$TMP/login.out")"
    record "login rps" "$lrps"
    record "login p99" "$lp99"
    [ "$lbad" = 0 ] || echo "  login: $lbad answers were not 2xx" >&2
  fi
done

echo
echo "Medians over $REPS runs of ${DURATION}s (wrk -t1), gateway $BIN:"
for key in "health alone rps" "health alone p99" \
  "history read rps" "history read p50" "history read p99" \
  "history save rps" "history save p50" "history save p99" \
  "health during logins p50" "health during logins p99" "login rps" "login p99"; do
  [ -n "${results[$key]:-}" ] || continue
  unit="ms"
  [[ $key == *rps ]] && unit="req/s"
  printf '  %-28s %10s %s\n' "$key" "$(printf '%s' "${results[$key]}" | median)" "$unit"
done
[ "$have_history" = 1 ] || echo "  (search history is not routed to the local API in this binary: skipped)"
[ "$have_login" = 1 ] || echo "  (POST /api/v1/auth/login does not log in with this binary: skipped)"
