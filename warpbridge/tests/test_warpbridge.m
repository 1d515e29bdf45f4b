function test_warpbridge()
% TEST_WARPBRIDGE  warpbridge as users call it, on small synthetic volumes.
  scratch = pwd;
  % elastix's exchange files go to a private temporary folder, which must stay empty.
  temporary = make_test_folder('temporary');
  setenv('TMPDIR', temporary);
  rigid = rigid_entries();

  checks = {@check_help_lists_every_identifier, @check_translation_and_output_folder, @check_exact_carry_for_any_spacing, ...
            @check_results_of_integer_pixel_type, @check_full_temporary_folder, ...
            @check_failures_of_elastix, @check_awkward_parameter_file_name, @check_bad_calls};
  for k = 1:numel(checks)
    cd(scratch);                            % each check makes its own folder here
    checks{k}(rigid);
    assert(isempty(folder_entries(temporary)), '%s left temporary files behind', func2str(checks{k}));
  end
  cd(scratch);
end

% Every identifier that the module's code can raise is named in its help.
function check_help_lists_every_identifier(~)
  here = fileparts(mfilename('fullpath'));
  sources = [fullfile(here, '..', {'registration.cpp', 'volume_conversion.cpp', 'warpbridge_mex.cpp'}), ...
             fullfile(here, '..', '..', 'common', {'mex_call.hpp'})];
  code = strjoin(cellfun(@fileread, sources, 'UniformOutput', false), char(10));
  mnemonics = [regexp(code, 'BridgeError\("(\w+)"', 'tokens'), regexp(code, 'FailureKind::\w+: return "(\w+)";', 'tokens'), ...
               regexp(code, '"(\w+Failed)"', 'tokens'), regexp(code, '":(\w+)"', 'tokens'), ...
               regexp(code, 'prefix \+ "(\w+)"', 'tokens')];
  mnemonics = unique(cellfun(@(t) t{1}, mnemonics, 'UniformOutput', false));
  assert(numel(mnemonics) > 15, 'only %d identifiers found in the code', numel(mnemonics));
  text = help('warpbridge');
  for k = 1:numel(mnemonics)
    assert(~isempty(strfind(text, ['warpbridge:' mnemonics{k}])), 'help warpbridge does not name %s', mnemonics{k});
  end
end

function check_translation_and_output_folder(rigid)
  cd(make_test_folder('translation'));
  mkdir('output');
  stale = {'TransformParameters.0.txt', 'IterationInfo.0.R0.txt'};
  cellfun(@(name) write_text(fullfile('output', name), 'stale'), stale);
  write_parameters('rigid.txt', rigid);
  shift = [1.5, -0.7, 0];                   % rows, columns, slices
  [fixed, moving] = shifted_pair(32, shift);

  spacing = [0.8, 1.2, 1.5];               % rows, columns, slices
  [carried, registered] = warpbridge(fixed, moving, spacing, moving, 'rigid.txt');
  assert(isequal(carried, registered), 'the moving volume carried along differs from the registered one');
  assert(isa(registered, 'double') && isequal(size(registered), size(fixed)));
  assert(max(abs(registered(:) - fixed(:))) < 0.05 * max(fixed(:)), 'the registered volume does not match');

  % The Euler transform maps fixed points into the moving volume: (rotations, x, y, z)
  % in physical units, ITK's x running along the columns.
  parameters = transform_parameters('output/TransformParameters.0.txt');
  found = parameters([5 4 6]) ./ spacing;
  assert(all(abs(found - shift) < 0.1), 'translation found: %s', mat2str(found, 3));
  for k = 1:numel(stale)
    assert(~strcmp(fileread(fullfile('output', stale{k})), 'stale'), '%s was not replaced', stale{k});
  end
  assert(exist('output/IterationInfo.0.R1.txt', 'file') == 2);
end

% Spacing from voxfetch is single precision, which elastix's 10-decimal text does not
% hold exactly: the carried moving volume must still be elastix's result bit for bit.
function check_exact_carry_for_any_spacing(rigid)
  cd(make_test_folder('exact_carry'));
  rand('seed', 7);
  f = smooth_random_volume(32);
  m = circshift(f, [1 0 0]);
  spacing = double(single([0.9 1.1 3.3]));
  transforms = {
    '"TranslationTransform"', {}
    '"EulerTransform"',       {}
    '"AffineTransform"',      {'Metric', '"AdvancedNormalizedCorrelation"'; 'ImageSampler', '"Grid"'}
    '"BSplineTransform"',     {'FinalGridSpacingInVoxels', '8 6 4'; 'GridSpacingSchedule', '2.5 1.5'
                               'MaximumNumberOfIterations', '40'}
  };
  for k = 1:rows(transforms)
    entries = set_entry(rigid, 'Transform', transforms{k, 1});
    for e = 1:rows(transforms{k, 2})
      entries = set_entry(entries, transforms{k, 2}{e, 1}, transforms{k, 2}{e, 2});
    end
    write_parameters('params.txt', entries);
    [carried, registered] = warpbridge(f, m, spacing, m, 'params.txt');
    assert(any(registered(:) ~= 0), '%s: no result', transforms{k, 1});
    assert(isequal(carried, registered), '%s: the carried moving volume differs from the registered one in %d voxels', ...
           transforms{k, 1}, nnz(carried ~= registered));
  end
end

% elastix exits 0 when it could not write its result for lack of room, and ITK's MetaImage
% reader then fills the missing voxels with zeros: with a nearly full temporary folder
% a call must either give the results it gives with room to spare or fail as such.
% Needs a small tmpfs (root); skipped otherwise.
function check_full_temporary_folder(rigid)
  cd(make_test_folder('full_temporary_folder'));
  write_parameters('rigid.txt', rigid);
  [fixed, moving] = shifted_pair(32, [1, 0, 0]);
  [carried_ref, registered_ref] = warpbridge(fixed, moving, [1 1 1], moving, 'rigid.txt');
  small = fullfile(pwd, 'small');
  mkdir(small);
  [status, ~] = system(sprintf('mount -t tmpfs -o size=1m tmpfs "%s" 2>/dev/null', small));
  if status ~= 0
    printf('check_full_temporary_folder: skipped (cannot mount a tmpfs here)\n');
    return;
  end
  saved = getenv('TMPDIR');
  setenv('TMPDIR', small);
  failures = 0;
  unwind_protect
    for left_kib = 48:64:1000
      fid = fopen(fullfile(small, 'filler'), 'w');
      fwrite(fid, zeros(1024 * (1024 - 4 - left_kib), 1, 'uint8'));   % a page for the folder itself
      fclose(fid);
      try
        [carried, registered] = warpbridge(fixed, moving, [1 1 1], moving, 'rigid.txt');
        assert(isequal(carried, carried_ref) && isequal(registered, registered_ref), ...
               'with %d KiB left the call returned other results', left_kib);
      catch err
        assert(strcmp(err.identifier, 'warpbridge:temporaryFolderFull'), 'with %d KiB left: %s: %s', ...
               left_kib, err.identifier, err.message);
        assert(~isempty(strfind(err.message, 'is full')), 'the message does not say so: %s', err.message);
        failures = failures + 1;
      end
      delete(fullfile(small, 'filler'));
      assert(isempty(folder_entries(small)), 'with %d KiB left the call left files behind', left_kib);
    end
  unwind_protect_cleanup
    setenv('TMPDIR', saved);
    system(sprintf('umount "%s"', small));
  end_unwind_protect
  assert(failures > 0, 'no call met the full temporary folder');
end

function check_results_of_integer_pixel_type(rigid)
  cd(make_test_folder('short_results'));
  write_parameters('short.txt', set_entry(rigid, 'ResultImagePixelType', '"short"'));
  [fixed, moving] = shifted_pair(32, [1, 0, 0]);
  [fixed, moving] = deal(10 * fixed, 10 * moving);   % within short's range
  third = -moving;
  [carried, registered] = warpbridge(fixed, moving, [1 1 1], third, 'short.txt');
  % elastix truncates to short; the values must come back as written, not reinterpreted.
  assert(isequal(registered, fix(registered)) && isequal(carried, fix(carried)), 'results are not integral');
  assert(max(abs(registered(:) - fixed(:))) < 0.05 * max(fixed(:)), 'short result does not match the fixed volume');
  assert(max(abs(carried(:) + registered(:))) <= 1, 'carried volume is not the negated registered one');
  assert(min(carried(:)) < -900);
end

function check_failures_of_elastix(rigid)
  cd(make_test_folder('failures'));
  [fixed, moving] = shifted_pair(32, [1, 0, 0]);
  write_text('torn.txt', sprintf('(FixedImageDimension 3)\n(MovingImageDimension 3\n'));
  cases = {
    set_entry(rigid, 'WriteResultImage', '"false"'),       'warpbridge:noResultImage'
    set_entry(rigid, 'Transform', '"NoSuchTransform"'),    'warpbridge:registrationFailed'
    set_entry(rigid, 'FixedImageDimension', []),           'warpbridge:registrationFailed'
  };
  for k = 1:rows(cases)
    name = sprintf('case%d.txt', k);
    write_parameters(name, cases{k, 1});
    expect_error(@() warpbridge(fixed, moving, [1 1 1], moving, name), cases{k, 2});
  end
  expect_error(@() warpbridge(fixed, moving, [1 1 1], moving, 'torn.txt'), 'warpbridge:parameterFileNotRead');
  expect_error(@() warpbridge(fixed, moving, [1 1 1], moving, 'absent.txt'), 'warpbridge:parameterFileNotRead');
  % A FIFO would block for ever, a link to /dev/zero would fill the memory.
  assert(system('mkfifo fifo.txt && ln -s /dev/zero zero.txt') == 0);
  for name = {'fifo.txt', 'zero.txt'}
    try
      warpbridge(fixed, moving, [1 1 1], moving, name{1});
      error('test:noError', '%s was read as a parameter file', name{1});
    catch err
      assert(strcmp(err.identifier, 'warpbridge:parameterFileNotRead'), '%s: %s', name{1}, err.identifier);
      assert(~isempty(regexp(err.message, 'FIFO|character device', 'once')), 'the message does not say what %s is: %s', ...
             name{1}, err.message);
    end
  end
  % The unknown transform fails the registration, and elastix's reason reaches the message.
  try
    warpbridge(fixed, moving, [1 1 1], moving, 'case2.txt');
    error('test:noError', 'a parameter file naming an unknown transform was registered with');
  catch err
    assert(strcmp(err.identifier, 'warpbridge:registrationFailed'), 'case2.txt: %s: %s', err.identifier, err.message);
    assert(~isempty(strfind(err.message, 'NoSuchTransform')), 'elastix''s reason is missing: %s', err.message);
  end
end

% Without an "output" folder nothing is written anywhere, also for a parameter file
% whose name the shell would mangle. Fixed and moving volumes differ in size.
function check_awkward_parameter_file_name(rigid)
  cd(make_test_folder('awkward name'));
  name = '-p é α 中 $HOME; ''q'' "d".txt';
  write_parameters(name, rigid);
  before = folder_entries(pwd);
  [fixed, moving] = shifted_pair(32, [1, 0, 0]);
  fixed = fixed(3:30, 2:31, 4:29);
  [carried, registered] = warpbridge(fixed, moving, [1 1 1], moving, name);
  assert(isequal(size(carried), size(fixed)) && isequal(size(registered), size(fixed)));
  assert(max(abs(registered(:) - fixed(:))) < 0.05 * max(fixed(:)), 'the registered volume does not match');
  assert(isequal(folder_entries(pwd), before), 'the call wrote into the current folder');
end

function check_bad_calls(rigid)
  cd(make_test_folder('bad_calls'));
  write_parameters('rigid.txt', rigid);
  v = rand(8, 8, 8);
  w = rand(6, 7, 8);
  s = [1 1 1];
  p = 'rigid.txt';
  calls = {
    @() warpbridge(v, v, s, v),                          'warpbridge:notEnoughInputs'
    @() fetch_three_outputs(v, s, p),                    'warpbridge:tooManyOutputs'
    @() warpbridge(single(v), v, s, v, p),               'warpbridge:wrongClass'
    @() warpbridge(v, int16(v), s, v, p),                'warpbridge:wrongClass'
    @() warpbridge(v, v, s, sparse(v(:, :, 1)), p),      'warpbridge:wrongClass'
    @() warpbridge(v, complex(v), s, v, p),              'warpbridge:complexData'
    @() warpbridge(v, v, [1 1], v, p),                   'warpbridge:tooFewElements'
    @() warpbridge(v, v, single(s), v, p),               'warpbridge:wrongClass'
    @() warpbridge(v, v, [1 0 1], v, p),                 'warpbridge:badSpacing'
    @() warpbridge(v, v, [1 1 -2], v, p),                'warpbridge:badSpacing'
    @() warpbridge(v, v, [NaN 1 1], v, p),               'warpbridge:badSpacing'
    @() warpbridge(v, v, [1 Inf 1], v, p),               'warpbridge:badSpacing'
    @() warpbridge(v, v, s, v, 42),                      'warpbridge:wrongClass'
    @() warpbridge(v, v, s, v, {p}),                     'warpbridge:wrongClass'
    @() warpbridge([], v, s, v, p),                      'warpbridge:emptyVolume'
    @() warpbridge(v, zeros(8, 0, 8), s, zeros(8, 0, 8), p), 'warpbridge:emptyVolume'
    @() warpbridge(v, w, s, v, p),                       'warpbridge:sizeMismatch'
  };
  for k = 1:rows(calls)
    expect_error(calls{k, 1}, calls{k, 2});
  end
  % The process still works; spacing elements after the third and inputs after the fifth
  % are ignored.
  [fixed, moving] = shifted_pair(32, [1, 0, 0]);
  [carried, registered] = warpbridge(fixed, moving, [1 1 1 7], moving, 'rigid.txt', 'ignored');
  assert(isequal(size(carried), size(fixed)) && isequal(carried, registered));
end

function fetch_three_outputs(v, s, p)
  [a, b, c] = warpbridge(v, v, s, v, p);
end

% ---------------------------------------------------------------------------------------
% Fixtures

% Two smooth volumes of n^3 voxels, the second the first shifted by `shift` voxels
% (rows, columns, slices).
function [fixed, moving] = shifted_pair(n, shift)
  [r, c, s] = ndgrid(1:n);
  centre = n / 2;
  blobs = @(d) exp(-((r - centre - d(1)).^2 / 30 + (c - centre - d(2)).^2 / 50 + (s - centre - d(3)).^2 / 25)) ...
             + 0.5 * exp(-((r - centre + 5 - d(1)).^2 / 20 + (c - centre - 5 - d(2)).^2 / 20 ...
                           + (s - centre - 2 - d(3)).^2 / 20));
  fixed = 100 * blobs([0 0 0]);
  moving = 100 * blobs(shift);
end

% A smooth random volume of n^3 voxels between 0 and 100.
function v = smooth_random_volume(n)
  v = rand(n, n, n);
  kernel = exp(-((-3:3) .^ 2) / 4);
  for d = 1:3
    shape = ones(1, 3);
    shape(d) = numel(kernel);
    v = convn(v, reshape(kernel / sum(kernel), shape), 'same');
  end
  v = 100 * (v - min(v(:))) / (max(v(:)) - min(v(:)));
end

% A rigid registration quick enough for tests: {name, values text} per entry.
function entries = rigid_entries()
  entries = {
    'FixedImageDimension', '3'; 'MovingImageDimension', '3'; 'ResultImagePixelType', '"float"'
    'Registration', '"MultiResolutionRegistration"'; 'Metric', '"AdvancedMeanSquares"'
    'FixedImagePyramid', '"FixedSmoothingImagePyramid"'; 'MovingImagePyramid', '"MovingSmoothingImagePyramid"'
    'Interpolator', '"LinearInterpolator"'; 'ResampleInterpolator', '"FinalBSplineInterpolator"'
    'Resampler', '"DefaultResampler"'; 'Optimizer', '"AdaptiveStochasticGradientDescent"'
    'Transform', '"EulerTransform"'; 'AutomaticScalesEstimation', '"true"'
    'NumberOfResolutions', '2'; 'MaximumNumberOfIterations', '150'
    'ImageSampler', '"RandomCoordinate"'; 'NumberOfSpatialSamples', '2000'
    'NewSamplesEveryIteration', '"true"'; 'FinalBSplineInterpolationOrder', '1'
    'DefaultPixelValue', '0'
  };
end

% The entries with `name` set to `values` (a text), or dropped when `values` is empty.
function entries = set_entry(entries, name, values)
  row = find(strcmp(entries(:, 1), name));
  if isempty(values)
    entries(row, :) = [];
  elseif isempty(row)
    entries(end + 1, :) = {name, values};
  else
    entries{row, 2} = values;
  end
end

function write_parameters(file, entries)
  write_text(file, sprintf('(%s %s)\n', entries'{:}));
end

function write_text(file, text)
  fid = fopen(file, 'w');
  assert(fid >= 0, 'cannot write %s', file);
  fputs(fid, text);
  fclose(fid);
end

function values = transform_parameters(file)
  line = regexp(fileread(file), '\(TransformParameters ([^)]*)\)', 'tokens', 'once');
  values = str2num(strrep(line{1}, '"', ''));
end

function names = folder_entries(folder)
  listing = dir(folder);
  names = sort(setdiff({listing.name}, {'.', '..'}));
end
