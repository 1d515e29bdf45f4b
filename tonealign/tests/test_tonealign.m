function test_tonealign()
  % tonealign as users call it: shapes, placement, known answers and bad calls.
  check_help_names_identifiers('tonealign', {'tonealign_mex.cpp', 'histogram_matching.cpp'});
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

  % NaN or Inf would turn the result into NaN, so such volumes are refused; the message
  % names the input, counts its bad voxels and says how to fix them. Only the voxels that
  % are matched count: NaN beyond the third dimension is no reason to refuse.
  s = 100 * reshape(mod(7 * (1:8000), 101), 20, 20, 20);
  r = 50 * reshape(mod(13 * (1:8000), 97), 20, 20, 20) .^ 2;
  masked = s;
  masked(1:5, :, :) = NaN;
  msg = error_message(@() tonealign(masked, r), 'tonealign:nonFiniteData');
  assert(~isempty(strfind(msg, 'source volume (first input)')), msg);
  assert(~isempty(strfind(msg, '2000 NaN or Inf voxels (of 8000)')), msg);
  assert(~isempty(strfind(msg, 's(~isfinite(s)) = 0')), msg);
  one_inf = r;
  one_inf(end) = Inf;
  msg = error_message(@() tonealign(s, one_inf), 'tonealign:nonFiniteData');
  assert(~isempty(strfind(msg, 'reference volume (second input)')), msg);
  assert(~isempty(strfind(msg, '1 NaN or Inf voxel (of 8000)')), msg);
  assert(~isempty(strfind(msg, 'r(~isfinite(r)) = 0')), msg);
  v4 = cat(4, s, NaN(size(s)));
  assert(tonealign(v4, cat(4, r, Inf(size(r)))), tonealign(s, r));

  % The ways out that the message suggests work: NaN replaced, or only the finite voxels
  % matched (their shape does not matter), which keeps NaN where it was.
  fixed = masked;
  fixed(~isfinite(fixed)) = 0;
  assert(all(isfinite(tonealign(fixed, r)(:))));
  ok = isfinite(masked);
  m = masked;
  m(ok) = tonealign(masked(ok), r);
  assert(isnan(m(~ok)));
  assert(m(6:end, :, :), tonealign(s(6:end, :, :), r));

  % Finite extremes are finite: they are matched, not refused.
  extremes = [realmax, -realmax, realmin, -realmin, 4.9e-324, -0, 0, 1];
  tonealign(extremes, r);
  tonealign(s, extremes);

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
    {[1 NaN 3], src},           'tonealign:nonFiniteData'
    {src, [1; -Inf]},           'tonealign:nonFiniteData'
    {Inf(2, 2, 2), NaN},        'tonealign:nonFiniteData'
    {src, NA(2, 3, 2)},         'tonealign:nonFiniteData'
    {[1 NaN 3], int32(src)},    'tonealign:wrongClass'     % the cheap checks of both come first
  };
  for k = 1:rows(bad)
    expect_error(@() tonealign(bad{k, 1}{:}), bad{k, 2});
  end
  expect_error(@() two_outputs(src), 'tonealign:tooManyOutputs');

  % The same process still works after every failed call.
  assert(tonealign(src, src), src, 1e-9);
end

function msg = error_message(call, identifier)
  % The message of the error that CALL() raises, which must carry IDENTIFIER.
  expect_error(call, identifier);
  try
    call();
  catch err
    msg = err.message;
  end
end

function two_outputs(src)
  [a, b] = tonealign(src, src);
end
