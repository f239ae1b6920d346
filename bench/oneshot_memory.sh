#!/usr/bin/env bash
# Peak resident memory of a one-shot run whose answer is large: `zumi --json
# "grande N"` against the scripted model server of tests/browser, which
# streams N fragments of 10,000 characters (5,000 of them make 50 MB).
#
# usage: bench/oneshot_memory.sh ZUMI_BINARY MODEL_SERVER_BINARY [FRAGMENTS]
#
# Goal: a 50 MB answer with a peak under 120 MB (at most about twice the
# answer). Prints the answer's size in the store and the peak (GNU time).
set -euo pipefail

ZUMI=$(realpath "${1:?usage: oneshot_memory.sh ZUMI_BINARY MODEL_SERVER_BINARY [FRAGMENTS]}")
MODEL=$(realpath "${2:?usage: oneshot_memory.sh ZUMI_BINARY MODEL_SERVER_BINARY [FRAGMENTS]}")
FRAGMENTS=${3:-5000}
[ -x /usr/bin/time ] || { echo "GNU time is needed (Debian package \"time\")" >&2; exit 1; }

WORK=$(mktemp -d)
MPID=
cleanup() {
  [ -n "$MPID" ] && kill "$MPID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkfifo "$WORK/model.in"
"$MODEL" < "$WORK/model.in" > "$WORK/model.out" &
MPID=$!
exec 3> "$WORK/model.in"  # the server runs until its input closes
for _ in $(seq 1 100); do [ -s "$WORK/model.out" ] && break; sleep 0.1; done
API="$(head -1 "$WORK/model.out")/v1"

export HOME="$WORK/home"
mkdir -p "$HOME/.zumi/cache" "$WORK/work"
cat > "$HOME/.zumi/cache/catalog.json" <<JSON
{"opencode":{"id":"opencode","name":"OpenCode","api":"$API","env":[],"models":{"deepseek-v4-flash-free":{"id":"deepseek-v4-flash-free","name":"DeepSeek","tool_call":true,"limit":{"context":200000,"output":8192}}}}}
JSON
cd "$WORK/work"
/usr/bin/time -f "%M" -o "$WORK/peak" "$ZUMI" --json "grande $FRAGMENTS" < /dev/null > "$WORK/answer.json" 2> "$WORK/err" || {
  tail -c 300 "$WORK/answer.json" >&2
  echo "the run failed:" >&2; tail -5 "$WORK/err" >&2; exit 1; }
echo "output: $(stat -c %s "$WORK/answer.json") bytes"
if command -v sqlite3 >/dev/null; then
  echo "stored answer: $(sqlite3 "$HOME/.zumi/data/zumi.db" "SELECT max(length(content)) FROM messages") bytes"
  echo "journal after the run: $(stat -c %s "$HOME/.zumi/data/zumi.db-wal" 2>/dev/null || echo 0) bytes"
fi
echo "peak resident: $(cat "$WORK/peak") kB"
