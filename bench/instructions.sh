#!/usr/bin/env bash
# User-space instructions per forwarded request, the gateway against nginx as a reverse proxy,
# both under callgrind in the same run. Unlike time on a busy machine, the count moves by well
# under 1 % between runs, so a change of a few hundred instructions shows.
#   bench/instructions.sh [GATEWAY_BINARY] [SECONDS]
# Small JSON through each proxy to nginx as the stand-in core API (the shared harness's
# configurations), 8 connections; counted after a warm-up. Linux only (valgrind).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=$(realpath "${1:-$root/build/reelkeep-proxy}")
secs=${2:-4}
shared=${REELKEEP_BENCH_HARNESS:-$root/../shared/bench}
for tool in valgrind callgrind_control nginx wrk curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps --bench)" >&2; exit 1; }
done
[ -f "$shared/conf/upstream.nginx.conf.in" ] || { echo "no harness at $shared" >&2; exit 1; }

run=$(mktemp -d /tmp/reelkeep-instructions.XXXX)
chmod 755 "$run"
key=bench-key-0123456789
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$run"/{logs,conf,data,home,out} "$run"/nginx-tmp/{upstream,proxy}
head -c 1024 /dev/zero | tr '\0' 'x' | sed 's/.*/{"pad":"&"}/' >"$run/data/small.json"
truncate -s 1M "$run/data/video.mp4"
render() { sed -e "s|@RUN@|$run|g" -e "s|@KEY@|$key|g" -e "s|@MARK@|m|g" "$1" >"$2"; }
render "$shared/conf/upstream.nginx.conf.in" "$run/conf/upstream.conf"
render "$shared/conf/proxy.nginx.conf.in" "$run/conf/proxy.conf"
# One process that does the work, as the gateway's loops are counted together.
sed -i 's/^worker_processes auto;/worker_processes 1;\nmaster_process off;/' "$run/conf/proxy.conf"

nginx -p "$run/nginx-tmp/upstream/" -e "$run/logs/upstream.err" -c "$run/conf/upstream.conf" &
pids+=($!)

# count NAME PORT COMMAND...: starts COMMAND under callgrind and prints instructions per request.
count() {
  local name=$1 port=$2
  shift 2
  local url=http://127.0.0.1:$port/api/v1/small.json
  valgrind --tool=callgrind --compress-strings=no --compress-pos=no \
    --callgrind-out-file="$run/out/$name.%p" "$@" >"$run/logs/$name.out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 1 200); do
    curl -fsS -o /dev/null "$url" 2>/dev/null && break
    sleep 0.2
  done
  wrk -t1 -c8 -d2s "$url" >/dev/null
  callgrind_control -z "$pid" >/dev/null 2>&1
  local out n ir
  out=$(wrk -t1 -c8 -d"${secs}s" "$url")
  n=$(echo "$out" | awk '/requests in/{print $1}')
  callgrind_control -d "$pid" >/dev/null 2>&1
  sleep 1
  ir=$(awk '/^summary:/{print $2}' "$run/out/$name.$pid.1")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$name $n $ir" | awk '{printf "%-8s %8d requests  %7.0f instructions per request\n", $1, $2, $3 / $2}'
  echo "$ir $n" >"$run/out/$name.total"
}

cd "$run/home"
(
  unset REELKEEP_WEB_SERVER PROXY_TO_VITE PROXY_ALLOWED_ORIGINS
  export PROXY_BIND_ADDR=127.0.0.1:8888 REELKEEP_API_KEY=$key HOME="$run/home" \
    REELKEEP_DATA_DIR="$run/home" REELKEEP_OUTPUT_DIR="$run/home" \
    REELKEEP_ADMIN_CONFIG="$run/home/admin_config.json" REELKEEP_DEFAULT_PASSWORD=bench-password
  count gateway 8888 "$bin"
)
count nginx 8890 nginx -p "$run/nginx-tmp/proxy/" -e "$run/logs/proxy.err" -c "$run/conf/proxy.conf"
read -r g gn <"$run/out/gateway.total"
read -r x xn <"$run/out/nginx.total"
awk -v g="$g" -v gn="$gn" -v x="$x" -v xn="$xn" \
  'BEGIN { printf "gateway / nginx: %.2f\n", (g / gn) / (x / xn) }'
