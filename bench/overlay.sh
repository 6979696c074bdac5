#!/usr/bin/env bash
# CPU share of the web process while the real program shows its overlay in each state
# (recording, transcribing, cleaning, done; STATE_SECS each) beside the same with the overlay
# hidden, and the time of a whole dictation (stop_recording to its reply) with the overlay shown
# against the same with it unmapped. Run with and without WebKit's compositing mode.
# Usage: bench/overlay.sh [BUILD_DIR]   (inside tests/session/run-in-session)
#   RUNS (3), STATE_SECS (15), DICTATIONS (4 of each) and MODES ("software composited") change the runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target murrelix >/dev/null
MURRELIX_BINARY=$(realpath "$build/murrelix") python3 bench/overlay.py
