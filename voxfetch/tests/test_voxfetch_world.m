function test_voxfetch_world()
% voxfetch beside other processes and under the limits of a shared machine: a file
% replaced while it is read, names that lead to FIFOs, devices and folders, a process
% with a memory limit, and what the messages say about files that cannot be read.
  folder = make_test_folder('voxfetch_world');
  replaced_while_read(folder);
  not_regular_files(folder);
  memory_limited(folder);
  messages_name_the_file_and_the_cause(folder);
end

function write_volume(v, file)
  voxscribe(single(v), single([1 1 1]), single([0 0 0]), eye(3), [], file);
end

% A writer process (voxscribe) puts two versions of different sizes (64^3 of 1s, 80^3 of
% 2s) over the name, again and again, while this process reads it. A one-file volume is
% replaced by one rename: every read returns one whole version or ends in
% voxfetch:fileChanged. A header and its data file are replaced one after the other: a
% read may also find them half replaced and be refused, or, caught between the two,
% read one version's data under the other's header (see the README); never a mixture of
% the two, never anything else.
% The file is read by a name relative to the working folder, as users often do.
function replaced_while_read(folder)
  seconds = 0.6;
  here = pwd();
  cd(folder);
  restore = onCleanup(@() cd(here));
  for format = {'nii', 'nii.gz', 'mha', 'nrrd', 'mhd', 'nhdr', 'hdr'}
    ext = format{1};
    file = sprintf('replaced-%s.%s', strrep(ext, '.', ''), ext);  % each its own data file
    write_volume(ones(64, 64, 64), file);
    renamed = any(strcmp(ext, {'nii', 'nii.gz', 'mha', 'nrrd'}));
    pid = fork();
    if pid == 0
      t0 = time();
      while time() - t0 < seconds + 0.5
        write_volume(ones(64, 64, 64), file);
        write_volume(2 * ones(80, 80, 80), file);
      end
      exit(0);
    end
    descriptors = open_descriptors();
    counts = struct('whole', 0, 'changed', 0, 'other', 0, 'torn', 0);
    problems = {};
    t0 = time();
    while time() - t0 < seconds
      try
        v = voxfetch(file);
        if (isequal(size(v), [64 64 64]) && all(v(:) == 1)) || (isequal(size(v), [80 80 80]) && all(v(:) == 2))
          counts.whole++;
        elseif ~renamed && isequal(size(v), [64 64 64]) && all(v(:) == 2)
          counts.torn++;  % the old header, the new data
        else
          problems{end + 1} = sprintf('a %s volume of %d to %d', mat2str(size(v)), min(v(:)), max(v(:)));
        end
      catch err
        if strcmp(err.identifier, 'voxfetch:fileChanged')
          counts.changed++;
        elseif ~renamed && any(strcmp(err.identifier, {'voxfetch:fileNotRead', 'voxfetch:fileTooShort'}))
          counts.other++;  % the header and its data caught half replaced
        else
          problems{end + 1} = sprintf('%s: %s', err.identifier, err.message);
        end
      end
    end
    waitpid(pid);
    printf('%-7s %3d whole, %3d fileChanged, %3d half replaced, %3d between the renames\n', ext, counts.whole, ...
           counts.changed, counts.other, counts.torn);
    if open_descriptors() > descriptors
      problems{end + 1} = sprintf('%d descriptors left open', open_descriptors() - descriptors);
    end
    if ~isempty(problems)
      error('test:replaced', '.%s read while replaced: %s', ext, strjoin(unique(problems), '; '));
    end
    % Once the writer is done the file reads whole.
    assert(isequal(size(voxfetch(file)), [80 80 80]));
  end
end

function count = open_descriptors()
  count = numel(dir(sprintf('/proc/%d/fd', getpid())));
end

% A FIFO would block the open for ever, /dev/zero never ends: both are refused before
% anything is opened, whatever the extension (one per format family), and so are data
% files of that kind named by a header.
function not_regular_files(folder)
  families = {'nii', 'nii.gz', 'hdr', 'img', 'mha', 'mhd', 'nrrd', 'nhdr', 'vtk', 'dcm', 'tif', 'lsm', ...
              'png', 'jpg', 'bmp', 'gipl', 'pic', 'spr'};
  for k = 1:numel(families)
    fifo = fullfile(folder, ['fifo.' families{k}]);
    device = fullfile(folder, ['zero.' families{k}]);
    make_fifo(fifo);
    symlink('/dev/zero', device);
    expect_message(@() voxfetch(fifo), 'voxfetch:fileNotRead', 'is a FIFO');
    expect_message(@() voxfetch(device), 'voxfetch:fileNotRead', 'is a device');
  end
  % Data files: a header beside a FIFO or a device in the place of its data.
  for format = {'mhd', 'nhdr', 'hdr', 'spr'}
    [header, data] = header_and_data(folder, sprintf('fifodata-%s.%s', format{1}, format{1}));
    delete(data);
    make_fifo(data);
    expect_message(@() voxfetch(header), 'voxfetch:fileNotRead', 'is a FIFO');
    delete(data);
    symlink('/dev/zero', data);
    expect_message(@() voxfetch(header), 'voxfetch:fileNotRead', 'is a device');
  end
end

function make_fifo(name)
  [status, output] = system(sprintf('mkfifo ''%s''', name));
  assert(status == 0, 'mkfifo failed: %s', output);
end

% A small valid volume in a format with a header and a data file; the data file's name.
function [header, data] = header_and_data(folder, name)
  header = fullfile(folder, name);
  write_volume(reshape(1:24, 2, 3, 4), header);
  data = data_file_of(header);
end

function data = data_file_of(header)
  [folder, base, ext] = fileparts(header);
  data_ext = struct('mhd', '.raw', 'nhdr', '.raw', 'hdr', '.img', 'spr', '.sdt').(ext(2:end));
  data = fullfile(folder, [base data_ext]);
  assert(exist(data, 'file') == 2, 'no data file %s', data);
end

% Inside an address-space limit (prlimit) a valid volume that the limit cannot hold is
% refused by voxfetch:sizeTooLarge, while a small one still reads. The big volume is a
% sparse file of zeros (1024^3 int16: 2 GiB claimed, nothing stored).
function memory_limited(folder)
  if system('prlimit --version > /dev/null 2>&1') ~= 0
    printf('memory limit: skipped, no prlimit\n');
    return;
  end
  if ~isempty(strfind(getenv('LD_PRELOAD'), 'asan'))
    printf('memory limit: skipped, AddressSanitizer cannot run under an address-space limit\n');
    return;
  end
  small = fullfile(folder, 'small.nii');
  big = fullfile(folder, 'big.nii');
  write_volume(reshape(1:24, 2, 3, 4), small);
  write_volume(zeros(1, 1, 1), big);
  bytes = read_bytes(big);
  header = bytes(1:352);
  header(41:48) = typecast(int16([3 1024 1024 1024]), 'uint8');
  header(71:74) = typecast(int16([4 16]), 'uint8');  % int16
  f = fopen(big, 'w'); fwrite(f, header, 'uint8'); fwrite(f, zeros(1, 4, 'uint8')); fclose(f);
  [status, output] = system(sprintf('truncate -s %d ''%s''', 352 + 4 + 2 * 1024^3, big));
  assert(status == 0, 'truncate failed: %s', output);

  % The host alone takes a few hundred MB of address space; 3 GB leave room for the small
  % volume but not for the 4 GiB int32 array of the big one.
  script = sprintf(['addpath(''%s''); try, voxfetch(''%s''); disp(''read big''); catch err, disp(err.identifier); end; ' ...
                    'v = voxfetch(''%s''); printf(''read small %%d\\n'', sum(v(:)));'], ...
                   fileparts(which('voxfetch')), big, small);
  [status, output] = system(sprintf('prlimit --as=3000000000 %s -H --norc --quiet --eval "%s" 2>&1', ...
                                    octave_program(), script));
  printf('under prlimit --as=3e9: %s\n', strtrim(output));
  assert(status == 0 && ~isempty(strfind(output, 'voxfetch:sizeTooLarge')) && ~isempty(strfind(output, 'read small 300')), ...
         'under a 3 GB address-space limit: %s', output);
end

function program = octave_program()
  program = fullfile(OCTAVE_HOME(), 'bin', 'octave-cli');
  if exist(program, 'file') ~= 2
    program = 'octave-cli';
  end
end

% What each failure says: the caller's file, the real cause, never the private links.
function messages_name_the_file_and_the_cause(folder)
  [mhd, raw] = header_and_data(folder, 'nodata.mhd');
  delete(raw);
  good_gz = fullfile(folder, 'twin.nii.gz');
  write_volume(ones(2, 2, 2), fullfile(folder, 'twin.nii'));
  f = fopen(good_gz, 'w'); fwrite(f, uint8(31:200)); fclose(f);  % beside a .nii, damaged
  cases = {
    fullfile(folder, 'missing.nii'),   'voxfetch:fileNotRead', 'does not exist'
    folder,                            'voxfetch:fileNotRead', 'is a folder'
    mhd,                               'voxfetch:fileNotRead', 'data file ''nodata.raw'' does not exist'
    good_gz,                           'voxfetch:fileNotRead', 'twin.nii.gz'
  };
  for k = 1:rows(cases)
    expect_message(@() voxfetch(cases{k, 1}), cases{k, 2}, cases{k, 3}, cases{k, 1});
  end
  permission_messages(folder);
end

% Unreadable files: as root every file is readable, so the reads run as user nobody.
function permission_messages(folder)
  locked = fullfile(folder, 'locked');
  mkdir(locked);
  header = fullfile(locked, 'unreadable.nii');
  write_volume(ones(2, 2, 2), header);
  [mhd, raw] = header_and_data(locked, 'rawlocked.mhd');
  [status, output] = system(sprintf('chmod a-r ''%s'' ''%s''', header, raw));
  assert(status == 0, 'chmod failed: %s', output);
  cases = {header, 'The file cannot be opened: permission denied'
           mhd,    'Its data file ''rawlocked.raw'' cannot be opened: permission denied'};
  if getuid() ~= 0
    for k = 1:rows(cases)
      expect_message(@() voxfetch(cases{k, 1}), 'voxfetch:fileNotRead', cases{k, 2}, cases{k, 1});
    end
    return;
  end
  if system('setpriv --reuid nobody --regid nogroup --clear-groups true > /dev/null 2>&1') ~= 0
    printf('permission messages: skipped, cannot run as nobody\n');
    return;
  end
  reads = '';
  for k = 1:rows(cases)
    reads = [reads sprintf('try, voxfetch(''%s''); disp(''read''); catch err, printf(''%%s|%%s\\n'', err.identifier, err.message); end; ', cases{k, 1})];
  end
  [status, output] = system(sprintf(['setpriv --reuid nobody --regid nogroup --clear-groups env HOME=/tmp ' ...
                                     '%s -H --norc --quiet --eval "addpath(''%s''); %s" 2>&1'], ...
                                    octave_program(), fileparts(which('voxfetch')), reads));
  if status ~= 0 || isempty(strfind(output, 'voxfetch:'))
    printf('permission messages: skipped, nobody cannot run the host here: %s\n', output);
    return;
  end
  lines = strsplit(strtrim(output), "\n");
  assert(numel(lines) == rows(cases), 'as nobody: %s', output);
  for k = 1:rows(cases)
    expected = ['voxfetch:fileNotRead|voxfetch: Could not read ''' cases{k, 1} ''': ' cases{k, 2}];
    assert(strncmp(lines{k}, expected, numel(expected)), 'as nobody, expected "%s...", got "%s"', expected, lines{k});
  end
end

% The call fails with IDENTIFIER and a message that holds TEXT (and NAME, when given),
% and never a private link.
function expect_message(call, identifier, text, name)
  try
    call();
  catch err
    assert(strcmp(err.identifier, identifier), 'expected %s, got %s: %s', identifier, err.identifier, err.message);
    assert(~isempty(strfind(err.message, text)), 'expected "%s" in: %s', text, err.message);
    if nargin > 3
      assert(~isempty(strfind(err.message, name)), 'expected the file''s name in: %s', err.message);
    end
    assert(isempty(strfind(err.message, 'voxfetch-')) && isempty(strfind(err.message, '/proc/')), ...
           'a private name in: %s', err.message);
    return;
  end
  error('test:noError', 'expected %s, but the call succeeded', identifier);
end
