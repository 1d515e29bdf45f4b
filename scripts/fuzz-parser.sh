#!/usr/bin/env bash
# Fuzzes the elastix parameter-file parser: builds its libFuzzer target with clang
# (ASan and UBSan), replays the committed seeds, then fuzzes for FUZZ_SECONDS (default
# 60). Exits non-zero when an input crashes the parser or breaks its round trip; the
# input is saved under the build folder's artifacts/ for a GoogleTest case.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
fuzz_source="$top/warpbridge/elastix_layer/fuzz"
build="${FUZZ_BUILD_DIR:-$top/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"

"$top/scripts/setup.sh"
cmake -S "$fuzz_source" -B "$build" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++-14}"
cmake --build "$build" -j "$(nproc)"
fuzzer="$build/parameter_text_fuzzer"

# The seeds: the committed ones and the project's example parameter files.
shopt -s nullglob
seeds=("$fuzz_source"/seeds/* "$top"/examples/*.txt)
mkdir -p "$build/artifacts"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

echo "Replaying ${#seeds[@]} seeds"
"$fuzzer" -artifact_prefix="$build/artifacts/" "${seeds[@]}"

# Inputs the fuzzer finds go to a working corpus in the build folder, never into git;
# it grows across runs in the same build folder.
corpus="$build/corpus"
mkdir -p "$corpus"
cp "${seeds[@]}" "$corpus/"
# libFuzzer reports every new input; its log is kept in the build folder, and only the
# summary (or, on a crash, the report and the saved input's name) is shown.
log="$build/fuzz.log"
echo "Fuzzing for $seconds s (log: $log)"
if ! "$fuzzer" -max_total_time="$seconds" -dict="$fuzz_source/parameter_file.dict" \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$corpus" >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "The failing input is in $build/artifacts/: make it a case of the parser's GoogleTest table."
  exit 1
fi
tail -n 6 "$log"
