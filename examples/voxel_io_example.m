function voxel_io_example()
% VOXEL_IO_EXAMPLE  Writes a small synthetic volume with voxscribe in four formats and
% reads each file back with voxfetch, printing what it read.
  [x, y, z] = ndgrid(1:48, 1:40, 1:32);
  % A bright ellipsoid on a gentle ramp, integer-valued so that it reads back exactly.
  volume = single(round(100 * (((x - 24) / 16).^2 + ((y - 20) / 12).^2 + ((z - 16) / 10).^2 < 1) + x));
  spacing = single([0.9 0.9 2.5]);
  origin = single([-21.6 -18 -40]);
  tilt = 0.2;  % a direction tilted about the first axis: row k is the k-th index's direction
  direction = [1 0 0; 0 cos(tilt) sin(tilt); 0 -sin(tilt) cos(tilt)];

  printf('Synthetic volume: %dx%dx%d, values %g to %g\n', size(volume), min(volume(:)), max(volume(:)));
  for extension = {'.nii', '.nii.gz', '.nrrd', '.mha'}
    name = ['synthetic' extension{1}];
    voxscribe(volume, spacing, origin, direction, [], name);
    [voxels, sp, org, dir, sz] = voxfetch(name);
    info = dir_entry(name);
    printf('%-16s %7d bytes  size %s  spacing %s  origin %s  same voxels: %s\n', name, info.bytes, ...
           mat2str(sz), mat2str(sp, 4), mat2str(org, 4), yes_no(isequal(voxels, int32(volume))));
    printf('%16s direction (row by row) %s\n', '', mat2str(dir, 4));
  end
end

function entry = dir_entry(name)
  entry = dir(name);
end

function text = yes_no(flag)
  if flag, text = 'yes'; else, text = 'NO'; end
end
