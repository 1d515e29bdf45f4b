function test_voxel_round_trip()
% Volumes written with voxscribe read back through voxfetch bit for bit, with their
% geometry, in every format of ordinary use.
  folder = make_test_folder('round_trip');
  rand('seed', 7);
  voxels = single(round(60000 * rand(7, 5, 3) - 30000));
  spacing = single([0.7 1.3 2.5]);
  origin = single([-12.5 3.25 40]);
  % An oblique direction: row k is the direction of the k-th array index.
  a = 0.4; b = -0.25;
  direction = [cos(a) sin(a) 0; -sin(a) cos(a) 0; 0 0 1] * [1 0 0; 0 cos(b) sin(b); 0 -sin(b) cos(b)];

  for extension = {'.nii', '.nii.gz', '.nrrd', '.mha'}
    name = fullfile(folder, ['volume' extension{1}]);
    voxscribe(voxels, spacing, origin, direction, [], name);
    [v, sp, org, dir, sz] = voxfetch(name);
    check(strcmp(class(v), 'int32') && isequal(v, int32(voxels)), ['voxels differ in ' name]);
    check(isequal(sz, uint32(size(v))) && isequal(size(v), [7 5 3]), ['size output differs in ' name]);
    check(isequal(sp, spacing) && isequal(org, origin), ['spacing or origin differ in ' name]);
    check(strcmp(class(dir), 'double') && isequal(size(dir), [1 9]), ['direction shape in ' name]);
    check(max(abs(dir - reshape(direction, 1, 9))) < 1e-6, ['direction differs in ' name]);

    % voxfetch's outputs go back into voxscribe unchanged and give the same volume.
    copy = fullfile(folder, ['copy' extension{1}]);
    voxscribe(single(v), sp, org, dir, sz, copy);
    [v2, sp2, org2, dir2] = voxfetch(copy);
    check(isequal(v2, v) && isequal(sp2, sp) && isequal(org2, org) && max(abs(dir2 - dir)) < 1e-6, ...
          ['second round trip differs in ' name]);
  end

  % The ignored fifth input changes nothing in the file.
  voxscribe(voxels, spacing, origin, direction, uint32([7 5 3]), fullfile(folder, 'with_size.nii'));
  voxscribe(voxels, spacing, origin, direction, [], fullfile(folder, 'without_size.nii'));
  check(isequal(read_bytes(fullfile(folder, 'with_size.nii')), read_bytes(fullfile(folder, 'without_size.nii'))), ...
        'the fifth input changed the file');

  % A 2-D array is one slice; dimensions beyond the third are not part of the volume.
  voxscribe(single(magic(4)), spacing, origin, eye(3), [], fullfile(folder, 'slice.nii'));
  [v, ~, ~, ~, sz] = voxfetch(fullfile(folder, 'slice.nii'));
  check(isequal(sz, uint32([4 4 1])) && isequal(v, int32(magic(4))), '2-D array is not one slice');
  four = single(reshape(1:48, 2, 3, 4, 2));
  voxscribe(four, spacing, origin, eye(3), [], fullfile(folder, 'four.nii'));
  check(isequal(voxfetch(fullfile(folder, 'four.nii')), int32(four(:, :, :, 1))), '4-D array: first volume');

  % Names with spaces, quotes, shell characters, a leading dash and non-ASCII letters.
  for name = {'with space é α 中.nii.gz', 'quote''s "double" $HOME; x.nrrd', '-leading-dash.mha'}
    path = fullfile(folder, name{1});
    voxscribe(voxels, spacing, origin, direction, [], path);
    check(isequal(voxfetch(path), int32(voxels)), ['round trip through the name ' name{1}]);
  end

  % Asking for no output still gives the voxels.
  voxfetch(fullfile(folder, 'volume.nii'));
  check(isequal(ans, int32(voxels)), 'voxfetch with no output');

  % A compressed file is read from itself, not from an uncompressed file beside it.
  voxscribe(single(7 * ones(2, 2, 2)), spacing, origin, eye(3), [], fullfile(folder, 'twin.nii.gz'));
  voxscribe(single(9 * ones(2, 2, 2)), spacing, origin, eye(3), [], fullfile(folder, 'twin.nii'));
  check(all(voxfetch(fullfile(folder, 'twin.nii.gz'))(:) == 7), '.nii.gz read from its .nii neighbour');
end
