// One call of voxfetch reads one file, however often ITK opens it: the file that the name
// leads to when the call starts is opened once and read through links in a private
// folder that point at the open descriptors, so that a file renamed over the name
// meanwhile (a writer replacing it) is not seen. Data files that a header names beside
// itself are pinned the same way.
#pragma once

#include <itkMacro.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace voxfetch {

// The name does not lead to a file that can be read: missing, no permission, a folder,
// a FIFO or device. The description says which, naming the file as the caller did.
class FileAccessError : public itk::ExceptionObject {
public:
  using itk::ExceptionObject::ExceptionObject;
  const char * GetNameOfClass() const override { return "FileAccessError"; }
};

class PinnedVolumeFile {
public:
  // Opens the file and the data files its header names beside it; throws FileAccessError
  // when one of them is not a readable regular file (checked before it is opened, so that
  // a FIFO or device is never opened).
  explicit PinnedVolumeFile(const std::string & fileName);
  ~PinnedVolumeFile();
  PinnedVolumeFile(const PinnedVolumeFile &) = delete;
  PinnedVolumeFile & operator=(const PinnedVolumeFile &) = delete;

  // The name to read the volume by (the link in the private folder, or the caller's
  // name when the file cannot be pinned).
  const char * path() const { return path_.c_str(); }

  // Whether a file of the volume was written since it was pinned, or a file that could
  // not be pinned was replaced.
  bool changed() const;

  // `text` (an error message from a reader) with the private folder's names replaced by
  // the caller's.
  std::string inCallerTerms(std::string text) const;

private:
  struct OpenFile {
    std::string callerName;  // as the caller (or the header, for a data file) names it
    int descriptor = -1;     // -1: not pinned, only watched by name
    struct stat seen {};
  };

  OpenFile pin(const std::string & callerName, const std::string & subject);
  void watch(const std::string & callerName, const std::string & subject);
  bool makeLinkFolder(const OpenFile & header);
  void pinDataFiles();
  void snapshotHeader();
  void release();  // removes the link folder, closes the descriptors

  std::string callerFolder_;  // the caller's name up to and with its last '/', or ""
  std::string folder_;        // the private folder of links, or "" when there is none
  std::string path_;
  std::vector<OpenFile> files_;  // the header first
};

}  // namespace voxfetch
