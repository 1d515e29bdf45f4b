#include "itkParameterFileParser.h"

#include "parameter_text.hpp"

#include <itksys/SystemTools.hxx>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace itk {

const ParameterFileParser::ParameterMapType & ParameterFileParser::GetParameterMap() const {
  return m_ParameterMap;
}

void ParameterFileParser::ReadParameterFile() {
  m_ParameterMap.clear();
  const std::string text = ReturnParameterFileAsString();
  try {
    elastix_layer::detail::parseParameterText(text, m_ParameterMap);
  } catch (const elastix_layer::detail::ParameterTextError & lineError) {
    // ITK's exception, as this interface raises; from here, so that the description
    // carries the parser's name, as the file-name errors below do.
    itkExceptionMacro(<< lineError.what());
  }
}

namespace {

// Far beyond any parameter file a person writes or elastix writes with binary
// parameters; what is larger is no parameter file (a link to /dev/zero, a volume).
constexpr off_t largestParameterFile = 64 << 20;

const char * kindOfFile(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

std::string ParameterFileParser::ReturnParameterFileAsString() {
  // The checks of the elastix programs first, in their order and with their messages;
  // then that the file is a regular file of a sane size that this process may read.
  const std::string & name = m_ParameterFileName;
  if (name.empty()) {
    itkExceptionMacro(<< "ERROR: FileName has not been set.");
  }
  struct stat status {};
  if (stat(name.c_str(), &status) != 0) {
    if (errno == EACCES) {
      itkExceptionMacro(<< "ERROR: the file " << name << " cannot be read: permission denied.");
    }
    itkExceptionMacro(<< "ERROR: the file " << name << " does not exist.");
  }
  if (S_ISDIR(status.st_mode)) {
    itkExceptionMacro(<< "ERROR: the file " << name << " is a directory.");
  }
  if (itksys::SystemTools::GetFilenameLastExtension(name) != ".txt") {
    itkExceptionMacro(<< "ERROR: the file " << name << " should be a text file (*.txt).");
  }
  if (!S_ISREG(status.st_mode)) {
    itkExceptionMacro(<< "ERROR: the file " << name << " is " << kindOfFile(status.st_mode)
                      << ", not a regular file.");
  }
  // Without blocking, should the file have been swapped for a FIFO meanwhile.
  const int descriptor = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor == -1) {
    if (errno == EACCES) {
      itkExceptionMacro(<< "ERROR: the file " << name << " cannot be read: permission denied.");
    }
    itkExceptionMacro(<< "ERROR: could not open " << name << " for reading: " << std::strerror(errno) << ".");
  }
  std::string text;
  bool regular = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
  if (regular && status.st_size <= largestParameterFile) {
    char buffer[65536];
    for (ssize_t got; (got = read(descriptor, buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno != EINTR) {
        regular = false;
        break;
      }
      text.append(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
      if (text.size() > static_cast<std::size_t>(largestParameterFile)) {
        break;
      }
    }
  }
  close(descriptor);
  if (!regular) {
    itkExceptionMacro(<< "ERROR: the file " << name << " could not be read as a regular file.");
  }
  if (text.size() > static_cast<std::size_t>(largestParameterFile) || status.st_size > largestParameterFile) {
    itkExceptionMacro(<< "ERROR: the file " << name << " is too large for a parameter file (more than "
                      << (largestParameterFile >> 20) << " MiB).");
  }
  return text;
}

}  // namespace itk
