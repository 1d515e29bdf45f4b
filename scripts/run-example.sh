#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: installs what is missing, builds the
# modules and runs the example (examples/run_example.m) in build/example.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$top/build}"
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
mkdir -p "$build/example"
cd "$build/example"
octave-cli -H --norc --quiet --eval \
  "addpath('$build/modules'); addpath('$top/examples'); run_example('$top/examples');"
echo "Example output is in $build/example"
