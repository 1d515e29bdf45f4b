#include "isolated_dicom_io.hpp"

#include "volume_reader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char ** environ;

namespace voxfetch {

namespace detail {

bool gdcmMightReadFile(const std::string & fileName) {
  std::ifstream file(fileName, std::ios::binary);
  std::array<unsigned char, 132> start{};
  if (!file.read(reinterpret_cast<char *>(start.data()), start.size())) {
    return false;  // ITK's look fails to read the 4 bytes at 128
  }
  const auto signatureAt = [&](std::size_t offset) { return std::memcmp(start.data() + offset, "DICM", 4) == 0; };
  const unsigned firstGroup = start[0] | (start[1] << 8);  // little-endian, as ITK reads it
  return signatureAt(128) || signatureAt(0) || firstGroup == 0x0002 || firstGroup == 0x0008;
}

namespace {

const char * const kProgramName = "voxfetch_dicom_reader";

// The file that the code at `address` was loaded from, as an absolute path: the host
// may have loaded the module by a relative name before the current folder changed, so
// a relative name from dladdr is looked up in the process's own map of its files.
std::string fileHoldingAddress(const void * address) {
  Dl_info info{};
  if (dladdr(address, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] == '/') {
    return info.dli_fname;
  }
  std::ifstream maps("/proc/self/maps");
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::string permissions, offset, device, inode, path;
    fields >> std::hex >> begin >> dash >> end >> permissions >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    if (begin <= target && target < end && !path.empty() && path[0] == '/') {
      return path;
    }
  }
  return {};
}

}  // namespace

std::string dicomReaderProgram() {
  const std::string self = fileHoldingAddress(reinterpret_cast<const void *>(&dicomReaderProgram));
  return (std::filesystem::path(self).parent_path() / kProgramName).string();
}

// The program started on one file, with a socket as its descriptor 3 (kChannelDescriptor)
// and /dev/null as its standard input, output and error (GDCM's warnings, an assertion's
// text). Ended and reaped, at the latest, when the object goes.
class DicomReaderProcess {
public:
  DicomReaderProcess(const std::string & program, const std::string & fileName) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      throw std::system_error(errno, std::generic_category(), "voxfetch: cannot make a socket for the DICOM reader");
    }
    socket_ = ends[0];
    const int childEnd = ends[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childEnd, dicom::kChannelDescriptor);
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      posix_spawn_file_actions_addopen(&actions, standard, "/dev/null", standard == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    // The program gets default signal handling, whatever the host has set up.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string programCopy = program, fileCopy = fileName;
    char * argv[] = {programCopy.data(), fileCopy.data(), nullptr};
    const int spawnError = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(childEnd);
    if (spawnError != 0) {
      pid_ = -1;
      startError_ = std::strerror(spawnError);
    }
  }
  DicomReaderProcess(const DicomReaderProcess &) = delete;
  DicomReaderProcess & operator=(const DicomReaderProcess &) = delete;

  ~DicomReaderProcess() {
    close(socket_);  // a program waiting for a request ends by itself
    if (pid_ <= 0) {
      return;
    }
    // One that is still decoding is not waited for. Until it is reaped its id cannot
    // be another process's; and if someone else reaped it, it is not signalled.
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitForEnd();
    }
  }

  bool started() const { return pid_ > 0; }
  const std::string & startError() const { return startError_; }
  dicom::Channel channel() const { return dicom::Channel(socket_); }

  // Waits for the program to end and says how it ended.
  std::string waitForEnd() {
    int status = 0;
    while (waitpid(pid_, &status, 0) == -1) {
      if (errno != EINTR) {
        pid_ = -1;
        return "was lost track of";
      }
    }
    pid_ = -1;
    if (WIFEXITED(status)) {
      return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
      return "was stopped by signal " + std::to_string(WTERMSIG(status)) + ", " + strsignal(WTERMSIG(status));
    }
    return "ended in an unknown way";
  }

private:
  int socket_ = -1;
  pid_t pid_ = -1;
  std::string startError_;
};

}  // namespace detail

namespace {

// The file name as the program must open it: a name of the host's own descriptors
// (/proc/self/fd/N) means the host's, not the program's.
std::string nameForProgram(const std::string & fileName) {
  const std::string self = "/proc/self/";
  if (fileName.compare(0, self.size(), self) == 0) {
    return "/proc/" + std::to_string(getpid()) + "/" + fileName.substr(self.size());
  }
  return fileName;
}

std::string stoppedOnFile(const std::string & ending) {
  return "GDCM, which reads DICOM files, stopped on this file (its reader " + ending +
         "): the file is damaged, or a DICOM file of a kind that GDCM cannot read.";
}

}  // namespace

IsolatedDicomImageIO::IsolatedDicomImageIO() = default;
IsolatedDicomImageIO::~IsolatedDicomImageIO() = default;

void IsolatedDicomImageIO::ask(const std::string & fileName) {
  process_.reset();
  askedFile_ = fileName;
  failure_.clear();
  const std::string program = detail::dicomReaderProgram();
  auto process = std::make_unique<detail::DicomReaderProcess>(program, nameForProgram(fileName));
  if (!process->started()) {
    reply_ = dicom::Reply::failure;
    failure_ = "voxfetch's DICOM reader " + program + " cannot be started (" + process->startError() +
               "); it belongs in the folder of voxfetch's module file: build or install voxfetch again.";
    return;
  }
  dicom::Channel channel = process->channel();
  try {
    if (channel.read<std::uint32_t>() != dicom::kProtocol) {
      reply_ = dicom::Reply::failure;
      failure_ = "voxfetch's DICOM reader " + program + " belongs to another build: build or install voxfetch again.";
      return;
    }
    reply_ = channel.read<dicom::Reply>();
    if (reply_ == dicom::Reply::failure) {
      failure_ = channel.readText();
    } else if (reply_ == dicom::Reply::header) {
      header_ = channel.readHeader();
      process_ = std::move(process);  // kept for the voxels
    } else if (reply_ != dicom::Reply::notDicom) {
      throw dicom::Channel::Closed{};
    }
  } catch (const dicom::Channel::Closed &) {
    reply_ = dicom::Reply::failure;
    failure_ = stoppedOnFile(process->waitForEnd());
  }
}

bool IsolatedDicomImageIO::CanReadFile(const char * fileName) {
  if (fileName == nullptr || !detail::gdcmMightReadFile(fileName)) {
    return false;
  }
  ask(fileName);
  return reply_ != dicom::Reply::notDicom;
}

void IsolatedDicomImageIO::failRead(const std::string & why) const {
  throw itk::ExceptionObject(__FILE__, __LINE__, why, ITK_LOCATION);
}

void IsolatedDicomImageIO::ReadImageInformation() {
  if (askedFile_ != m_FileName) {
    ask(m_FileName);
  }
  if (reply_ == dicom::Reply::failure) {
    failRead(failure_);
  }
  if (reply_ != dicom::Reply::header) {
    failRead("GDCM does not read this file as DICOM.");
  }
  dicom::applyHeader(header_, *this);
}

void IsolatedDicomImageIO::Read(void * buffer) {
  if (askedFile_ != m_FileName || !process_) {
    // The program that answered has been used up: ask again, for the same image.
    const dicom::ImageHeader expected = dicom::headerOf(*this);
    ReadImageInformation();
    if (header_ != expected) {
      throw VolumeChangedError(__FILE__, __LINE__, "The DICOM file changed while it was being read; read it again.",
                               ITK_LOCATION);
    }
  }
  const std::unique_ptr<detail::DicomReaderProcess> process = std::move(process_);
  askedFile_.clear();
  dicom::Channel channel = process->channel();
  try {
    channel.write(dicom::kSendVoxels);
    const auto reply = channel.read<dicom::Reply>();
    if (reply == dicom::Reply::failure) {
      failRead(channel.readText());
    }
    if (reply != dicom::Reply::voxels) {
      throw dicom::Channel::Closed{};
    }
    const auto bytes = channel.read<std::uint64_t>();
    if (bytes != this->GetImageSizeInBytes()) {  // the program read the file anew
      throw VolumeChangedError(__FILE__, __LINE__,
                               "The DICOM file's voxels (" + std::to_string(bytes) + " bytes) no longer match its header (" +
                                 std::to_string(this->GetImageSizeInBytes()) + " bytes); read it again.",
                               ITK_LOCATION);
    }
    channel.readBytes(buffer, bytes);  // complete: how the program ends changes nothing
  } catch (const dicom::Channel::Closed &) {
    failRead(stoppedOnFile(process->waitForEnd()));
  }
}

void IsolatedDicomImageIO::WriteImageInformation() {}

void IsolatedDicomImageIO::Write(const void *) {
  failRead("voxfetch reads DICOM files; it does not write them.");
}

}  // namespace voxfetch
