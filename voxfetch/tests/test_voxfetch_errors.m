function test_voxfetch_errors()
% Bad calls of voxfetch end in identified errors, and the host keeps working after them.
  check_help_names_identifiers('voxfetch', {'voxfetch_mex.cpp'});
  folder = make_test_folder('voxfetch_errors');
  good = fullfile(folder, 'good.nii');
  voxscribe(single(ones(2, 3, 4)), single([1 1 1]), single([0 0 0]), eye(3), [], good);
  text = fullfile(folder, 'notes.txt');
  f = fopen(text, 'w'); fputs(f, 'not an image'); fclose(f);

  cases = {
    @() voxfetch(),                            'voxfetch:notEnoughInputs'
    @() voxfetch(42),                          'voxfetch:wrongClass'
    @() voxfetch({good}),                      'voxfetch:wrongClass'
    @() voxfetch([good; good]),                'voxfetch:wrongClass'
    @() voxfetch(''),                          'voxfetch:fileNotRead'
    @() voxfetch(fullfile(folder, 'no.nii')),  'voxfetch:fileNotRead'
    @() voxfetch(text),                        'voxfetch:fileNotRead'
    @() voxfetch(folder),                      'voxfetch:fileNotRead'
    @() six_outputs(good),                     'voxfetch:tooManyOutputs'
  };
  for k = 1:rows(cases)
    expect_error(cases{k, 1}, cases{k, 2});
  end

  [v, ~, ~, ~, sz] = voxfetch(good);
  assert(isequal(size(v), [2 3 4]) && isequal(sz, uint32([2 3 4])));
  % Extra inputs are not read.
  assert(isequal(voxfetch(good, 'ignored', 3), v));
end

function six_outputs(name)
  [a, b, c, d, e, f] = voxfetch(name);
end
