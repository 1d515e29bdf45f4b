#!/usr/bin/env bash
# The test suite once more, against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (into build-sanitize/; set SANITIZE_BUILD_DIR for another
# folder). The Octave tests preload the sanitizer runtime into the host themselves (see
# cmake/Sanitizers.cmake); this sets the sanitizers' options for the whole run.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${SANITIZE_BUILD_DIR:-$top/build-sanitize}"
suppressions="$top/cmake/sanitizers"
BUILD_DIR="$build" "$top/scripts/build.sh" -DSANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$suppressions/undefined.supp"
export LSAN_OPTIONS="suppressions=$suppressions/leaks.supp"
ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$(nproc)"
