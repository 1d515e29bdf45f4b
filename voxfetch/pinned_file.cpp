#include "pinned_file.hpp"

#include "header_guards.hpp"

#include "name_suffix.hpp"
#include "private_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace voxfetch {
namespace {

namespace fs = std::filesystem;
using names::endsWithNoCase;
using names::equalsNoCase;

[[noreturn]] void refuse(const std::string & description) {
  throw FileAccessError(__FILE__, __LINE__, description, ITK_LOCATION);
}

std::string openProblem(int error) {
  switch (error) {
    case ENOENT: return "does not exist";
    case ENOTDIR: return "does not exist (a part of its path is not a folder)";
    case EACCES:
    case EPERM: return "cannot be opened: permission denied (this user may not read it, or may not enter a folder on its path)";
    case ELOOP: return "cannot be opened: its links lead round in a circle";
    default: return std::string("cannot be opened: ") + std::strerror(error);
  }
}

// Why a file of this kind is not read, or "" for a regular file.
std::string kindProblem(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISDIR(mode)) return "is a folder, not a file";
  const char * kind = S_ISFIFO(mode) ? "a FIFO (named pipe)" : S_ISSOCK(mode) ? "a socket" : "a device";
  return std::string("is ") + kind + ", not a regular file; only regular files are read";
}

bool sameTime(const timespec & a, const timespec & b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether `now` is the same file, unwritten, as `seen`. (Not its change time: renaming a
// file, or another file over its name, changes that without touching the content.)
bool sameContent(const struct stat & seen, const struct stat & now) {
  return seen.st_dev == now.st_dev && seen.st_ino == now.st_ino && seen.st_size == now.st_size &&
         sameTime(seen.st_mtim, now.st_mtim);
}

// The data files that the readers open beside a header, as the header names them
// (relative to its folder, or absolute). `pinnable` is false when they are given in a way
// that cannot be followed here (a list or a numbered series).
struct DataFiles {
  std::vector<std::string> names;
  bool pinnable = true;
};

std::string trimmed(const std::string & text) {
  const auto first = text.find_first_not_of(" \t\r");
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Analyze and two-file NIfTI: the NIfTI library takes the .img of a .hdr (or the .hdr of
// an .img) beside it, in the case of the given extension, compressed or not (which one
// depends on how it is asked): both are pinned when both exist. Looked up without
// opening anything (the library's own lookup opens the names it tries).
DataFiles analyzePair(const std::string & callerName) {
  const bool header = endsWithNoCase(callerName, ".hdr") || endsWithNoCase(callerName, ".hdr.gz");
  const bool compressed = endsWithNoCase(callerName, ".gz");
  const std::string stem = callerName.substr(0, callerName.size() - (compressed ? 7 : 4));
  const bool upper = std::isupper(static_cast<unsigned char>(callerName[stem.size() + 1])) != 0;
  const std::string other = header ? (upper ? ".IMG" : ".img") : (upper ? ".HDR" : ".hdr");
  DataFiles files;
  for (const std::string & candidate : {stem + other, stem + other + (upper ? ".GZ" : ".gz")}) {
    struct stat found {};
    if (stat(candidate.c_str(), &found) == 0 || errno != ENOENT) {
      files.names.push_back(fs::path(candidate).filename().string());
    }
  }
  return files;
}

// MetaImage: ElementDataFile names one file, LOCAL (the voxels follow the header), a
// LIST of files or a numbered series.
DataFiles metaImageData(const std::string & header) {
  DataFiles files;
  const std::string name = trimmed(detail::metaImageField(header, "ElementDataFile").value_or(""));
  if (name.empty() || equalsNoCase(name, "local")) {
    return files;
  }
  if (equalsNoCase(name, "list") || name.find_first_of("% ") != std::string::npos) {
    files.pinnable = false;
  } else {
    files.names.push_back(name);
  }
  return files;
}

// NRRD: the "data file" field names one detached file, a LIST of them (on the lines after
// it) or a numbered series ("name%03d.raw 1 10 1"). Read from the header's text: the NRRD
// library opens the data files while it reads a header, and they have no links yet.
DataFiles nrrdData(const std::string & header) {
  DataFiles files;
  std::ifstream in(header, std::ios::binary);
  char line[4096];
  int lines = 0;
  for (; lines < 1000 && in.getline(line, sizeof line) && line[0] != '\0'; ++lines) {
    const std::string text(line);
    const auto colon = text.find(':');
    const std::string key = text.substr(0, colon);
    if (colon == std::string::npos || (key != "data file" && key != "datafile")) {
      continue;
    }
    const std::string name = trimmed(text.substr(colon + 1));
    if (name.find_first_of(" \t%") != std::string::npos || name == "LIST") {
      files.pinnable = false;
    } else if (!name.empty()) {
      files.names.push_back(name);
    }
    break;
  }
  // Not looked through to its end (a line longer than the buffer, or very many lines):
  // the field may come further on, so the header is read by its name.
  if (files.names.empty() && (lines == 1000 || (in.fail() && !in.eof()))) {
    files.pinnable = false;
  }
  return files;
}

// Stimulate: the .sdt beside the .spr.
DataFiles stimulateData(const std::string & callerName) {
  DataFiles files;
  const std::string base = fs::path(callerName).stem().string();
  for (const char * extension : {".sdt", ".SDT"}) {
    std::error_code missing;
    if (fs::exists(fs::path(callerName).replace_extension(extension), missing)) {
      files.names.push_back(base + extension);
      break;
    }
  }
  return files;
}

DataFiles dataFilesOf(const std::string & callerName, const std::string & header) {
  if (fs::path(callerName).filename() == "2dseq") {
    DataFiles files;  // Bruker: the parameter files lie beside it and in the folders above
    files.pinnable = false;
    return files;
  }
  if (endsWithNoCase(callerName, ".hdr") || endsWithNoCase(callerName, ".img") ||
      endsWithNoCase(callerName, ".hdr.gz") || endsWithNoCase(callerName, ".img.gz")) {
    return analyzePair(callerName);
  }
  if (endsWithNoCase(callerName, ".mha") || endsWithNoCase(callerName, ".mhd")) {
    return metaImageData(header);
  }
  if (endsWithNoCase(callerName, ".nrrd") || endsWithNoCase(callerName, ".nhdr")) {
    return nrrdData(header);
  }
  if (endsWithNoCase(callerName, ".spr")) {
    return stimulateData(callerName);
  }
  return {};
}

// A relative name that leads out of the header's folder ("../raw/a.raw"): the readers
// would take it from beside the link folder instead.
bool leavesFolder(const std::string & name) {
  const fs::path path(name);
  return !path.is_absolute() && std::find(path.begin(), path.end(), "..") != path.end();
}

// The name by which this process (and a child it starts) reaches an open descriptor.
std::string descriptorPath(int descriptor) {
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(descriptor);
}

// Where the link folder is made: the temporary folder that TMPDIR names, else the
// memory-backed /dev/shm, where making and removing it takes microseconds (on a disk's
// file system, about a tenth of a millisecond: as long as reading a small volume), else
// the system's temporary folder.
fs::path linkFolderParent(std::error_code & error) {
  const char * chosen = std::getenv("TMPDIR");
  if ((chosen == nullptr || *chosen == '\0') && access("/dev/shm", W_OK | X_OK) == 0) {
    return "/dev/shm";
  }
  return fs::temp_directory_path(error);
}

// A header beside its data files holds some text or a fixed record: one larger than this
// is not copied (it is read through its link).
constexpr off_t kLargestHeaderCopy = 1 << 20;

}  // namespace

PinnedVolumeFile::PinnedVolumeFile(const std::string & fileName) {
  if (fileName.empty()) {
    refuse("The file name is empty.");
  }
  const auto slash = fileName.find_last_of('/');
  callerFolder_ = slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
  path_ = fileName;
  try {
    if (makeLinkFolder(pin(fileName, "The file"))) {
      pinDataFiles();
    }
  } catch (...) {
    release();  // no destructor runs for an object whose constructor fails
    throw;
  }
}

PinnedVolumeFile::~PinnedVolumeFile() { release(); }

void PinnedVolumeFile::release() {
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);  // the links, not what they point at
  }
  for (const OpenFile & file : files_) {
    if (file.descriptor >= 0) close(file.descriptor);
  }
  files_.clear();
}

// Checked before the file is opened: opening a FIFO waits for a writer, and a device may
// do something on open. O_NONBLOCK keeps a FIFO put in its place meanwhile from blocking.
PinnedVolumeFile::OpenFile PinnedVolumeFile::pin(const std::string & callerName, const std::string & subject) {
  struct stat before {};
  if (stat(callerName.c_str(), &before) != 0) {
    refuse(subject + " " + openProblem(errno) + ".");
  }
  if (const std::string problem = kindProblem(before.st_mode); !problem.empty()) {
    refuse(subject + " " + problem + ".");
  }
  OpenFile file{callerName};
  file.descriptor = open(callerName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file.descriptor < 0) {
    refuse(subject + " " + openProblem(errno) + ".");
  }
  files_.push_back(file);  // closed by the destructor from here on
  if (fstat(file.descriptor, &files_.back().seen) != 0) {
    refuse(subject + " " + openProblem(errno) + ".");
  }
  if (const std::string problem = kindProblem(files_.back().seen.st_mode); !problem.empty()) {
    refuse(subject + " " + problem + ".");
  }
  return files_.back();  // a copy: files_ grows
}

// A file that is read by its name: only seen to be the same before and after.
void PinnedVolumeFile::watch(const std::string & callerName, const std::string & subject) {
  OpenFile file{callerName};
  if (stat(callerName.c_str(), &file.seen) == 0) {
    if (const std::string problem = kindProblem(file.seen.st_mode); !problem.empty()) {
      refuse(subject + " " + problem + ".");
    }
  }
  files_.push_back(file);
}

// The header's link, named as the caller's file so that the readers choose the format by
// the same extension. The link leads to the open descriptor through /proc/<pid>/fd, which
// a child process can follow too. Without /proc (or a temporary folder) the file is read
// by its name.
bool PinnedVolumeFile::makeLinkFolder(const OpenFile & header) {
  std::error_code error;
  const fs::path parent = fs::absolute(linkFolderParent(error), error);
  if (error) {
    return false;
  }
  folder_ = folders::makePrivateFolder(parent, "voxfetch-");
  if (folder_.empty()) {
    return false;
  }
  const fs::path link = fs::path(folder_) / fs::path(header.callerName).filename();
  struct stat reached {};
  fs::create_symlink(descriptorPath(header.descriptor), link, error);
  if (error || stat(link.c_str(), &reached) != 0 || !sameContent(header.seen, reached)) {
    fs::remove_all(folder_, error);
    folder_.clear();
    return false;
  }
  path_ = link.string();
  return true;
}

void PinnedVolumeFile::pinDataFiles() {
  const DataFiles data = dataFilesOf(files_.front().callerName, path_);
  if (!data.pinnable || std::any_of(data.names.begin(), data.names.end(), leavesFolder)) {
    // The readers look for these from the header's own folder: it is read by its name.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    folder_.clear();
    path_ = files_.front().callerName;
    return;
  }
  if (!data.names.empty()) {
    snapshotHeader();
  }
  for (const std::string & name : data.names) {
    const std::string subject = "Its data file '" + name + "'";
    if (fs::path(name).is_absolute()) {
      watch(name, subject);  // the readers open it by this name
      continue;
    }
    const OpenFile file = pin(callerFolder_ + name, subject);
    const fs::path link = fs::path(folder_) / name;
    fs::create_directories(link.parent_path());
    fs::create_symlink(descriptorPath(file.descriptor), link);
  }
}

// ITK's IOs read a header several times in one read, the last time just before they
// read the voxels into a buffer sized by an earlier reading: a header rewritten in place
// meanwhile (as two-file formats are written) would make them write beyond it. They read
// a copy of the header instead, taken from the pinned file; the data files stay links.
void PinnedVolumeFile::snapshotHeader() {
  const OpenFile & header = files_.front();
  if (header.seen.st_size > kLargestHeaderCopy) {
    return;
  }
  std::string bytes(static_cast<std::size_t>(header.seen.st_size), '\0');
  const ssize_t got = pread(header.descriptor, bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  fs::remove(path_);
  std::ofstream copy(path_, std::ios::binary);
  copy.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!copy.flush()) {
    refuse("The file cannot be read: no room for a copy of its header in the temporary folder.");
  }
}

bool PinnedVolumeFile::changed() const {
  const bool throughLinks = !folder_.empty();
  for (const OpenFile & file : files_) {
    struct stat now {};
    if (file.descriptor >= 0 && (fstat(file.descriptor, &now) != 0 || !sameContent(file.seen, now))) {
      return true;
    }
    // Files read by name must still be the ones seen. So must the names of a header and
    // its data files: a writer that replaces them one after the other may have been
    // between the two when they were pinned.
    const bool readByName = file.descriptor < 0 || !throughLinks || files_.size() > 1;
    if (readByName && (stat(file.callerName.c_str(), &now) != 0 || !sameContent(file.seen, now))) {
      return true;
    }
  }
  return false;
}

std::string PinnedVolumeFile::inCallerTerms(std::string text) const {
  const auto replaceAll = [&](const std::string & from, const std::string & to) {
    for (auto at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  if (!folder_.empty()) {
    replaceAll(folder_ + "/", callerFolder_);
  }
  for (const OpenFile & file : files_) {
    if (file.descriptor >= 0) {
      replaceAll(descriptorPath(file.descriptor), file.callerName);
    }
  }
  return text;
}

}  // namespace voxfetch
