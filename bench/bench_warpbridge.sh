#!/bin/bash
# Time of warpbridge against the same registration done by running the elastix and
# transformix programs by hand on files already on disk, with the same thread count.
#
#   bench/bench_warpbridge.sh [build-dir] [size] [calls]    (defaults: build, 128, 3)
#
# Builds the module first. The pair is a rotated and shifted synthetic volume,
# registered under examples/rigid_params.txt; the two kinds of run alternate and the
# times are medians over the calls. Target: warpbridge within 1.10 x (elastix +
# transformix by hand).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
size=${2:-128}
calls=${3:-3}
params="$here/../examples/rigid_params.txt"
threads=$(getconf _NPROCESSORS_ONLN)   # what warpbridge passes to the programs
elastix=$(command -v elastix)
transformix=$(command -v transformix)

cmake --build "$build" --target warpbridge >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir output by_hand by_hand_transformed

octave-cli -H --norc --quiet --eval "
  addpath('$build/modules');
  n = $size; calls = $calls;
  [y, x, z] = ndgrid(single(0:n-1));
  c = (n - 1) / 2; x = x - c; y = y - c; z = z - c;
  scene = @(x, y, z) 100 * (exp(-((x / (0.3*n)).^2 + (y / (0.2*n)).^2 + (z / (0.22*n)).^2)) ...
                            + 0.6 * exp(-(((x - 0.17*n) / (0.08*n)).^2 + ((y - 0.12*n) / (0.08*n)).^2 + (z / (0.1*n)).^2)));
  fixed = double(scene(x, y, z));
  a = 5 * pi / 180;
  moving = double(scene(cos(a)*x - sin(a)*y + 3, sin(a)*x + cos(a)*y - 2, z + 1.5));
  clear x y z

  % The same volumes as the programs read them: MetaImage floats, ITK's x (the
  % columns) fastest, spacing 1 and origin 0 as warpbridge gives its images.
  function write_mhd(name, volume)
    fid = fopen([name '.raw'], 'w'); fwrite(fid, permute(volume, [2 1 3]), 'float32'); fclose(fid);
    fid = fopen([name '.mhd'], 'w');
    fprintf(fid, ['ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n' ...
                  'ElementSpacing = 1 1 1\nOffset = 0 0 0\nDimSize = %d %d %d\nElementType = MET_FLOAT\n' ...
                  'ElementDataFile = %s.raw\n'], columns(volume), rows(volume), size(volume, 3), name);
    fclose(fid);
  end
  write_mhd('fixed', fixed);
  write_mhd('moving', moving);

  function seconds = run_program(command)
    tic; [status, text] = system(command); seconds = toc;
    if status ~= 0, error('bench:program', '%s failed:\n%s', command, text); end
  end
  by_hand_elastix = sprintf('\"%s\" -f fixed.mhd -m moving.mhd -p \"%s\" -out by_hand -threads %d', ...
                            '$elastix', '$params', $threads);
  by_hand_transformix = sprintf('\"%s\" -in moving.mhd -tp by_hand/TransformParameters.0.txt -out by_hand_transformed -threads %d', ...
                                '$transformix', $threads);

  warpbridge(fixed(1:16, 1:16, 1:16), fixed(1:16, 1:16, 1:16), [1 1 1], fixed(1:16, 1:16, 1:16), '$params');  % loads the module
  [t_bridge, t_elastix, t_transformix] = deal(zeros(calls, 1));
  for k = 1:calls
    tic; [carried, registered] = warpbridge(fixed, moving, [1 1 1], moving, '$params'); t_bridge(k) = toc;
    clear carried registered
    t_elastix(k) = run_program(by_hand_elastix);
    t_transformix(k) = run_program(by_hand_transformix);
  end
  bridge = median(t_bridge); by_hand = median(t_elastix + t_transformix);
  printf('warpbridge on a %d^3 pair, rigid, %d threads, median of %d calls\n', n, $threads, calls);
  printf('  %-40s %8.3f s\n', 'warpbridge in Octave', bridge);
  printf('  %-40s %8.3f s\n', 'elastix by hand', median(t_elastix));
  printf('  %-40s %8.3f s\n', 'transformix by hand', median(t_transformix));
  printf('  %-40s %8.3f s\n', 'elastix + transformix by hand', by_hand);
  printf('  %-40s %8.2f   (target <= 1.10)\n', 'warpbridge / by hand', bridge / by_hand);
  printf('  all warpbridge calls: %s s; by hand: %s s\n', mat2str(t_bridge', 3), mat2str((t_elastix + t_transformix)', 3));
"
