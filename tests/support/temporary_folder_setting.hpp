#pragma once

// For GoogleTest cases: points the system's temporary folder (TMPDIR) somewhere else for as
// long as the object lives, so that a test can see what code under test leaves there without
// other processes' files in /tmp getting in the way.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

class TemporaryFolderSetting {
public:
  explicit TemporaryFolderSetting(const std::filesystem::path & folder) {
    if (const char * value = std::getenv("TMPDIR")) saved_ = value;
    point(folder);
  }
  ~TemporaryFolderSetting() {
    if (saved_) setenv("TMPDIR", saved_->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  TemporaryFolderSetting(const TemporaryFolderSetting &) = delete;
  TemporaryFolderSetting & operator=(const TemporaryFolderSetting &) = delete;

  // Moves the setting on; the destructor still restores what was there before.
  void point(const std::filesystem::path & folder) { setenv("TMPDIR", folder.c_str(), 1); }

private:
  std::optional<std::string> saved_;
};

}  // namespace test_support
