#!/usr/bin/env bash
# Capture callback cost per second of 48 kHz stereo input, as a share of one core.
# Usage: bench/audio_callback.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target bench_audio_callback >/dev/null
"$build/bench/bench_audio_callback"
