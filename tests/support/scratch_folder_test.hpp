#pragma once

// For GoogleTest cases: a fixture whose every test works in a private folder of its own,
// "<prefix>-XXXXXX" in the system's temporary folder (made as common/private_folder.hpp
// makes one, mode 0700), removed with all it holds after the test. A fixture that sets up
// more calls ScratchFolderTest::SetUp() first.

#include "private_folder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace test_support {

class ScratchFolderTest : public ::testing::Test {
protected:
  explicit ScratchFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    const std::string folder = folders::makePrivateFolder(std::filesystem::temp_directory_path(), prefix_ + "-");
    ASSERT_FALSE(folder.empty()) << "cannot make a scratch folder: " << std::strerror(errno);
    folder_ = folder;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // A file in the scratch folder.
  std::string path(const std::string & name) const { return (folder_ / name).string(); }

  std::filesystem::path folder_;

private:
  std::string prefix_;
};

}  // namespace test_support
