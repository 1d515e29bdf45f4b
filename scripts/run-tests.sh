#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs ctest (GoogleTest cases
# of the work functions and Octave scripts that call the built modules), then fuzzes the
# parameter-file parser for a bounded time (FUZZ_SECONDS, default 60) and runs the tests
# once more against a build with the sanitizers (scripts/run-sanitizer-tests.sh).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$top/build}"
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$(nproc)"
"$top/scripts/fuzz-parser.sh"
"$top/scripts/run-sanitizer-tests.sh"
