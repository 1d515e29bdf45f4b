// A private folder: made new by mkdtemp (never an existing one), open to its owner alone
// (mode 0700), named `prefix` followed by six random characters. Each caller chooses
// where: voxfetch in the temporary folder, voxscribe beside the file it writes, the
// elastix layer in the first temporary folder elastix accepts.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace folders {

// The new folder's path, or an empty string, with errno set by mkdtemp, when none can be
// made in `parent`.
inline std::string makePrivateFolder(const std::filesystem::path & parent, const std::string & prefix) {
  std::string path = (parent / (prefix + "XXXXXX")).string();
  if (mkdtemp(path.data()) == nullptr) {
    const int error = errno;
    path.clear();
    errno = error;
  }
  return path;
}

}  // namespace folders
