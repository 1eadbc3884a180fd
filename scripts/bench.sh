#!/usr/bin/env bash
# Runs every benchmark program; each prints its figures as ratios to a baseline of the same run.
set -euo pipefail
BUILD="${1:-build}"
for b in "$BUILD"/bin/bench_*; do
  echo "== $(basename "$b")"
  "$b"
done
