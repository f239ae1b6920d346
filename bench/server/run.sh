#!/usr/bin/env bash
# Throughput and latency of `zumi serve` under wrk, and its resident memory.
#
# usage: bench/server/run.sh ZUMI_BINARY [SERVER_BENCH_BINARY] [SECONDS]
#
# Measures, at 1 and at 64 connections: "/api/health", and GET "/api/session"
# with 1,000 stored sessions. With SERVER_BENCH_BINARY (bench/server_bench.cpp,
# built with -DZUMI_BENCH=ON) the same health figures are taken, in the same
# run, from its reference server (cpp-httplib's thread-pool server answering
# the same bytes), so the machine's load shows in both. Also prints the
# resident memory of an idle `zumi serve` and after the load, and the CPU
# time it spends over 10 s while 1,000 event streams are open and idle.
# Requests carry the server's access token, read from ~/.zumi/server.token as
# any local script does (a server without one ignores the header).
#
# Goals: "/api/health" at 64 connections >= 20,000 requests/s with p99 under
# 10 ms; idle `zumi serve` under 15 MB resident, and within 25 MB once the
# load is over.
#
# Needs wrk (Debian package "wrk"; only for this benchmark) and curl. No
# network: the catalog comes from a cache written here, the browser is a
# no-op script.
set -euo pipefail

ZUMI=$(realpath "${1:?usage: run.sh ZUMI_BINARY [SERVER_BENCH_BINARY] [SECONDS]}")
REFERENCE=${2:-}
[ -n "$REFERENCE" ] && REFERENCE=$(realpath "$REFERENCE")
SECONDS_PER_RUN=${3:-10}
command -v wrk >/dev/null || { echo "wrk is needed: apt-get install wrk" >&2; exit 1; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_health() {
  for _ in $(seq 1 300); do
    curl -sf "http://127.0.0.1:$1/api/health" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "server on port $1 did not answer" >&2
  exit 1
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# One wrk run; prints "requests/s  p50  p99".
measure() {
  local url=$1 conns=$2 threads=2
  [ "$conns" -eq 1 ] && threads=1
  wrk -t"$threads" -c"$conns" -d"${SECONDS_PER_RUN}s" --latency -H "$AUTH" "$url" > "$WORK/wrk.out"
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.out")
  p50=$(awk '$1 == "50%" {print $2}' "$WORK/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk.out")
  printf '%12s req/s   p50 %9s   p99 %9s\n' "$rps" "$p50" "$p99"
}

export HOME="$WORK/home"
mkdir -p "$HOME/.zumi/cache" "$WORK/bin"
printf '#!/bin/sh\nexit 0\n' > "$WORK/bin/xdg-open"
chmod +x "$WORK/bin/xdg-open"
# The four built-in providers, as a cache, so that no download is tried.
echo '{"opencode":{"id":"opencode","name":"OpenCode","api":"http://127.0.0.1:1/v1","env":[],"models":{"deepseek-v4-flash-free":{"id":"deepseek-v4-flash-free","name":"DeepSeek","limit":{"context":200000,"output":8192}}}}}' \
  > "$HOME/.zumi/cache/catalog.json"

PORT=$(free_port)
(cd "$WORK" && PATH="$WORK/bin:$PATH" exec "$ZUMI" serve --port "$PORT" > "$WORK/serve.out" 2> "$WORK/serve.err") &
ZPID=$!
PIDS+=("$ZPID")
wait_health "$PORT"
sleep 2
echo "idle zumi serve: $(rss_kb "$ZPID") kB resident"
TOKEN=$(cat "$HOME/.zumi/server.token" 2>/dev/null || echo none)
AUTH="Authorization: Bearer $TOKEN"

if [ -n "$REFERENCE" ]; then
  REF_PORT=$(free_port)
  "$REFERENCE" --serve-reference "$REF_PORT" > /dev/null 2>&1 &
  PIDS+=("$!")
  wait_health "$REF_PORT"
fi

for conns in 1 64; do
  printf '%-44s' "/api/health, $conns connection(s):"
  measure "http://127.0.0.1:$PORT/api/health" "$conns"
  if [ -n "$REFERENCE" ]; then
    printf '%-44s' "  reference (cpp-httplib), $conns:"
    measure "http://127.0.0.1:$REF_PORT/api/health" "$conns"
  fi
done

# 1,000 sessions, created through the API on one kept-alive connection.
URLS=()
for _ in $(seq 1 1000); do URLS+=("http://127.0.0.1:$PORT/api/session"); done
curl -s -H "$AUTH" -X POST "${URLS[@]}" > /dev/null
COUNT=$(curl -s -H "$AUTH" "http://127.0.0.1:$PORT/api/session" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]))')
echo "stored sessions: $COUNT"
BYTES=$(curl -s -H "$AUTH" "http://127.0.0.1:$PORT/api/session" | wc -c)
for conns in 1 64; do
  printf '%-44s' "GET /api/session ($BYTES bytes), $conns:"
  measure "http://127.0.0.1:$PORT/api/session" "$conns"
done
echo "zumi serve after the load: $(rss_kb "$ZPID") kB resident"
# Requests still in flight when wrk stops are served to the end; then the
# server has been quiet long enough to give freed memory back.
sleep 3
echo "zumi serve 3 s after the load: $(rss_kb "$ZPID") kB resident"

# CPU time (user + system, in clock ticks) of the server so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
python3 - "$PORT" "$TOKEN" "$WORK/streams.ready" <<'PY' &
import socket, sys, time
port, token, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3]
socks = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET /api/event HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n" % token).encode())
    socks.append(s)
open(ready, "w").close()
time.sleep(40)
PY
PIDS+=("$!")
for _ in $(seq 1 300); do [ -e "$WORK/streams.ready" ] && break; sleep 0.1; done
sleep 3
BEFORE=$(cpu_ticks "$ZPID")
sleep 10
AFTER=$(cpu_ticks "$ZPID")
TICKS=$(getconf CLK_TCK)
echo "1,000 idle event streams: $(python3 -c "print('%.3f' % (($AFTER - $BEFORE) / $TICKS))") s CPU over 10 s, $(rss_kb "$ZPID") kB resident"
