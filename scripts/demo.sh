#!/usr/bin/env bash
# The end-to-end demo scan, on loopback only:
#   a Kafka broker (kafka_mock), the storage node (archiveNode) and a stop
#   merger (kel_run AlignWorkerStopRunAck) start on free ports with settings
#   made from examples/demo/kel_settings.yaml under a temporary HOME; the GUI's
#   gui_scan_start goes to the storage node; two simulated detectors (512x512
#   uint16 images, scalar positions) send one scan through the merger; the
#   HDF5 file's datasets and the scan metadata record on Kafka are printed.
# Every process started here is stopped when the script ends, however it ends.
#
#   scripts/demo.sh [BUILD_FOLDER]      (make demo)
set -euo pipefail

BUILD="$(cd "${1:-build}" && pwd)"
BIN="$BUILD/bin"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
FRAMES=40
SCAN_ID=1
TOPIC=kel-scans
DATA="$BUILD/demo"                    # the scan's file; kept after the demo
WORK="$(mktemp -d "${TMPDIR:-/tmp}/kel-demo.XXXXXX")"  # HOME, settings and logs; removed
STARTED=$(date +%s)

for program in kafka_mock archiveNode kel_run demo_scan; do
  [ -x "$BIN/$program" ] || { echo "demo: $BIN/$program is missing; build first (make demo)" >&2; exit 1; }
done

PIDS=()
stop_all() {
  local status=$?
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ]; then
    echo "demo: FAILED (status $status); the logs:" >&2
    for log in "$WORK"/*.out "$WORK"/*.err; do
      [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 20 "$log" >&2; }
    done
  else
    echo "demo: finished in $(( $(date +%s) - STARTED )) s; every process it started is stopped"
  fi
  rm -rf "$WORK"
}
trap stop_all EXIT

# start NAME COMMAND...: runs a process in the background, its output in $WORK/NAME.out and .err
start() {
  local name=$1
  shift
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  PIDS+=($!)
}

# wait_for FILE TEXT SECONDS: until FILE holds TEXT
wait_for() {
  for _ in $(seq $(( $3 * 10 ))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: no '$2' in $(basename "$1") after $3 s" >&2
  return 1
}

read -r STORAGE_PORT HOLD_PORT INPUT1 INPUT2 <<<"$("$BIN/demo_scan" ports --count 4 | tr '\n' ' ')"

start kafka "$BIN/kafka_mock" --topic "$TOPIC"
wait_for "$WORK/kafka.out" ":" 20
BOOTSTRAP="$(head -n 1 "$WORK/kafka.out")"

rm -rf "$DATA"
mkdir -p "$DATA" "$WORK/home/.kel"
sed -e "s|@STORAGE_PORT@|$STORAGE_PORT|" -e "s|@HOLD_PORT@|$HOLD_PORT|" -e "s|@DATA_DIR@|$DATA|" \
    -e "s|@KAFKA_HOST@|${BOOTSTRAP%:*}|" -e "s|@KAFKA_PORT@|${BOOTSTRAP##*:}|" \
    -e "s|@HOOK_DIR@|$BUILD/examples/archive_hooks|" \
    "$ROOT/examples/demo/kel_settings.yaml" >"$WORK/home/.kel/kel_settings.yaml"
export HOME="$WORK/home"

echo "demo: Kafka mock at $BOOTSTRAP; storage node at 127.0.0.1:$STORAGE_PORT; merger inputs 127.0.0.1:$INPUT1 and :$INPUT2"
start archiveNode "$BIN/archiveNode" --log-level INFO
NODE=${PIDS[-1]}
start merger "$BIN/kel_run" AlignWorkerStopRunAck -n demo_merger \
  -i "127.0.0.1:$INPUT1" "127.0.0.1:$INPUT2" -o "127.0.0.1:$STORAGE_PORT"
wait_for "$WORK/merger.out" "AlignWorkerRun name:demo_merger" 20
kill -0 "$NODE" 2>/dev/null || { echo "demo: archiveNode did not start" >&2; exit 1; }

# The GUI's command goes to the storage node first; it answers with the command itself.
"$BIN/demo_scan" gui --address "127.0.0.1:$STORAGE_PORT" --scan-id "$SCAN_ID" --folder "$DATA" --file demo_scan_0001.h5

# Two detectors send one scan each through the merger and wait for its "stream end ack".
"$BIN/demo_scan" detector --address "127.0.0.1:$INPUT1" --kind image --frames "$FRAMES" --scan-id "$SCAN_ID" &
IMAGES=$!
PIDS+=($IMAGES)
"$BIN/demo_scan" detector --address "127.0.0.1:$INPUT2" --kind position --frames "$FRAMES" --scan-id "$SCAN_ID" &
POSITIONS=$!
PIDS+=($POSITIONS)
wait "$IMAGES"
wait "$POSITIONS"

# The record reaches Kafka after the storage node has closed the scan's file.
echo "demo: scan metadata record on Kafka topic $TOPIC:"
RECORD="$("$BIN/demo_scan" kafka --bootstrap "$BOOTSTRAP" --topic "$TOPIC")"
echo "  $RECORD"
echo "demo: HDF5 file $DATA/demo_scan_0001.h5:"
"$BIN/demo_scan" list --file "$DATA/demo_scan_0001.h5"
echo "demo: what archiveNode said:"
sed 's/^/  /' "$WORK/archiveNode.err" "$WORK/archiveNode.out"
