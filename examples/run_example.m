function run_example(examples_folder)
% RUN_EXAMPLE  Runs the examples of all modules in the current folder.
  if nargin > 0
    addpath(examples_folder);
  end
  printf('--- voxscribe / voxfetch ---\n');
  voxel_io_example();
  if exist('tonealign_example', 'file')
    printf('\n--- tonealign ---\n');
    tonealign_example();
  end
  if exist('warpbridge_example', 'file')
    printf('\n--- warpbridge ---\n');
    warpbridge_example();
  end
end
