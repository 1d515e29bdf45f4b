#include "write_destination.hpp"

#include "private_folder.hpp"

#include <itkMacro.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace voxscribe {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throwNotWritable(const std::string & message) {
  throw itk::ExceptionObject(__FILE__, __LINE__, message, ITK_LOCATION);
}

std::string systemMessage(int error) { return std::strerror(error); }

// The file a name finally stands for: symbolic links followed, each relative link from
// the folder of the link. The last name need not exist.
std::string followLinks(const std::string & fileName) {
  fs::path path(fileName);
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      return path.string();
    }
    const fs::path link = fs::read_symlink(path);
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  throwNotWritable("'" + fileName + "' is a loop of symbolic links.");
}

const char * kindOfFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

void refuseNonRegular(const std::string & path, const std::string & shownName) {
  struct stat status = {};
  if (lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    throwNotWritable("'" + shownName + "' exists and is " + kindOfFile(status.st_mode) +
                     "; voxscribe writes regular files only. Choose another name.");
  }
}

// Writes the bytes of `from` over the file `to` (made if missing), which keeps its inode,
// links, owner and permissions; then cuts it to that length.
void copyInPlace(const std::string & from, const std::string & to, const std::string & shownName) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = in < 0 ? -1 : open(to.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  const auto fail = [&](const std::string & what) {
    const int error = errno;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    throwNotWritable("Could not overwrite '" + shownName + "' in place (" + what + ": " + systemMessage(error) +
                     "); it may now be incomplete.");
  };
  if (in < 0 || out < 0) {
    fail("open");
  }
  std::vector<char> chunk(1 << 20);
  off_t total = 0;
  for (;;) {
    const ssize_t got = read(in, chunk.data(), chunk.size());
    if (got < 0) {
      fail("read");
    }
    if (got == 0) {
      break;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out, chunk.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        fail("write");
      }
      done += put;
    }
    total += got;
  }
  if (ftruncate(out, total) != 0) {
    fail("truncate");
  }
  close(in);
  const int closed = close(out);
  if (closed != 0) {
    throwNotWritable("Could not overwrite '" + shownName + "' in place (close: " + systemMessage(errno) +
                     "); it may now be incomplete.");
  }
}

// How a written file takes the place of the file of its name.
enum class Placing { rename, copyInPlace };

// Whether a rename over the existing file keeps what that file is, and if so gives the
// written file the existing one's owner and permissions. It does not for a file with
// other hard links (they would keep the old content), nor where the caller may not give
// the new file the old one's owner (only root can give files away).
Placing prepareReplacement(const std::string & written, const std::string & existing) {
  struct stat old = {};
  if (lstat(existing.c_str(), &old) != 0) {
    return Placing::rename;
  }
  if (old.st_nlink > 1) {
    return Placing::copyInPlace;
  }
  struct stat fresh = {};
  if (stat(written.c_str(), &fresh) != 0) {
    return Placing::copyInPlace;
  }
  if ((fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) &&
      chown(written.c_str(), old.st_uid, old.st_gid) != 0) {
    return Placing::copyInPlace;
  }
  chmod(written.c_str(), old.st_mode & 07777);
  return Placing::rename;
}

}  // namespace

WriteDestination::WriteDestination(const std::string & fileName) : fileName_(fileName) {
  if (fileName.empty()) {
    throwNotWritable("The file name is empty.");
  }
  target_ = followLinks(fileName);
  refuseNonRegular(target_, fileName);
  const fs::path target(target_);
  folder_ = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  private_ = folders::makePrivateFolder(folder_, ".voxscribe-");
  if (!private_.empty()) {
    writePath_ = (fs::path(private_) / target.filename()).string();
    return;
  }
  const int error = errno;
  std::error_code ignored;
  if ((error == EACCES || error == EPERM) && fs::is_regular_file(target_, ignored)) {
    writePath_ = target_;  // a folder that takes no new file: the existing file is written in place
    return;
  }
  throwNotWritable("Cannot create a file in the folder of '" + fileName + "': " + systemMessage(error) + ".");
}

WriteDestination::~WriteDestination() {
  if (private_.empty() || rmdir(private_.c_str()) == 0) {  // empty after a commit
    return;
  }
  // Some IOs leave a file open after a failed write (NRRD's detached data file); emptied
  // first, its space is free again even while that descriptor lives on.
  std::error_code ignored;
  for (const fs::directory_entry & entry : fs::directory_iterator(private_, ignored)) {
    if (entry.is_regular_file(ignored)) {
      fs::resize_file(entry.path(), 0, ignored);
    }
  }
  fs::remove_all(private_, ignored);
}

std::string WriteDestination::writeFolder() const { return private_.empty() ? folder_ : private_; }

void WriteDestination::commit() {
  if (private_.empty()) {
    return;
  }
  // Everything the image IO wrote, the file the caller named last: readers open that one.
  const std::string mainName = fs::path(writePath_).filename().string();
  std::vector<std::string> names;
  for (const fs::directory_entry & entry : fs::directory_iterator(private_)) {
    const std::string name = entry.path().filename().string();
    if (name != mainName) {
      names.push_back(name);
    }
  }
  names.push_back(mainName);
  const auto shown = [&](const std::string & name) {
    return name == mainName ? fileName_ : (fs::path(folder_) / name).string();
  };
  // A data file of that name that is a link is written through it, as the caller's file
  // was (its link was followed when the destination was chosen). Every file's way into
  // place is settled before the first one moves, so that a refusal changes nothing.
  std::vector<std::string> existing;
  std::vector<Placing> placing;
  for (const std::string & name : names) {
    const std::string plain = (fs::path(folder_) / name).string();
    existing.push_back(followLinks(plain));
    refuseNonRegular(existing.back(), shown(name));
    const std::string written = (fs::path(private_) / name).string();
    placing.push_back(existing.back() != plain ? Placing::copyInPlace : prepareReplacement(written, existing.back()));
    if (placing.back() == Placing::copyInPlace && faccessat(AT_FDCWD, existing.back().c_str(), W_OK, AT_EACCESS) != 0 &&
        errno != ENOENT) {
      throwNotWritable("Cannot overwrite '" + shown(name) + "' in place: " + systemMessage(errno) +
                       ". It is left as it was.");
    }
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string written = (fs::path(private_) / names[k]).string();
    if (placing[k] == Placing::copyInPlace) {
      copyInPlace(written, existing[k], shown(names[k]));
    } else if (std::rename(written.c_str(), existing[k].c_str()) != 0) {
      throwNotWritable("Cannot put the written file in place as '" + shown(names[k]) + "': " +
                       systemMessage(errno) + ".");
    }
  }
}

}  // namespace voxscribe
