#!/bin/bash
# Per-call time and memory of tonealign against what it cannot avoid: ITK's filter on
# images that already exist (bench_tonealign_itk) and the host creating the output.
#
#   bench/bench_tonealign.sh [build-dir] [size] [calls]    (defaults: build, 256, 5)
#
# Builds the module and the C++ program first. Times are medians over the calls.
# Target: tonealign within 1.25 x (filter + host creating the output); the call's peak
# memory beyond its two inputs at most the output plus three images of the volume.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
size=${2:-256}
calls=${3:-5}

cmake --build "$build" --target tonealign bench_tonealign_itk >/dev/null

itk=$("$build/bench/bench_tonealign_itk" "$size" "$calls")
value() { awk -v key="$1" '$1 == key { print $2 }' <<<"$itk"; }

# The volumes are those of bench_tonealign_itk.cpp, built a slice at a time so that
# building them does not raise the process's peak memory above the two inputs.
octave=$(octave-cli -H --norc --quiet --eval "
  addpath('$build/modules');
  n = $size; calls = $calls;
  [r, c] = ndgrid(0:n-1);
  src = zeros(n, n, n); ref = zeros(n, n, n);
  for s = 0:n-1
    src(:, :, s+1) = mod(31*r + 17*c + 7*s, 1000);
    ref(:, :, s+1) = 40 * sqrt(mod(13*r + 29*c + 11*s, 1000));
  end
  clear r c
  kib = @(field) sscanf(regexp(fileread('/proc/self/status'), [field ':\s*(\d+)'], 'tokens', 'once'){1}, '%d');
  % A small first call loads the module and ITK and starts ITK's threads, so that
  % the memory counted below is the calls' own.
  tonealign(src(1:8, 1:8, 1:8), ref(1:8, 1:8, 1:8));
  rss_before = kib('VmRSS');
  t = zeros(calls, 1);
  for k = 1:calls
    clear m
    tic; m = tonealign(src, ref); t(k) = toc;
  end
  peak = kib('VmHWM');
  clear m
  z_time = zeros(calls, 1);
  for k = 1:calls
    clear z
    tic; z = zeros(n, n, n); z_time(k) = toc;
  end
  printf('tonealign %.4f\nhost_output %.4f\npeak_extra_mib %.0f\n', median(t), median(z_time), (peak - rss_before) / 1024);
")
value_octave() { awk -v key="$1" '$1 == key { print $2 }' <<<"$octave"; }

awk -v n="$size" -v calls="$calls" \
    -v mex="$(value_octave tonealign)" -v host="$(value_octave host_output)" \
    -v peak="$(value_octave peak_extra_mib)" -v filter="$(value filter)" \
    -v by_pixel="$(value copies_by_pixel)" -v tiled="$(value copies_tiled)" \
    -v finite_check="$(value finite_check)" 'BEGIN {
  volume_mib = n * n * n * 8 / 1048576
  printf "tonealign on %d^3 doubles, median of %d calls\n", n, calls
  printf "  %-44s %8.3f s\n", "tonealign in Octave", mex
  printf "  %-44s %8.3f s\n", "ITK filter alone (C++, images ready)", filter
  printf "  %-44s %8.3f s\n", "Octave creating the output array", host
  printf "  %-44s %8.2f   (target <= 1.25)\n", "tonealign / (filter + output array)", mex / (filter + host)
  printf "  %-44s %8.3f s  (%+.0f%% of the filter)\n", "copies 2 in + 1 out, one pixel at a time", by_pixel, 100 * by_pixel / filter
  printf "  %-44s %8.3f s  (%+.0f%% of the filter)\n", "copies 2 in + 1 out, as tonealign does them", tiled, 100 * tiled / filter
  printf "  %-44s %8.3f s  (%+.0f%% of the filter)\n", "NaN/Inf check of both inputs", finite_check, 100 * finite_check / filter
  printf "  %-44s %8.0f MiB (bound: output + 3 images = %.0f MiB)\n", "peak memory of a call beyond its inputs", peak, 4 * volume_mib
}'
