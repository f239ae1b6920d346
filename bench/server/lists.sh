#!/usr/bin/env bash
# The paged lists of `zumi serve` as they grow, and the memory it gives back.
#
# usage: bench/server/lists.sh ZUMI_BINARY FILL_SESSION_BINARY [SECONDS]
#
# Rows are written by zumi itself (the session API, and zumi_fill_session
# from tests/browser for messages), then copied with SQL to reach the sizes.
# Prints, with medians (p50) from wrk on one connection:
#   GET /api/session?limit=50 at 100, 10,000 and 50,000 sessions
#     (goal: 50k at most 2x the 100 figure);
#   wrk with 64 connections at 50,000 sessions (goal: >= 5,000 requests/s),
#     and the resident memory 2 s after the load ends (goal: within 40 MB);
#   GET /api/session/{id}/message (the newest page) at 100 and 100,000
#     messages (goal: 100k at most 2x the 100 figure).
# Needs wrk (Debian package "wrk"), curl and sqlite3. No network.
set -euo pipefail

ZUMI=$(realpath "${1:?usage: lists.sh ZUMI_BINARY FILL_SESSION_BINARY [SECONDS]}")
FILL=$(realpath "${2:?usage: lists.sh ZUMI_BINARY FILL_SESSION_BINARY [SECONDS]}")
SECONDS_PER_RUN=${3:-5}
for tool in wrk curl sqlite3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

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
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

export HOME="$WORK/home"
mkdir -p "$HOME/.zumi/cache" "$WORK/bin"
printf '#!/bin/sh\nexit 0\n' > "$WORK/bin/xdg-open"
chmod +x "$WORK/bin/xdg-open"
echo '{"opencode":{"id":"opencode","name":"OpenCode","api":"http://127.0.0.1:1/v1","env":[],"models":{"deepseek-v4-flash-free":{"id":"deepseek-v4-flash-free","name":"DeepSeek","limit":{"context":200000,"output":8192}}}}}' \
  > "$HOME/.zumi/cache/catalog.json"
DB="$HOME/.zumi/data/zumi.db"

PORT=$(free_port)
(cd "$WORK" && PATH="$WORK/bin:$PATH" exec "$ZUMI" serve --port "$PORT" > "$WORK/serve.out" 2> "$WORK/serve.err") &
ZPID=$!
PIDS+=("$ZPID")
for _ in $(seq 1 300); do
  curl -sf "http://127.0.0.1:$PORT/api/health" >/dev/null 2>&1 && break
  sleep 0.1
done
TOKEN=$(cat "$HOME/.zumi/server.token" 2>/dev/null || echo none)
AUTH="Authorization: Bearer $TOKEN"
BASE="http://127.0.0.1:$PORT"

# p50 of one connection for SECONDS_PER_RUN; "requests/s p50 p99" with $2 connections.
measure() {
  local url=$1 conns=${2:-1} threads=2
  [ "$conns" -eq 1 ] && threads=1
  wrk -t"$threads" -c"$conns" -d"${SECONDS_PER_RUN}s" --latency -H "$AUTH" -H "Accept-Encoding: gzip" \
    "$url" > "$WORK/wrk.out"
  printf '%10s req/s   p50 %9s   p99 %9s' "$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.out")" \
    "$(awk '$1 == "50%" {print $2}' "$WORK/wrk.out")" "$(awk '$1 == "99%" {print $2}' "$WORK/wrk.out")"
}

# Copies the newest session until there are $1 (new ids, distinct times).
grow_sessions() {
  sqlite3 "$DB" "PRAGMA busy_timeout=10000;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n
                            WHERE i < $1 - (SELECT count(*) FROM sessions))
    INSERT INTO sessions (id, parent_id, workspace_id, title, agent, model, status, created_at, updated_at)
    SELECT 'ses_' || lower(hex(randomblob(12))), parent_id, workspace_id, title || ' ' || i, agent,
           model, status, created_at - i * 1000, updated_at - i * 1000
    FROM (SELECT * FROM sessions ORDER BY updated_at DESC LIMIT 1), n
    WHERE (SELECT count(*) FROM sessions) < $1;
    PRAGMA wal_checkpoint(TRUNCATE);" > /dev/null
}

curl -sf -H "$AUTH" -X POST "$BASE/api/session" > /dev/null
for n in 100 10000 50000; do
  grow_sessions "$n"
  printf '%-46s' "GET /api/session?limit=50 at $n sessions:"
  measure "$BASE/api/session?limit=50"
  echo
done
printf '%-46s' "  the same, 64 connections:"
measure "$BASE/api/session?limit=50" 64
echo
echo "  resident at the end of the load: $(rss_kb "$ZPID") kB"
sleep 2
echo "  resident 2 s after the load:     $(rss_kb "$ZPID") kB"
printf '%-46s' "GET /api/session?q=<a title word> at 50000:"
measure "$BASE/api/session?limit=50&q=session"
echo

# A session of 100 messages that zumi wrote, then copied to 100,000.
SID=$("$FILL" "$DB" 100 | tail -1)
URL="$BASE/api/session/$SID/message"
printf '%-46s' "GET …/message at 100 messages:"
measure "$URL"
echo
sqlite3 "$DB" "PRAGMA busy_timeout=10000;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
  INSERT INTO messages (id, session_id, role, content, reasoning, tool_call_id, tool_calls,
                        token_usage, provider_meta, latency_ms, interrupted, created_at)
  SELECT 'msg_' || lower(hex(randomblob(12))), session_id, role, content, reasoning, tool_call_id,
         tool_calls, token_usage, provider_meta, latency_ms, interrupted, created_at - i * 100000
  FROM messages, n WHERE session_id = '$SID' AND created_at > (SELECT max(created_at) - 100000 FROM messages);
  PRAGMA wal_checkpoint(TRUNCATE);" > /dev/null
echo "  messages now: $(sqlite3 "$DB" "SELECT count(*) FROM messages WHERE session_id = '$SID'")"
printf '%-46s' "GET …/message at 100000 messages:"
measure "$URL"
echo
printf '%-46s' "GET …/message?before=<the 50,000th> :"
MID=$(sqlite3 "$DB" "SELECT id FROM messages WHERE session_id = '$SID' ORDER BY created_at LIMIT 1 OFFSET 50000")
measure "$URL?before=$MID"
echo
