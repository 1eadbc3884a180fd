#!/usr/bin/env bash
# Builds the decoder fuzz target with clang and runs it for a while (default 60 s).
set -euo pipefail
SECONDS_TO_RUN="${1:-60}"
BUILD=build-fuzz
bash scripts/setup.sh
command -v clang++ >/dev/null || { echo "fuzz: clang++ is not installed"; exit 1; }
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DKEL_FUZZ=ON -DKEL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target decode_fuzz
mkdir -p "$BUILD/corpus"
"$BUILD/bin/decode_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 "$BUILD/corpus"
