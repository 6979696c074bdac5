#!/usr/bin/env bash
# The strict JSON reader against the library's plain parse: MB/s of both and their ratio
# (goal: ratio >= 0.5, and the same MB/s from 1 MB to 16 MB, i.e. linear growth).
# Usage: bench/json.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target bench_json >/dev/null
"$build/bench/bench_json"
