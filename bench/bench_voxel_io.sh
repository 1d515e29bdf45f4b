#!/bin/bash
# Per-call time of voxfetch and voxscribe against what they cannot avoid: one read and
# one write with ITK alone (bench_voxel_io_itk), and the host creating the output array;
# and the peak memory of one voxfetch call.
#
#   bench/bench_voxel_io.sh [build-dir] [size] [calls]    (defaults: build, 256, 7)
#
# Builds the modules and the C++ program first, and makes its data in a temporary folder:
# a size^3 int16 volume as .nii and as .nii.gz (each in its own folder, since ITK's NIfTI
# code reads x.nii in place of x.nii.gz when both lie side by side), and a single volume
# for writing. The files are read once before timing, so the page cache is warm. Times
# are medians over the calls.
# Targets: voxfetch within 1.2 x (ITK read + host creating the array) on .nii and .nii.gz;
# voxscribe within 1.1 x ITK's write of a new file (both write names that do not exist
# yet); the peak memory of a voxfetch call at most the host
# array plus one buffer of the file's voxels (1 MiB more allowed for ITK's objects and
# zlib's state). That peak is measured on voxfetch's work functions reading into a buffer
# created as the host creates its arrays; the peak of the call in Octave is shown beside
# it and is higher, because Octave copies the array a module returns into one of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
size=${2:-256}
calls=${3:-7}
itk="$build/bench/bench_voxel_io_itk"

cmake --build "$build" --target voxfetch voxscribe bench_voxel_io_itk >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/nii" "$work/gz" "$work/small"
nii="$work/nii/volume.nii"
gz="$work/gz/volume.nii.gz"
"$itk" make "$size" "$nii" "$gz"
"$itk" make 8 "$work/small/volume.nii"   # loads the module and ITK before anything is measured

value() { awk -v key="$1" '$1 == key { print $2 }' <<<"$2"; }
itk_nii=$("$itk" read "$nii" "$calls")
itk_gz=$("$itk" read "$gz" "$calls")
itk_write=$("$itk" write "$work/itk_written.nii" "$size" "$calls")

# Octave's side. Peak memory is the process's high-water mark (VmHWM), reset through
# /proc/self/clear_refs just before the measured call, minus the resident size then.
octave=$(octave-cli -H --norc --quiet --eval "
  addpath('$build/modules');
  n = $size; calls = $calls;
  voxfetch('$work/small/volume.nii');
  kib = @(field) sscanf(regexp(fileread('/proc/self/status'), [field ':\s*(\d+)'], 'tokens', 'once'){1}, '%d');
  function reset_peak()
    fid = fopen('/proc/self/clear_refs', 'w'); fprintf(fid, '5'); fclose(fid);
  end
  function seconds = median_time(calls, call)
    t = zeros(calls, 1);
    for k = 1:calls
      tic; call(); t(k) = toc;
    end
    seconds = median(t);
  end
  function fetch(file)
    v = voxfetch(file);   % freed on return, before the next call
  end
  function create_array(n)
    z = zeros(n, n, n, 'int32');
  end

  for name = {'nii', 'gz'}
    file = struct('nii', '$nii', 'gz', '$gz').(name{1});
    v = voxfetch(file);   % warms the page cache; its voxels give the sum
    printf('fetch_%s_sum %d\n', name{1}, sum(v(:), 'double'));
    clear v
    printf('fetch_%s %.4f\n', name{1}, median_time(calls, @() fetch(file)));
    rss = kib('VmRSS'); reset_peak();
    v = voxfetch(file);
    printf('fetch_%s_peak_kib %d\n', name{1}, kib('VmHWM') - rss);
    clear v
  end
  printf('host_array %.4f\n', median_time(calls, @() create_array(n)));
  rss = kib('VmRSS'); reset_peak();
  z = zeros(n, n, n, 'int32');
  printf('host_array_peak_kib %d\n', kib('VmHWM') - rss);
  clear z

  [r, c] = ndgrid(0:n-1);
  w = zeros(n, n, n, 'single');
  for s = 0:n-1
    w(:, :, s+1) = mod(31*r + 17*c + 7*s, 1000) / 8;
  end
  clear r c
  printf('scribe_given_sum %.1f\n', sum(w(:), 'double'));
  % Each call writes the file anew, as the ITK side does: it is removed after each call
  % (untimed), so no call replaces a file or meets the dirty pages of earlier calls.
  out = '$work/voxscribe_written.nii';
  t = zeros(calls, 1);
  for k = 1:calls
    if exist(out, 'file'), delete(out); end
    tic; voxscribe(w, single([1 1 1]), single([0 0 0]), reshape(eye(3), 1, 9), [], out); t(k) = toc;
  end
  printf('scribe %.4f\n', median(t));
")
# ITK's write is timed again after Octave's side, and the two medians averaged: the
# machine's load changes between the two processes, and a write is short.
itk_write_after=$("$itk" write "$work/itk_written.nii" "$size" "$calls")
scribe_written=$("$itk" sum "$work/voxscribe_written.nii")
work_peak_nii=$("$itk" fetch "$nii")
work_peak_gz=$("$itk" fetch "$gz")

voxel_bytes_file=2   # int16
awk -v n="$size" -v calls="$calls" -v fb="$voxel_bytes_file" \
    -v f_nii="$(value fetch_nii "$octave")" -v f_gz="$(value fetch_gz "$octave")" \
    -v host="$(value host_array "$octave")" -v scribe="$(value scribe "$octave")" \
    -v i_nii="$(value seconds "$itk_nii")" -v i_gz="$(value seconds "$itk_gz")" -v i_write="$(awk -v a="$(value seconds "$itk_write")" -v b="$(value seconds "$itk_write_after")" 'BEGIN { print (a + b) / 2 }')" \
    -v s_fetch_nii="$(value fetch_nii_sum "$octave")" -v s_fetch_gz="$(value fetch_gz_sum "$octave")" \
    -v s_itk_nii="$(value sum "$itk_nii")" -v s_itk_gz="$(value sum "$itk_gz")" \
    -v s_given="$(value scribe_given_sum "$octave")" -v s_written="$(value sum "$scribe_written")" \
    -v s_itk_write="$(value sum "$itk_write")" \
    -v p_nii="$(value fetch_nii_peak_kib "$octave")" -v p_gz="$(value fetch_gz_peak_kib "$octave")" \
    -v p_host="$(value host_array_peak_kib "$octave")" \
    -v w_nii="$(value peak_kib "$work_peak_nii")" -v w_gz="$(value peak_kib "$work_peak_gz")" 'BEGIN {
  mib = 1048576
  host_mib = n * n * n * 4 / mib; file_mib = n * n * n * fb / mib
  printf "voxfetch and voxscribe on %d^3 volumes, median of %d calls\n", n, calls
  printf "  %-34s %9s %9s %9s %7s  %s\n", "", "module", "ITK", "+array", "ratio", "target"
  row("voxfetch int16 .nii", f_nii, i_nii, host, 1.2)
  row("voxfetch int16 .nii.gz", f_gz, i_gz, host, 1.2)
  row("voxscribe single .nii, new file", scribe, i_write, 0, 1.1)
  printf "  (ITK: one read into its own image and a copy out / a write of an image in memory;\n"
  printf "   +array: Octave creating the %d^3 int32 array, %.4f s)\n", n, host
  printf "  voxel sums  .nii: voxfetch %s, ITK %s %s\n", s_fetch_nii, s_itk_nii, same(s_fetch_nii, s_itk_nii)
  printf "           .nii.gz: voxfetch %s, ITK %s %s\n", s_fetch_gz, s_itk_gz, same(s_fetch_gz, s_itk_gz)
  printf "             write: given to voxscribe %s, in its file %s, ITK wrote %s %s\n", s_given, s_written, s_itk_write,
         same(s_given, s_written) == "(same)" && same(s_given, s_itk_write) == "(same)" ? "(same)" : "(DIFFER)"
  bound = host_mib + file_mib
  printf "  peak memory of one call            work funcs  in Octave\n"
  peak("voxfetch .nii", w_nii / 1024, p_nii / 1024, bound)
  peak("voxfetch .nii.gz", w_gz / 1024, p_gz / 1024, bound)
  printf "  (bound: host array %.0f MiB + one buffer of the file voxels %.0f MiB, + 1 MiB;\n", host_mib, file_mib
  printf "   Octave creating the array alone: %.0f MiB; in Octave add its copy of the result)\n", p_host / 1024
}
function row(what, module, reference, array, target,   ratio) {
  ratio = module / (reference + array)
  printf "  %-34s %8.4fs %8.4fs %8.4fs %7.2f  <= %.1f %s\n", what, module, reference, reference + array, ratio, target,
         ratio <= target ? "met" : "MISSED"
}
function peak(what, work, octave, bound) {
  printf "  %-34s %6.0f MiB %6.0f MiB  <= %.0f MiB %s\n", what, work, octave, bound, work <= bound + 1 ? "met" : "MISSED"
}
function same(a, b) { return a == b ? "(same)" : "(DIFFER)" }'
