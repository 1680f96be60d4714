#!/usr/bin/env bash
# Media benchmarks:
#  1. cached face thumbnails against the gateway's own GET /health, 32 connections;
#  2. face crops with the partial decode against a full decode on a 1920x1080 frame (in-process,
#     bench/face_crop_bench.cpp);
#  3. 64 path thumbnails at once (real ffmpeg): all answered, ffmpeg runs never above the limit,
#     and GET /health latency meanwhile;
#  4. frames by number: on a 2-minute 1080p H.264 video (30 fps, a key frame every 250 frames),
#     frame 3500 against frame 30 and against counting 3500 frames with ffmpeg; on a 20-minute
#     720p video, late frames against the frame at the same place in the first group; the first
#     request of each file (which reads its frame table) on its own;
#  5. a repeated path thumbnail with If-None-Match (304) against GET /health, 32 connections;
#  6. GET /health latency while 32 late-frame requests run.
#
#   bench/media.sh [BIN]        BIN defaults to build/reelkeep-proxy (`make build`)
#
# Knobs (environment): BENCH_DURATION (seconds per wrk run, default 5), BENCH_REPS (default 3),
# BENCH_PORT (gateway port, default 18932), BENCH_WORK (where the two long videos are made once
# and kept, default build/bench-media; making them takes minutes on a small machine). A stand-in
# core API listens on 127.0.0.1:3002 (the face and frame scenarios are skipped when that port is
# taken). Everything stays on 127.0.0.1, every run is bounded in time, and what the script
# starts is stopped by its pid on exit.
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
WORK=${BENCH_WORK:-$root/build/bench-media}
mkdir -p "$WORK"
# Makes $WORK/NAME with ffmpeg's arguments, unless an earlier run did.
make_video() {
  local out="$WORK/$1"
  shift
  [ -s "$out" ] && return 0
  echo "(making $out once: this takes a while)"
  nice -n 19 ffmpeg -nostdin -loglevel error -f lavfi "$@" -pix_fmt yuv420p -y "$out.tmp.mp4"
  mv "$out.tmp.mp4" "$out"
}
V1080=h264-1080p-2min.mp4
V720=h264-720p-20min.mp4
make_video "$V1080" -i testsrc2=size=1920x1080:rate=30 -t 120 -c:v libx264 -preset veryfast \
  -g 250 -sc_threshold 0
make_video "$V720" -i testsrc2=size=1280x720:rate=30 -t 1200 -c:v libx264 -preset ultrafast \
  -g 250 -sc_threshold 0

ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=24 -frames:v 1 \
  -q:v 2 -y "$TMP/frame.jpg"
# A key frame every 2 seconds, as in ordinary recordings.
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=24 -t 10 -g 48 \
  -pix_fmt yuv420p -y "$TMP/video.mp4"

# A stand-in core API: the file records of the two long videos; every other GET is answered
# with the frame.
cat >"$TMP/core.py" <<PY
import http.server, json, re, sys
data = open("$TMP/frame.jpg", "rb").read()
files = {"v1080": "$WORK/$V1080", "v720": "$WORK/$V720"}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        m = re.fullmatch(r"/api/v1/file/([^/?]+)(\\?.*)?", self.path)
        if m and m.group(1) in files:
            body, ctype = json.dumps({"file_path": files[m.group(1)]}).encode(), "application/json"
        else:
            body, ctype = data, "image/jpeg"
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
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

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# against_health TITLE LABEL [WRK ARGS... URL]: GET /health and the URL in alternating runs,
# 32 connections; prints the medians and their ratio.
against_health() {
  local title=$1 label=$2 health=() other=() rps bad h o
  shift 2
  for rep in $(seq 1 "$REPS"); do
    read -r rps _ _ _ <<<"$(wrk --latency -t1 -c32 -d"${DURATION}s" "$BASE/health" | parse_wrk)"
    health+=("$rps")
    read -r rps _ _ bad <<<"$(wrk --latency -t1 -c32 -d"${DURATION}s" "$@" | parse_wrk)"
    other+=("$rps")
    [ "$bad" = 0 ] || echo "  $label: $bad answers were not 2xx or 3xx" >&2
  done
  h=$(printf '%s\n' "${health[@]}" | median)
  o=$(printf '%s\n' "${other[@]}" | median)
  echo "== $title, 32 connections (medians of $REPS x ${DURATION}s)"
  printf '  %-24s%s req/s\n' "GET /health" "$h"
  printf '  %-24s%s req/s  (%sx)\n' "$label" "$o" "$(ratio "$o" "$h")"
}

# --- cached face thumbnails ------------------------------------------------------------------
if [ "$have_core" = 1 ]; then
  FACE="$BASE/api/v1/face-thumbnail?uuid=bench&frame=1&bbox_x=0.4&bbox_y=0.3&bbox_w=0.1&bbox_h=0.15"
  curl -fsS -o /dev/null "$FACE"
  against_health "Cached face thumbnails" "cached face thumbnail" "$FACE"
else
  echo "(port 3002 is taken: cached face thumbnail benchmark skipped)"
fi

# --- 64 path thumbnails at once --------------------------------------------------------------
burst() {
  seq 1 64 | xargs -P 64 -I{} curl -s -o /dev/null -w '%{http_code} %{exitcode}\n' \
    "$BASE/api/v1/file/thumbnail?path=$TMP/video.mp4&frame={}" >"$TMP/codes" || true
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
ok=$(grep -c '^200 ' "$TMP/codes" || true)
others=$({ grep -v '^200 ' "$TMP/codes" || true; } | sort | uniq -c | awk '{ printf " %s x status %s (curl exit %s);", $1, $2, $3 }')
most=$(sort -n "$TMP/ffmpeg_counts" | tail -1)
echo "== 64 path thumbnails at once (1280x720 video, limit $JOBS)"
echo "  answered 200: $ok of 64 in ${took}s; most ffmpeg runs at once: $most"
[ -z "$others" ] || echo "  not answered 200:$others"
echo "  GET /health meanwhile (4 connections): p50 ${hp50} ms, p99 ${hp99} ms, $hrps req/s"
echo "  GET /health alone just before:          p50 ${bp50} ms, p99 ${bp99} ms"

# --- frames by number ------------------------------------------------------------------------
# Seconds of one GET ("nan" and a line on stderr unless it answers 200).
get_time() {
  local out
  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' "$1" || true)
  if [ "${out%% *}" != 200 ]; then
    echo "  $1 answered ${out%% *}" >&2
    echo nan
    return
  fi
  echo "${out#* }"
}
frame_url() { echo "$BASE/api/v1/media/frame?file_uuid=$1&frame=$2"; }
if [ "$have_core" = 1 ]; then
  # The first request of each file reads its frame table (ffprobe over every packet).
  first1080=$(get_time "$(frame_url v1080 1)")
  first720=$(get_time "$(frame_url v720 1)")
  f30=() f3499=() f3500=() c3500=()
  for rep in $(seq 1 "$REPS"); do
    f30+=("$(get_time "$(frame_url v1080 30)")")
    f3500+=("$(get_time "$(frame_url v1080 3500)")")
    f3499+=("$(get_time "$(frame_url v1080 3499)")")
    # Counting, as the endpoint did before: ffmpeg with the same arguments and priority.
    start=$(date +%s.%N)
    nice -n 10 ffmpeg -nostdin -i "file:$WORK/$V1080" -vf 'select=eq(n\,3500)' -vframes 1 \
      -q:v 2 -f mjpeg - >/dev/null 2>&1
    c3500+=("$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.3f", e - s }')")
  done
  m30=$(printf '%s\n' "${f30[@]}" | median)
  m3500=$(printf '%s\n' "${f3500[@]}" | median)
  m3499=$(printf '%s\n' "${f3499[@]}" | median)
  mc=$(printf '%s\n' "${c3500[@]}" | median)
  echo "== Frames of a 2-minute 1080p H.264 video, 30 fps, key frame every 250 (medians of $REPS)"
  echo "  frame 30              ${m30} s"
  echo "  frame 3500            ${m3500} s  ($(ratio "$m3500" "$m30")x frame 30)"
  echo "  frame 3499            ${m3499} s  ($(ratio "$m3499" "$m30")x frame 30; a whole group decoded)"
  echo "  counting to 3500      ${mc} s  (frame 3500 $(ratio "$mc" "$m3500")x faster)"
  echo "  first request (reads the frame table, then frame 1): ${first1080} s"

  # The same place in a group of pictures costs the same wherever the group lies.
  echo "== Frames of a 20-minute 720p video, 30 fps, 36000 frames (medians of $REPS)"
  echo "  first request (reads the frame table, then frame 1): ${first720} s"
  for pair in 200:5200 200:17700 200:35950 249:35999; do
    early=${pair%%:*} late=${pair#*:}
    e=() l=()
    for rep in $(seq 1 "$REPS"); do
      e+=("$(get_time "$(frame_url v720 "$early")")")
      l+=("$(get_time "$(frame_url v720 "$late")")")
    done
    me=$(printf '%s\n' "${e[@]}" | median)
    ml=$(printf '%s\n' "${l[@]}" | median)
    echo "  frame $late ${ml} s against frame $early ${me} s: $(ratio "$ml" "$me")x"
  done
else
  echo "(port 3002 is taken: frame benchmarks skipped)"
fi

# --- a repeated thumbnail with If-None-Match -------------------------------------------------
THUMB="$BASE/api/v1/file/thumbnail?path=$TMP/video.mp4&frame=30"
etag=$(curl -s -D - -o /dev/null "$THUMB" |
  awk 'tolower($1) == "etag:" { sub(/\r$/, ""); sub(/^[^:]*: */, ""); print }')
code=$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $etag" "$THUMB")
against_health "A repeated thumbnail with If-None-Match ($code)" "thumbnail, not modified" \
  -H "If-None-Match: $etag" "$THUMB"

# --- /health while 32 late frames are decoded ------------------------------------------------
if [ "$have_core" = 1 ]; then
  # 32 frames late in their groups, spread over the 20-minute video.
  late_burst() {
    for i in $(seq 0 31); do echo $(((i * 37 % 140 + 3) * 250 + 150 + i)); done |
      xargs -P 32 -I{} curl -s -o /dev/null -w '%{http_code} %{exitcode}\n' "$(frame_url v720 {})" \
        >"$TMP/late_codes" || true
  }
  start=$(date +%s.%N)
  late_burst # how long a burst takes
  took=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
  wrk_for=$(awk -v t="$took" 'BEGIN { printf "%d", (t > 2 ? t - 1 : 1) }')
  alone=() during=() ok=0
  for rep in $(seq 1 "$REPS"); do
    read -r _ _ p99 _ <<<"$(wrk --latency -t1 -c4 -d"${wrk_for}s" "$BASE/health" | parse_wrk)"
    alone+=("$p99")
    late_burst & # ends with the gateway at the latest
    BURST_PID=$!
    sleep 0.5
    read -r _ _ p99 _ <<<"$(wrk --latency -t1 -c4 -d"${wrk_for}s" "$BASE/health" | parse_wrk)"
    during+=("$p99")
    wait "$BURST_PID" || true
    ok=$((ok + $(grep -c '^200 ' "$TMP/late_codes" || true)))
  done
  hp99=$(printf '%s\n' "${during[@]}" | median)
  bp99=$(printf '%s\n' "${alone[@]}" | median)
  echo "== GET /health while 32 late frames of the 720p video are decoded (limit $JOBS ffmpeg runs;"
  echo "   medians of $REPS bursts, alternating with /health alone; 4 connections)"
  echo "  frames answered 200: $ok of $((32 * REPS)); a burst takes about ${took}s"
  echo "  GET /health p99 during the bursts: ${hp99} ms (each: ${during[*]})"
  echo "  GET /health p99 alone:             ${bp99} ms (each: ${alone[*]})"
fi
