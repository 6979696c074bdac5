#!/usr/bin/env bash
# Cold start of the real program beside a bare GTK + WebKitGTK window, started alternately:
# median time to the main page's first paint of each and their difference, the time to the end
# of the setup step, and, after a minute of idling, the summed PSS and the wake-ups of all
# processes of each (UI, web, network).
# Usage: bench/startup.sh [BUILD_DIR] [NAME=OTHER_BINARY ...]   (inside tests/session/run-in-session)
#   RUNS (5), IDLE_SECS (60) and WAKE_SECS (10) change the counts; further binaries (another build
#   of the program) run in the same rotation.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
cmake --build "$build" --target murrelix bench_bare_webview >/dev/null
python3 bench/startup.py "$build/murrelix" "$build/bench/bench_bare_webview" "$@"
