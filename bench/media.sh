#!/usr/bin/env bash
# Media benchmarks:
#  1. cached face thumbnails against the gateway's own GET /health, 32 connections;
#  2. face crops with the partial decode against a full decode on a 1920x1080 frame (in-process,
#     bench/face_crop_bench.cpp);
#  3. 64 path thumbnails at once (real ffmpeg): all answered, ffmpeg runs never above the limit,
#     and GET /health latency meanwhile.
#
#   bench/media.sh [BIN]        BIN defaults to build/reelkeep-proxy (`make build`)
#
# Knobs (environment): BENCH_DURATION (seconds per wrk run, default 5), BENCH_REPS (default 3),
# BENCH_PORT (gateway port, default 18932). A stand-in core API listens on 127.0.0.1:3002 (the
# face scenario is skipped when that port is taken). Everything stays on 127.0.0.1, every run is
# bounded in time, and what the script starts is stopped by its pid on exit.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
BIN=${1:-$root/build/reelkeep-proxy}
DURATION=${BENCH_DURATION:-5}
REPS=${BENCH_REPS:-3}
PORT=${BENCH_PORT:-18932}
BASE="http://127.0.0.1:${PORT}"
JOBS=${REELKEEP_FFMPEG_JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu)}

for tool in wrk curl ffmpeg python3 awk; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "no gateway binary at $BIN (run make build)" >&2; exit 1; }

TMP=$(mktemp -d "${TMPDIR:-/tmp}/reelkeep-bench-media.XXXXXX")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

# --- in-process crop benchmark ---------------------------------------------------------------
build_dir=$(dirname "$BIN")
if [ -f "$build_dir/build.ninja" ] || [ -f "$build_dir/Makefile" ]; then
  cmake --build "$build_dir" --target face_crop_bench >/dev/null
  echo "== Face crops, partial against full decode"
  "$build_dir/face_crop_bench" 5 100
else
  echo "(no build directory next to $BIN: crop benchmark skipped)"
fi

# --- inputs ----------------------------------------------------------------------------------
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=24 -frames:v 1 \
  -q:v 2 -y "$TMP/frame.jpg"
# A key frame every 2 seconds, as in ordinary recordings.
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=24 -t 10 -g 48 \
  -pix_fmt yuv420p -y "$TMP/video.mp4"

# A stand-in core API: every GET is answered with the frame.
cat >"$TMP/core.py" <<PY
import http.server, sys
data = open("$TMP/frame.jpg", "rb").read()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "image/jpeg")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", 3002), H).serve_forever()
PY
have_core=0
if python3 "$TMP/core.py" 2>"$TMP/core.log" & then
  PIDS+=($!)
  for _ in $(seq 1 50); do
    curl -fsS -o /dev/null http://127.0.0.1:3002/x 2>/dev/null && { have_core=1; break; }
    sleep 0.1
  done
fi

env -i PATH="$PATH" HOME="$TMP" PROXY_BIND_ADDR="127.0.0.1:${PORT}" REELKEEP_API_KEY=bench \
  REELKEEP_FFMPEG_JOBS="$JOBS" REELKEEP_DATA_DIR="$TMP/data" "$BIN" >"$TMP/gateway.log" 2>&1 &
GW_PID=$!
PIDS+=($GW_PID)
wait_for_gateway "$GW_PID" "$TMP/gateway.log" "$BASE"

# --- cached face thumbnails ------------------------------------------------------------------
if [ "$have_core" = 1 ]; then
  FACE="$BASE/api/v1/face-thumbnail?uuid=bench&frame=1&bbox_x=0.4&bbox_y=0.3&bbox_w=0.1&bbox_h=0.15"
  curl -fsS -o /dev/null "$FACE"
  health=() face=()
  for rep in $(seq 1 "$REPS"); do
    read -r rps _ _ _ <<<"$(wrk --latency -t1 -c32 -d"${DURATION}s" "$BASE/health" | parse_wrk)"
    health+=("$rps")
    read -r rps _ _ bad <<<"$(wrk --latency -t1 -c32 -d"${DURATION}s" "$FACE" | parse_wrk)"
    face+=("$rps")
    [ "$bad" = 0 ] || echo "  face thumbnails: $bad answers were not 2xx" >&2
  done
  h=$(printf '%s\n' "${health[@]}" | median)
  f=$(printf '%s\n' "${face[@]}" | median)
  echo "== Cached face thumbnails, 32 connections (medians of $REPS x ${DURATION}s)"
  echo "  GET /health           $h req/s"
  echo "  cached face thumbnail $f req/s  ($(awk -v a="$f" -v b="$h" 'BEGIN { printf "%.2f", a / b }')x)"
else
  echo "(port 3002 is taken: cached face thumbnail benchmark skipped)"
fi

# --- 64 path thumbnails at once --------------------------------------------------------------
burst() {
  seq 1 64 | xargs -P 64 -I{} curl -s -o /dev/null -w '%{http_code}\n' \
    "$BASE/api/v1/file/thumbnail?path=$TMP/video.mp4&frame={}" >"$TMP/codes"
}
start=$(date +%s.%N)
burst  # warm-up, and how long a burst takes
took=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
wrk_for=$(awk -v t="$took" 'BEGIN { printf "%d", t + 2 }')
# /health on its own first, for comparison on this machine as it is now.
read -r _ bp50 bp99 _ <<<"$(wrk --latency -t1 -c4 -d"${wrk_for}s" "$BASE/health" | parse_wrk)"
( while kill -0 "$GW_PID" 2>/dev/null; do
    { pgrep -P "$GW_PID" -x ffmpeg || true; } | wc -l
    sleep 0.02
  done >"$TMP/ffmpeg_counts" ) &
PIDS+=($!)
wrk --latency -t1 -c4 -d"${wrk_for}s" "$BASE/health" >"$TMP/health.out" &
WRK_PID=$!
PIDS+=($WRK_PID)
sleep 1
start=$(date +%s.%N)
burst
took=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
wait "$WRK_PID" || true
read -r hrps hp50 hp99 _ <<<"$(parse_wrk <"$TMP/health.out")"
ok=$(grep -c '^200$' "$TMP/codes" || true)
most=$(sort -n "$TMP/ffmpeg_counts" | tail -1)
echo "== 64 path thumbnails at once (1280x720 video, limit $JOBS)"
echo "  answered 200: $ok of 64 in ${took}s; most ffmpeg runs at once: $most"
echo "  GET /health meanwhile (4 connections): p50 ${hp50} ms, p99 ${hp99} ms, $hrps req/s"
echo "  GET /health alone just before:          p50 ${bp50} ms, p99 ${bp99} ms"
