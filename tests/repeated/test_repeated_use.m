function test_repeated_use()
% TEST_REPEATED_USE  200 calls of each module in one host process, good and bad calls
% mixed and "clear mex" now and then: the process's resident memory stays flat and no
% file descriptor is left open. A module that is not built yet is skipped, saying so.
  calls_per_module = 200;
  warm_up = 20;               % first loads, ITK's factories, thread pools, malloc arenas
  clear_every = 25;
  % A leak of one call's volume (at least 64 KiB here) over the measured calls would be
  % ten times this margin.
  rss_margin_kib = 1024;
  % Under AddressSanitizer freed memory is held in quarantine, so resident memory grows
  % whatever the modules do; there LeakSanitizer checks for leaks instead.
  check_rss = isempty(strfind(getenv('LD_PRELOAD'), 'libasan'));
  if ~check_rss
    printf('repeated use: resident memory not checked under AddressSanitizer\n');
  end

  scratch = pwd;
  builders = {@voxfetch_calls, @voxscribe_calls, @tonealign_calls, @warpbridge_calls};
  for k = 1:numel(builders)
    module = regexprep(func2str(builders{k}), '_calls$', '');
    if exist(module, 'file') ~= 3
      printf('repeated use: %s skipped, %s.mex is not built\n', module, module);
      continue;
    end
    cd(make_test_folder(module));
    cases = builders{k}();
    schedule = mod(0:calls_per_module - 1, numel(cases)) + 1;
    run_calls(cases(schedule(1:warm_up)), clear_every);
    [rss_before, fds_before] = process_usage();
    run_calls(cases(schedule(warm_up + 1:end)), clear_every);
    [rss_after, fds_after] = process_usage();
    printf('repeated use: %s, %d calls: resident memory %+d KiB, open files %d -> %d\n', ...
           module, calls_per_module, rss_after - rss_before, numel(fds_before), numel(fds_after));
    assert(isequal(fds_after, fds_before), '%s left file descriptors open: %s', module, ...
           strjoin(setdiff(fds_after, fds_before), ' '));
    if check_rss
      assert(rss_after - rss_before < rss_margin_kib, '%s: resident memory grew by %d KiB', ...
             module, rss_after - rss_before);
    end
    cd(scratch);
  end
end

% A call case: CALL() succeeds and CHECK(outputs) holds, or CALL() fails with IDENTIFIER.
function c = good(call, check)
  c = struct('call', call, 'check', check, 'identifier', '');
end

function c = bad(call, identifier)
  c = struct('call', call, 'check', [], 'identifier', identifier);
end

function run_calls(cases, clear_every)
  for k = 1:numel(cases)
    if isempty(cases(k).identifier)
      cases(k).check(cases(k).call());
    else
      expect_error(cases(k).call, cases(k).identifier);
    end
    if mod(k, clear_every) == 0
      clear mex;
    end
  end
end

% Resident memory in KiB and the names of the open file descriptors.
function [rss_kib, fds] = process_usage()
  status = fileread('/proc/self/status');
  rss_kib = sscanf(regexp(status, 'VmRSS:\s*(\d+)', 'tokens', 'once'){1}, '%d');
  entries = dir('/proc/self/fd');
  fds = sort(setdiff({entries.name}, {'.', '..'}));
end

function cases = voxfetch_calls()
  write_metaimage('volume.mha', int16(reshape(0:32767, 32, 32, 32)));
  fid = fopen('not_a_volume.nii', 'w');
  fwrite(fid, repmat('not a volume ', 1, 100));
  fclose(fid);
  cases = [good(@() voxfetch('volume.mha'), @(v) assert(isequal(size(v), [32 32 32]))), ...
           bad(@() voxfetch('missing.nii'), 'voxfetch:fileNotRead'), ...
           bad(@() voxfetch('not_a_volume.nii'), 'voxfetch:fileNotRead'), ...
           bad(@() voxfetch(42), 'voxfetch:wrongClass'), ...
           good(@() five_outputs(@voxfetch, 'volume.mha'), @(sz) assert(isequal(sz, uint32([32 32 32])))), ...
           bad(@() six_outputs(@voxfetch, 'volume.mha'), 'voxfetch:tooManyOutputs')];
end

% A MetaImage file written by hand, so that voxfetch's cases need no other module.
function write_metaimage(name, voxels)
  fid = fopen(name, 'w');
  fprintf(fid, 'ObjectType = Image\nNDims = 3\nDimSize = %d %d %d\n', size(voxels));
  fprintf(fid, 'ElementType = MET_SHORT\nElementDataFile = LOCAL\n');
  fwrite(fid, voxels, 'int16');
  fclose(fid);
end

function cases = voxscribe_calls()
  v = single(rand(32, 32, 16));
  geometry = {single([1 1 1]), single([0 0 0]), eye(3)(:)', []};
  written = @(name) assert(exist(name, 'file') == 2);
  cases = [good(@() scribe(v, geometry, 'out.nii'), written), ...
           bad(@() voxscribe(double(v), geometry{:}, 'out.nii'), 'voxscribe:wrongClass'), ...
           bad(@() voxscribe(v, single([1 0 1]), geometry{2:end}, 'out.nii'), 'voxscribe:badGeometry'), ...
           good(@() scribe(v, geometry, 'out.mha'), written), ...
           bad(@() voxscribe(v, geometry{:}, fullfile('no_folder', 'out.nii')), 'voxscribe:fileNotWritten'), ...
           bad(@() voxscribe(v, geometry{:}, 'out.unknown'), 'voxscribe:fileNotWritten')];
end

function name = scribe(v, geometry, name)
  voxscribe(v, geometry{:}, name);
end

function cases = tonealign_calls()
  source = 100 * rand(32, 32, 16);
  reference = 50 * rand(20, 20, 20);
  cases = [good(@() tonealign(source, reference), @(m) assert(isequal(size(m), size(source)))), ...
           bad(@() tonealign(single(source), reference), 'tonealign:wrongClass'), ...
           bad(@() tonealign(complex(source, 1), reference), 'tonealign:complexData'), ...
           bad(@() tonealign([], reference), 'tonealign:tooFewElements'), ...
           bad(@() tonealign(source), 'tonealign:notEnoughInputs')];
end

% Each good call runs elastix and transformix on tiny volumes with a few iterations; a
% failure inside elastix goes through the same program runs, exchange files and pipes.
function cases = warpbridge_calls()
  write_lines('few_iterations.txt', registration_parameters());
  write_lines('unknown_metric.txt', strrep(registration_parameters(), ...
              '(Metric "AdvancedMeanSquares")', '(Metric "NoSuchMetric")'));
  [x, y, z] = ndgrid(1:16, 1:16, 1:8);
  fixed = exp(-((x - 8.5) .^ 2 + (y - 8.5) .^ 2 + (z - 4.5) .^ 2) / 20);
  moving = exp(-((x - 9.5) .^ 2 + (y - 8.5) .^ 2 + (z - 4.5) .^ 2) / 20);
  same_size = @(carried) assert(isequal(size(carried), size(fixed)));
  register = @(parameters) warpbridge(fixed, moving, [1 1 1], moving, parameters);
  failures = [bad(@() register('unknown_metric.txt'), 'warpbridge:registrationFailed'), ...
              bad(@() register('missing.txt'), 'warpbridge:parameterFileNotRead'), ...
              bad(@() warpbridge(fixed, moving, [1 1 1], fixed(1:8, :, :), 'few_iterations.txt'), ...
                  'warpbridge:sizeMismatch'), ...
              bad(@() warpbridge(fixed, moving, [1 0 1], moving, 'few_iterations.txt'), 'warpbridge:badSpacing'), ...
              bad(@() warpbridge(single(fixed), moving, [1 1 1], moving, 'few_iterations.txt'), ...
                  'warpbridge:wrongClass')];
  cases = [good(@() register('few_iterations.txt'), same_size), failures];
end

function lines = registration_parameters()
  lines = {'(FixedImageDimension 3)', '(MovingImageDimension 3)', ...
           '(FixedInternalImagePixelType "float")', '(MovingInternalImagePixelType "float")', ...
           '(ResultImagePixelType "float")', '(Registration "MultiResolutionRegistration")', ...
           '(FixedImagePyramid "FixedSmoothingImagePyramid")', ...
           '(MovingImagePyramid "MovingSmoothingImagePyramid")', '(Interpolator "LinearInterpolator")', ...
           '(ResampleInterpolator "FinalBSplineInterpolator")', '(FinalBSplineInterpolationOrder 1)', '(Resampler "DefaultResampler")', ...
           '(Metric "AdvancedMeanSquares")', '(Optimizer "AdaptiveStochasticGradientDescent")', ...
           '(Transform "TranslationTransform")', '(NumberOfResolutions 1)', ...
           '(MaximumNumberOfIterations 5)', '(ImageSampler "Full")', '(WriteResultImage "true")'};
end

function write_lines(name, lines)
  fid = fopen(name, 'w');
  fprintf(fid, '%s\n', lines{:});
  fclose(fid);
end

function sz = five_outputs(module, varargin)
  [~, ~, ~, ~, sz] = module(varargin{:});
end

function six_outputs(module, varargin)
  [~, ~, ~, ~, ~, ~] = module(varargin{:});
end
