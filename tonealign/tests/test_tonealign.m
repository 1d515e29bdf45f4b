function test_tonealign()
  % tonealign as users call it: shapes, placement, known answers and bad calls.
  src = cat(3, [1 2 3; 4 5 6], [7 8 9; 10 11 12]);

  % Every voxel comes back where it came from: a volume matched to itself is unchanged.
  m = tonealign(src, src);
  assert(isa(m, 'double') && isreal(m));
  assert(m, src, 1e-9);

  % Classes scaled by known factors, in a reference of another size, are recovered.
  % Class k of the source is 100 k; in the reference it is scaled by 1.3, 1.5 and 1.3.
  classes = repmat([0 0 0 0 1 1 2 3], 6, 3, 5);       % half background
  ref_classes = repmat([0 0 0 0 1 1 2 3], 4, 2, 9);
  ref_values = [0 130 300 390];
  m = tonealign(100 * classes, ref_values(ref_classes + 1));
  assert(size(m), size(classes));
  assert(m, ref_values(classes + 1), 0.5);

  % A 2-D input is one slice; a fourth dimension is not part of the volume, and
  % inputs after the second are ignored.
  assert(tonealign(magic(6), magic(6)), magic(6), 1e-9);
  v4 = reshape(1:48, 2, 3, 2, 4);
  assert(tonealign(v4, src), tonealign(v4(:, :, :, 1), src));
  assert(size(tonealign(v4, src)), [2 3 2]);
  assert(tonealign(src, v4), tonealign(src, v4(:, :, :, 1)));
  assert(tonealign(src, v4, 'ignored', {}), tonealign(src, v4));

  % Without an output the result goes to ans.
  tonealign(src, src);
  assert(ans, src, 1e-9);

  bad = {
    {},                         'tonealign:notEnoughInputs'
    {src},                      'tonealign:notEnoughInputs'
    {single(src), src},         'tonealign:wrongClass'
    {src, int32(src)},          'tonealign:wrongClass'
    {src, 'text'},              'tonealign:wrongClass'
    {src, {src}},               'tonealign:wrongClass'
    {sparse(magic(3)), src},    'tonealign:wrongClass'
    {complex(src, 1), src},     'tonealign:complexData'
    {[], src},                  'tonealign:tooFewElements'
    {src, zeros(2, 0, 3)},      'tonealign:tooFewElements'
  };
  for k = 1:rows(bad)
    expect_error(@() tonealign(bad{k, 1}{:}), bad{k, 2});
  end
  expect_error(@() two_outputs(src), 'tonealign:tooManyOutputs');

  % The same process still works after every failed call.
  assert(tonealign(src, src), src, 1e-9);
end

function two_outputs(src)
  [a, b] = tonealign(src, src);
end
