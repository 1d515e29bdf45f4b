// Where a write goes, and how its files take the place of what was there: as a careful
// editor saves a file.
//
//  - A symbolic link is followed (link to link, too) and the file it points to is written,
//    beside that file; a dangling link makes that file. The link itself stays. A data file
//    of a two-file format that is a link is overwritten through the link, in place.
//  - A target that exists and is not a regular file (a FIFO, a folder, a device) is refused
//    before anything is written.
//  - Normally the image IO writes every file under its final name into a private folder
//    (".voxscribe-XXXXXX", mode 0700) made in the target's folder. Once the files are
//    checked complete, each one is renamed over the file of its name, data files first and
//    the file the caller named last, and the folder is removed. The rename is atomic: a
//    reader sees the old file or the new one, and a failed write leaves the old files as
//    they were and no new file. An existing file's permissions and owner are carried over.
//  - A file that a rename would turn into another file is instead overwritten in place
//    with the checked content from the private folder: one with several hard links, or one
//    whose owner the caller cannot give to a new file. A failure while copying can leave it
//    partly overwritten (the error says so).
//  - In a folder that takes no new file (no write permission, or immutable) an existing
//    file is written in place by the image IO, as ITK alone would, and then checked. A
//    failed write there can leave it damaged.
#pragma once

#include <string>
#include <vector>

namespace voxscribe {

class WriteDestination {
public:
  // Throws itk::ExceptionObject for a target that cannot be written (not a regular file,
  // a loop of links, a folder that does not exist or takes no new file).
  explicit WriteDestination(const std::string & fileName);
  WriteDestination(const WriteDestination &) = delete;
  WriteDestination & operator=(const WriteDestination &) = delete;
  // Removes the private folder with whatever a failed write left in it.
  ~WriteDestination();

  // The name to hand the image IO: the final name, inside the private folder if any.
  const std::string & writePath() const { return writePath_; }
  // The file that ends up written: the caller's name with links followed.
  const std::string & target() const { return target_; }
  // The folder the write happens in (the private folder, or the target's own).
  std::string writeFolder() const;

  // Puts the checked files in place (see above). Throws itk::ExceptionObject.
  void commit();

private:
  std::string fileName_;   // as the caller gave it, for messages
  std::string target_;
  std::string folder_;     // of the target
  std::string private_;    // the private folder; empty when writing in place
  std::string writePath_;
};

}  // namespace voxscribe
