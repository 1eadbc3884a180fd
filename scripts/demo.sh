#!/usr/bin/env bash
# End-to-end demo on loopback: a DEALER sender sends one scan to a ROUTER
# receiver in another process, which prints each record and answers it.
set -euo pipefail
BUILD="${1:-build}"
BIN="$BUILD/bin"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}

PORT=$(free_port)
COUNT=6
"$BIN/demo_exchange" receive "$PORT" "$COUNT" &
RECEIVER=$!
trap 'kill $RECEIVER 2>/dev/null || true' EXIT
sleep 0.3
"$BIN/demo_exchange" send "$PORT" "$COUNT"
wait $RECEIVER
trap - EXIT
echo "demo: scan of $COUNT records exchanged over tcp://127.0.0.1:$PORT"
