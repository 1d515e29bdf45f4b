#include "written_files.hpp"

#include "inflated_length.hpp"
#include "name_suffix.hpp"

#include <itkGiplImageIO.h>
#include <itkHDF5ImageIO.h>
#include <itkMRCImageIO.h>
#include <itkMetaImageIO.h>
#include <itkNiftiImageIO.h>
#include <itkNrrdImageIO.h>
#include <itkStimulateImageIO.h>
#include <itkTIFFImageIO.h>
#include <itkVTKImageIO.h>
#include <nifti1_io.h>

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace voxscribe {
namespace {

namespace fs = std::filesystem;

const char * const kNoRoom =
  " the volume needs: the disk is full or a file-size limit was reached. Free some space, then write again";

[[noreturn]] void throwIncomplete(const std::string & what) {
  throw IncompleteFileError(__FILE__, __LINE__, what, ITK_LOCATION);
}

bool endsWith(const std::string & text, const std::string & suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}


// Where a format keeps the voxels it was given, and how many bytes come before them.
struct VoxelStore {
  std::string file;            // empty: the format's own library checks its writes
  std::uint64_t offset = 0;    // header bytes before the voxels in `file`
  bool compressed = false;     // gzip: the decompressed length counts
};

// A file named in a header: relative names are relative to the header's folder.
std::string besideHeader(const std::string & header, const std::string & named) {
  const fs::path path(named);
  return path.is_absolute() ? named : (fs::path(header).parent_path() / path).string();
}

// The "key: value" or "key = value" lines of a text header, up to `last` (a key) or the
// first empty line, whichever comes first; `headerBytes` receives the length read.
std::vector<std::pair<std::string, std::string>> headerFields(const std::string & file, char separator,
                                                              const std::string & last,
                                                              std::uint64_t * headerBytes = nullptr) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  for (int lines = 0; lines < 1000 && std::getline(in, line) && !line.empty(); ++lines) {
    const auto split = line.find(separator);
    if (split == std::string::npos) {
      continue;
    }
    const auto trimmed = [](std::string text) {
      const auto begin = text.find_first_not_of(" \t\r");
      const auto end = text.find_last_not_of(" \t\r");
      return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    };
    fields.emplace_back(trimmed(line.substr(0, split)), trimmed(line.substr(split + 1)));
    if (fields.back().first == last) {
      if (headerBytes) {
        *headerBytes = static_cast<std::uint64_t>(in.tellg());
      }
      break;
    }
  }
  return fields;
}

std::optional<std::string> field(const std::vector<std::pair<std::string, std::string>> & fields,
                                 const std::string & key) {
  for (const auto & [name, value] : fields) {
    if (name == key) {
      return value;
    }
  }
  return std::nullopt;
}

// NIfTI and Analyze: the NIfTI library reads the header back and names the data file
// (the .nii itself, or the .img beside a .hdr) and the voxels' offset in it. NIfTI-1
// ASCII keeps its voxels after the text of the header and four extension bytes.
VoxelStore niftiStore(const std::string & header, const WrittenVolume & volume) {
  nifti_set_debug_level(0);  // the library prints its complaints unless told not to; a module prints nothing
  const std::unique_ptr<nifti_image, void (*)(nifti_image *)> image(nifti_image_read(header.c_str(), 0),
                                                                    nifti_image_free);
  if (!image || image->iname == nullptr) {
    throwIncomplete("its NIfTI header cannot be read back");
  }
  if (static_cast<std::uint64_t>(image->nvox) != volume.voxelCount()) {
    throwIncomplete("its NIfTI header holds " + std::to_string(image->nvox) + " voxels, not " +
                    std::to_string(volume.voxelCount()));
  }
  VoxelStore store;
  if (image->nifti_type == NIFTI_FTYPE_ASCII) {
    std::ifstream in(header, std::ios::binary);
    std::string text(65536, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    const auto end = text.find("/>\n");
    if (end == std::string::npos) {
      throwIncomplete("its NIfTI-1 ASCII header is not complete");
    }
    store.file = header;
    store.offset = end + 3 + 4;
    return store;
  }
  store.file = image->iname;
  store.offset = static_cast<std::uint64_t>(std::max(image->iname_offset, 0));
  store.compressed = nifti_is_gzfile(image->iname) != 0;
  return store;
}

// MetaImage: the header text ends with ElementDataFile, which names the data file or is
// LOCAL when the voxels follow the header.
VoxelStore metaImageStore(const std::string & header) {
  std::uint64_t headerBytes = 0;
  const auto fields = headerFields(header, '=', "ElementDataFile", &headerBytes);
  const std::optional<std::string> data = field(fields, "ElementDataFile");
  if (!data) {
    throwIncomplete("its MetaImage header is not complete");
  }
  VoxelStore store;
  store.compressed = field(fields, "CompressedData").value_or("False") == "True";
  if (names::equalsNoCase(*data, "local")) {
    store.file = header;
    store.offset = headerBytes;
  } else {
    store.file = besideHeader(header, *data);
  }
  return store;
}

// Stimulate: the .spr names its .sdt, which holds the voxels alone.
VoxelStore stimulateStore(const std::string & header) {
  const std::optional<std::string> data = field(headerFields(header, ':', "stimFileName"), "stimFileName");
  if (!data || data->empty()) {
    throwIncomplete("its Stimulate header does not name its data file");
  }
  VoxelStore store;
  store.file = besideHeader(header, *data);
  return store;
}

// NRRD: the header ends with an empty line; a detached header names its data file.
VoxelStore nrrdStore(const std::string & header) {
  std::uint64_t headerBytes = 0;
  const auto fields = headerFields(header, ':', "data file", &headerBytes);
  VoxelStore store;
  if (field(fields, "encoding").value_or("raw") != "raw") {
    return store;
  }
  const std::optional<std::string> data = field(fields, "data file");
  store.file = data ? besideHeader(header, *data) : header;
  return store;
}

VoxelStore voxelStore(const itk::ImageIOBase & io, const std::string & header, const WrittenVolume & volume) {
  if (dynamic_cast<const itk::NiftiImageIO *>(&io)) {
    return niftiStore(header, volume);
  }
  if (dynamic_cast<const itk::MetaImageIO *>(&io)) {
    return metaImageStore(header);
  }
  if (dynamic_cast<const itk::StimulateImageIO *>(&io)) {
    return stimulateStore(header);
  }
  if (dynamic_cast<const itk::NrrdImageIO *>(&io)) {
    return nrrdStore(header);
  }
  VoxelStore store;
  if (dynamic_cast<const itk::GiplImageIO *>(&io)) {
    store.file = header;
    store.offset = 256;
    store.compressed = names::endsWithNoCase(header, ".gz");
  } else if (dynamic_cast<const itk::MRCImageIO *>(&io)) {
    store.file = header;
    store.offset = 1024;
  } else if (dynamic_cast<const itk::VTKImageIO *>(&io) || dynamic_cast<const itk::TIFFImageIO *>(&io)) {
    store.file = header;  // a header before uncompressed voxels: at least the voxels' bytes
  }
  return store;
}

using gzipfiles::inflatedBytes;

void checkStoredBytes(const VoxelStore & store, const WrittenVolume & volume) {
  if (store.file.empty()) {
    return;
  }
  const std::uint64_t needed = store.offset + volume.voxelBytes();
  const std::string name = fs::path(store.file).filename().string();
  if (store.compressed) {
    const std::uint64_t inflated = inflatedBytes(store.file, needed);
    if (inflated < needed) {
      throwIncomplete("'" + name + "' decompresses to " + std::to_string(inflated) + " bytes, not the " +
                      std::to_string(needed) + kNoRoom);
    }
    return;
  }
  std::error_code error;
  const std::uintmax_t bytes = fs::file_size(store.file, error);
  if (error || bytes < needed) {
    throwIncomplete("'" + name + "' holds " + std::to_string(error ? 0 : bytes) + " bytes, not the " +
                    std::to_string(needed) + kNoRoom);
  }
}

// ITK's reader of the format must read the header back with the volume's extents
// (extents beyond those stored count as 1).
void checkHeaderReadsBack(const itk::ImageIOBase & io, const std::string & header, const WrittenVolume & volume) {
  const auto reader = itk::ImageIOBase::Pointer(dynamic_cast<itk::ImageIOBase *>(io.CreateAnother().GetPointer()));
  if (!reader || !reader->CanReadFile(header.c_str())) {
    throwIncomplete("its format's reader cannot open it again");
  }
  reader->SetFileName(header);
  try {
    reader->ReadImageInformation();
  } catch (const itk::ExceptionObject &) {
    throwIncomplete("its header cannot be read back");
  }
  for (unsigned axis = 0; axis < std::max(3u, reader->GetNumberOfDimensions()); ++axis) {
    const std::uint64_t stored = axis < reader->GetNumberOfDimensions() ? reader->GetDimensions(axis) : 1;
    const std::uint64_t given = axis < 3 ? volume.extents[axis] : 1;
    if (stored != given && volume.voxelCount() != 0) {
      throwIncomplete("its header reads back with other extents");
    }
  }
}

bool isNiftiAscii(const itk::ImageIOBase & io, const std::string & header) {
  return dynamic_cast<const itk::NiftiImageIO *>(&io) && names::endsWithNoCase(header, ".nia");
}

// Rewrites the lines of a text header that start with a key to "key<value>", every key in
// one read and one write of the file (a NIfTI-1 ASCII file holds its voxels too).
void rewriteHeaderLines(const std::string & file,
                        const std::vector<std::pair<std::string, std::string>> & keysAndValues) {
  std::string content;
  {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    content = text.str();
  }
  for (const auto & [key, value] : keysAndValues) {
    std::string::size_type at = 0;
    while ((at = content.find(key, at)) != std::string::npos) {
      if (at == 0 || content[at - 1] == '\n') {
        const auto end = content.find('\n', at);
        content.replace(at, end - at, key + value);
      }
      at += key.size();
    }
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) {
    throwIncomplete("its header could not be completed");
  }
}

}  // namespace

void refuseNameNoReaderOpens(const itk::ImageIOBase & io, const std::string & fileName) {
  if (dynamic_cast<const itk::StimulateImageIO *>(&io) && !endsWith(fileName, ".spr")) {
    throw itk::ExceptionObject(__FILE__, __LINE__,
                               "ITK reads Stimulate files only under a name ending in lower-case '.spr'; write it "
                               "under such a name.",
                               ITK_LOCATION);
  }
}

void refuseWriteThatCannotFit(const itk::ImageIOBase & io, const std::string & folder, const WrittenVolume & volume) {
  if (!dynamic_cast<const itk::HDF5ImageIO *>(&io)) {
    return;
  }
  const std::uint64_t needed = volume.voxelBytes() + (1u << 20);  // room for HDF5's own structures
  struct statvfs space = {};
  const bool knownSpace = statvfs(folder.c_str(), &space) == 0;
  const std::uint64_t available = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
  struct rlimit limit = {};
  const bool limited = getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  if ((knownSpace && available < needed) || (limited && limit.rlim_cur < needed)) {
    throw itk::ExceptionObject(__FILE__, __LINE__,
                               "Not enough room for an HDF5 file of " + std::to_string(needed) +
                                 " bytes (free space or the file-size limit); free some space or write "
                                 "another format.",
                               ITK_LOCATION);
  }
}

void recordResolvableNames(const itk::ImageIOBase & io, const std::string & header, const std::string & finalPath) {
  if (dynamic_cast<const itk::StimulateImageIO *>(&io)) {
    const std::optional<std::string> data = field(headerFields(header, ':', "stimFileName"), "stimFileName");
    if (data) {
      rewriteHeaderLines(header, {{"stimFileName: ", fs::path(*data).filename().string()}});
    }
  } else if (isNiftiAscii(io, header)) {
    const std::string absolute = "'" + fs::absolute(finalPath).lexically_normal().string() + "'";
    rewriteHeaderLines(header, {{"  header_filename = ", absolute}, {"  image_filename = ", absolute}});
  }
}

void checkWrittenFiles(const itk::ImageIOBase & io, const std::string & header, const WrittenVolume & volume) {
  std::error_code error;
  if (fs::file_size(header, error) == 0 || error) {
    throwIncomplete("the file is empty or missing");
  }
  checkStoredBytes(voxelStore(io, header, volume), volume);
  if (!isNiftiAscii(io, header)) {  // ITK reads no NIfTI-1 ASCII; the NIfTI library read it above
    checkHeaderReadsBack(io, header, volume);
  }
}

}  // namespace voxscribe
