#!/usr/bin/env bash
# Model download: throughput of a model file of the "small" layout (about 465 MB, tensor data
# left sparse) from a loopback server, our download_model against `curl -o` of the same body
# into the same folder, and the growth of our resident memory during the download (goals:
# ratio >= 0.9, growth under 32 MB). Only a well-formed model is installed, hence a model.
set -euo pipefail
build=${1:-build}
runs=${RUNS:-3}
cd "$(dirname "$0")/.."
build=$(cd "$build" && pwd)
cmake --build "$build" --target bench_download >/dev/null
bench=$build/bench/bench_download

work=$(mktemp -d "${TMPDIR:-/tmp}/murrelix-download-bench.XXXXXX")
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 tests/fixtures/make_test_model.py "$work/body.bin" --state 768 --heads 12 --layers 12 --sparse
size_mb=$(($(stat -c %s "$work/body.bin") / 1024 / 1024))
mkfifo "$work/stdin"
"$bench" serve "$work/body.bin" <"$work/stdin" >"$work/url" &
server_pid=$!
exec 3>"$work/stdin"  # keeps the server running until the script ends
for _ in $(seq 50); do [[ -s $work/url ]] && break; sleep 0.1; done
url=$(head -n1 "$work/url")

ours=() theirs=() growth=() events=
for ((i = 0; i < runs; i++)); do
  rm -rf "$work/home"
  mkdir -p "$work/home"
  out=$(XDG_DATA_HOME=$work/home "$bench" fetch "$url" 2>/dev/null)
  ours+=("$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["seconds"])' "$out")")
  growth+=("$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["rss_growth_kib"])' "$out")")
  events=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["events"])' "$out")
  cmp -s "$work/body.bin" "$work/home/murrelix/models/ggml-tiny.bin" || { echo "downloaded file differs"; exit 1; }
  rm -rf "$work/home"

  mkdir -p "$work/home/murrelix/models"
  t0=$(date +%s.%N)
  curl -s -o "$work/home/murrelix/models/ggml-tiny.bin" "$url/whisper.cpp/resolve/main/ggml-tiny.bin"
  t1=$(date +%s.%N)
  theirs+=("$(python3 -c "print($t1 - $t0)")")
done

python3 - "$size_mb" "$events" "${ours[*]}" "${theirs[*]}" "${growth[*]}" <<'EOF'
import statistics, sys
size, events = int(sys.argv[1]), sys.argv[2]
ours, theirs = [float(x) for x in sys.argv[3].split()], [float(x) for x in sys.argv[4].split()]
growth = [int(x) for x in sys.argv[5].split()]
a, b = statistics.median(ours), statistics.median(theirs)
print(f"{size} MB: download_model {size / a:.0f} MB/s ({a:.2f} s), curl -o {size / b:.0f} MB/s ({b:.2f} s), "
      f"throughput ratio {b / a:.3f} (goal >= 0.9)")
print(f"peak resident growth during the download: {max(growth) / 1024:.1f} MB (goal < 32 MB); "
      f"{events} events per download")
EOF
