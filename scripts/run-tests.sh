#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, then runs ctest (GoogleTest
# cases of the work functions and Octave scripts that call the built modules).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$top/build}"
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
