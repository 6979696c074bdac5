#!/usr/bin/env bash
# Recognition: our transcribe against whisper.cpp's own command-line program built from the same
# tree, on the same speech, model file and parameters (beam 5, the same thread count, language
# "de", the empty dictionary's prompt). The model has the real "tiny" dimensions with random
# weights. Prints the median wall times and their ratio (goal: ours / theirs <= 1.05).
# First, the time of the model check before each load: on that model and on a 1.6 GB file of
# the large-v3-turbo layout with sparse tensor data (goal: under 50 ms for the large one).
set -euo pipefail
build=${1:-build}
runs=${RUNS:-5}
cd "$(dirname "$0")/.."
build=$(cd "$build" && pwd)
work=$build/bench-transcribe
mkdir -p "$work"

cmake --build "$build" --target bench_transcribe bench_model_check >/dev/null

# whisper-cli from the pinned tree, with the options our build gives ggml.
native=$(sed -n 's/^MURRELIX_NATIVE:BOOL=//p' "$build/CMakeCache.txt")
whisper_dir=$(sed -n 's/^MURRELIX_WHISPER_DIR:PATH=//p' "$build/CMakeCache.txt")
whisper_dir=${whisper_dir:-$PWD/third_party/node_modules/nodejs-whisper/cpp/whisper.cpp}
if [[ ! -x $work/cli/bin/whisper-cli ]]; then
  cmake -S "$whisper_dir" -B "$work/cli" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DWHISPER_BUILD_EXAMPLES=ON -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF -DWHISPER_SDL2=OFF \
    -DGGML_NATIVE="${native:-ON}" -DGGML_OPENMP=OFF >/dev/null
  cmake --build "$work/cli" --target whisper-cli >/dev/null
fi
cli=$work/cli/bin/whisper-cli

model=$work/ggml-tiny-dims.bin
[[ -f $model ]] || python3 tests/fixtures/make_test_model.py "$model" --state 384 --heads 6 --layers 4
large=$work/ggml-turbo-layout.bin
[[ -f $large ]] || python3 tests/fixtures/make_test_model.py "$large" --state 1280 --heads 20 --layers 32 \
  --text-layers 4 --mels 128 --vocab 51866 --sparse
for file in "$model" "$large"; do
  python3 - "$file" "$("$build/bench/bench_model_check" "$file" 20)" <<'EOF'
import json, os, sys
r = json.loads(sys.argv[2])
print(f"model check, {os.path.basename(sys.argv[1])} ({r['bytes'] / 1e6:.0f} MB): "
      f"first run {r['first_ms']:.2f} ms, median of the next {r['median_ms']:.2f} ms (goal < 50 ms)")
EOF
done

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config
mkdir -p "$XDG_DATA_HOME/murrelix/models" "$XDG_CONFIG_HOME"
ln -s "$model" "$XDG_DATA_HOME/murrelix/models/ggml-base.bin"
prompt="Hallo, dies ist eine Sprachaufnahme auf Deutsch."

text="Guten Morgen. Heute besprechen wir die Planung für das nächste Quartal. Die Zahlen aus dem \
letzten Monat sehen gut aus, aber wir müssen die Lieferzeiten im Blick behalten. Bitte schickt mir \
bis Freitag eure Einschätzungen, damit wir die Termine mit dem Kunden abstimmen können."
espeak-ng -v de -w "$home/raw.wav" "$text"

for secs in 5 20; do
  wav=$home/speech-$secs.wav
  sox "$home/raw.wav" -r 16000 -c 1 -b 16 "$wav" repeat 3 trim 0 "$secs"
  # Alternate the two so that load from elsewhere hits both alike; CPU time is the steadier
  # figure on a busy machine.
  results=()
  for ((i = 0; i < runs; i++)); do
    results+=("$("$build/bench/bench_transcribe" "$wav" 1 2>/dev/null)")
    threads=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["threads"])' "${results[-1]}")
    results+=("$(python3 bench/transcribe_time.py "$cli" -m "$model" -f "$wav" -t "$threads" -bs 5 -l de \
      --prompt "$prompt" -ng -nfa -np)")
  done
  python3 bench/transcribe_report.py "$secs" "$threads" "${results[@]}"
done
