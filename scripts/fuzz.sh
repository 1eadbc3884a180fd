#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a while (default 60 s):
# decode_fuzz (the message decoder), raw_map_fuzz (the byte-level map reader
# and splice of replays) and eiger_decode_fuzz (the Eiger stream decoder and
# the detector's decompression). A target's seed corpus
# tests/fuzz/corpus/<target> (wide integers, bignums) is read beside the
# growing corpus in build-fuzz.
set -euo pipefail
SECONDS_TO_RUN="${1:-60}"
BUILD=build-fuzz
bash scripts/setup.sh
command -v clang++ >/dev/null || { echo "fuzz: clang++ is not installed"; exit 1; }
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DKEL_FUZZ=ON -DKEL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target decode_fuzz raw_map_fuzz eiger_decode_fuzz
for target in decode_fuzz raw_map_fuzz eiger_decode_fuzz; do
  mkdir -p "$BUILD/corpus/$target"
  seeds=()
  [ -d "tests/fuzz/corpus/$target" ] && seeds=("tests/fuzz/corpus/$target")  # read, never written
  "$BUILD/bin/$target" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 "$BUILD/corpus/$target" "${seeds[@]}"
done
