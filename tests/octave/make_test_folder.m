function folder = make_test_folder(name)
% MAKE_TEST_FOLDER  A fresh folder NAME below the current (scratch) folder.
  folder = fullfile(pwd, name);
  if exist(folder, 'dir')
    confirm_recursive_rmdir(false, 'local');
    rmdir(folder, 's');
  end
  mkdir(folder);
end
