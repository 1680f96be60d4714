# Pieces shared by the project's benchmark scripts (sourced, not run).

# Parses `wrk --latency` output: requests/s, p50 ms, p99 ms, non-2xx count.
parse_wrk() {
  awk '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
      if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000 }
      return v + 0
    }
    /Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    END { printf "%.1f %.3f %.3f %d\n", rps, p50, p99, bad + 0 }'
}

# The median of the numbers on standard input, one a line ("n/a" for none).
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Waits up to 10 s for the gateway (pid $1, log file $2) to answer GET $3/health; fails with its
# log when it exits first or never answers.
wait_for_gateway() {
  local pid=$1 log=$2 base=$3
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "$base/health" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { echo "gateway exited:" >&2; cat "$log" >&2; return 1; }
    sleep 0.1
  done
  echo "gateway not answering $base/health" >&2
  return 1
}
