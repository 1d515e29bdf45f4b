function test_voxscribe_errors()
% Bad calls of voxscribe end in identified errors, write nothing, and the host keeps
% working after them.
  check_help_names_identifiers('voxscribe', {'voxscribe_mex.cpp'});
  folder = make_test_folder('voxscribe_errors');
  v = single(ones(2, 3, 4));
  sp = single([1 1 1]);
  org = single([0 0 0]);
  out = fullfile(folder, 'out.nii');

  cases = {
    @() voxscribe(v, sp, org, eye(3), []),                          'voxscribe:notEnoughInputs'
    @() voxscribe(double(v), sp, org, eye(3), [], out),             'voxscribe:wrongClass'
    @() voxscribe(int16(v), sp, org, eye(3), [], out),              'voxscribe:wrongClass'
    @() voxscribe(complex(v, v), sp, org, eye(3), [], out),         'voxscribe:complexData'
    @() voxscribe(v, [1 1 1], org, eye(3), [], out),                'voxscribe:wrongClass'
    @() voxscribe(v, single([1 1]), org, eye(3), [], out),          'voxscribe:tooFewElements'
    @() voxscribe(v, sp, int32([0 0 0]), eye(3), [], out),          'voxscribe:wrongClass'
    @() voxscribe(v, sp, single([]), eye(3), [], out),              'voxscribe:tooFewElements'
    @() voxscribe(v, sp, org, single(eye(3)), [], out),             'voxscribe:wrongClass'
    @() voxscribe(v, sp, org, [1 0 0 0 1 0 0 0], [], out),          'voxscribe:tooFewElements'
    @() voxscribe(v, sp, org, complex(eye(3)), [], out),            'voxscribe:complexData'
    @() voxscribe(v, sp, org, eye(3), [], 42),                      'voxscribe:wrongClass'
    @() voxscribe(v, single([1 0 1]), org, eye(3), [], out),        'voxscribe:badGeometry'
    @() voxscribe(v, sp, org, [1 0 0; 0 1 0; 0 0 0], [], out),      'voxscribe:badGeometry'
    @() voxscribe(v, single([NaN 1 1]), org, eye(3), [], out),      'voxscribe:badGeometry'
    @() voxscribe(v, sp, org, 1e308 * eye(3) * 1e10, [], out),      'voxscribe:badGeometry'
    @() voxscribe(v, single([3e38 1 1]), org, 1e308 * eye(3), [], out), 'voxscribe:badGeometry'
    @() voxscribe(v, sp, org, eye(3), [], ''),                      'voxscribe:fileNotWritten'
    @() voxscribe(v, sp, org, eye(3), [], fullfile(folder, 'a.png')),   'voxscribe:fileNotWritten'
    @() voxscribe(v, sp, org, eye(3), [], fullfile(folder, 'a.xyz')),   'voxscribe:fileNotWritten'
    @() voxscribe(v, sp, org, eye(3), [], fullfile(folder, 'no', 'a.nii')), 'voxscribe:fileNotWritten'
    @() with_output(v, sp, org, out),                               'voxscribe:tooManyOutputs'
  };
  for k = 1:rows(cases)
    expect_error(cases{k, 1}, cases{k, 2});
  end
  listing = dir(folder);
  assert(numel(listing) == 2, 'a failed call left a file behind');

  voxscribe(v, sp, org, eye(3), [], out, 'extra inputs are not read');
  assert(isequal(voxfetch(out), int32(v)));
end

function with_output(v, sp, org, out)
  x = voxscribe(v, sp, org, eye(3), [], out);
end
