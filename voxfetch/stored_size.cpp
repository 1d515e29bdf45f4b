#include "stored_size.hpp"

#include "header_guards.hpp"

#include "memory_limit.hpp"
#include "volume_reader.hpp"
#include "inflated_length.hpp"
#include "name_suffix.hpp"

#include <itkImageFileReader.h>
#include <itkMetaImageIO.h>
#include <itkNiftiImageIO.h>
#include <itkNrrdImageIO.h>
#include <NrrdIO.h>
#include <metaImage.h>
#include <nifti1_io.h>
#include <znzlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace voxfetch::detail {

using names::endsWithNoCase;
using names::equalsNoCase;

namespace {

// ---------------------------------------------------------------------------------------
// The size a header claims, checked before anyone allocates room for it. A damaged
// header can claim terabytes in a file of a few hundred bytes; the claim is compared
// with what the file can hold at most, which depends on how the voxels are stored.
enum class Packing {
  raw,          // the voxels' bytes as they are, after `offset` header bytes
  deflate,      // zlib/gzip streams
  hexText,      // two hexadecimal digits per byte
  decimalText,  // numbers separated by white space
};

// Where a format keeps its voxels. No files: the format's reader does not tell us, or
// packs them in a way without a useful bound; only the size limits apply then.
struct VoxelStore {
  std::vector<std::string> files;
  Packing packing = Packing::raw;
  std::uint64_t offset = 0;
  // The bytes of voxel data that the format's own library reads, when it says: what the
  // file stores, which is not always what the IO hands out (ITK's NIfTI IO reports
  // scaled int16 voxels as float). Else the IO's voxels times their size.
  std::optional<std::uint64_t> dataBytes;
  // One gzip file holding header and voxels (.nii.gz), which ITK's NIfTI code fills up
  // with zeros when the stream ends early: its length is measured by decompressing.
  bool measureInflated = false;
};

// zlib's deflate never compresses better than 1032:1, so n compressed bytes decode to at
// most 1032·n bytes; no need to decompress to refuse a claim beyond that.
constexpr std::uint64_t kDeflateMaxRatio = 1032;

std::optional<std::uint64_t> checkedProduct(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    return std::nullopt;
  }
  return product;
}


// NIfTI and Analyze: the library that ITK reads them with names the data file (.nii
// itself, or the .img beside a .hdr; ITK's IO takes "x.img.gz" when there is no "x.img"),
// the offset of the voxels in it, and their stored type and count.
VoxelStore niftiStore(const std::string & fileName) {
  VoxelStore store;
  const auto header = niftiHeader(fileName);
  if (header && header->iname) {
    std::string dataFile = header->iname;
    std::error_code ignored;
    if (!std::filesystem::exists(dataFile, ignored) && std::filesystem::exists(dataFile + ".gz", ignored)) {
      dataFile += ".gz";
    }
    store.files.push_back(dataFile);
    store.dataBytes = checkedProduct(header->nvox, static_cast<std::uint64_t>(std::max(header->nbyper, 0)));
    store.packing = nifti_is_gzfile(dataFile.c_str()) ? Packing::deflate : Packing::raw;
    store.offset = static_cast<std::uint64_t>(std::max(header->iname_offset, 0));
    store.measureInflated = store.packing == Packing::deflate;
  }
  return store;
}

// MetaImage: the header names its data file, "LOCAL" when the voxels follow the header
// (from the end of its text); "BinaryData = False" keeps them as decimal text. Lists and
// numbered series of data files are not followed.
VoxelStore metaImageStore(itk::MetaImageIO & io, const std::string & fileName) {
  VoxelStore store;
  const MetaImage * meta = io.GetMetaImagePointer();
  const std::string data = meta->ElementDataFileName();
  if (data.empty() || data.find_first_of("% ") != std::string::npos || equalsNoCase(data, "list")) {
    return store;
  }
  const std::filesystem::path dataPath(data);
  // HeaderSize, when positive, skips that many bytes before the voxels.
  store.offset = static_cast<std::uint64_t>(std::max(meta->HeaderSize(), 0));
  if (equalsNoCase(data, "local")) {
    std::uint64_t headerBytes = 0;
    metaImageField(fileName, "ElementDataFile", &headerBytes);
    store.files.push_back(fileName);
    store.offset = std::max(store.offset, headerBytes);
  } else if (dataPath.is_absolute()) {
    store.files.push_back(data);
  } else {
    store.files.push_back((std::filesystem::path(fileName).parent_path() / dataPath).string());
  }
  store.packing = !meta->BinaryData()      ? Packing::decimalText
                  : meta->CompressedData() ? Packing::deflate
                                           : Packing::raw;
  return store;
}

// Whether a numbered series' name format takes one integer and nothing else ("p%03d.raw"),
// so that it can be handed to snprintf with one.
bool isIntegerFormat(const std::string & format) {
  int conversions = 0;
  for (std::size_t at = format.find('%'); at != std::string::npos; at = format.find('%', at)) {
    if (format.compare(at, 2, "%%") == 0) {
      at += 2;
      continue;
    }
    const std::size_t end = format.find_first_not_of("-+ 0#123456789", at + 1);
    if (end == std::string::npos || std::string("diouxX").find(format[end]) == std::string::npos) {
      return false;
    }
    ++conversions;
    at = end + 1;
  }
  return conversions == 1;
}

// The detached data files that a NRRD header names, as the NRRD library opens them: a
// relative name lies in the header's folder; "data file: p%d.raw 1 3 1" names p1.raw,
// p2.raw and p3.raw. Nothing when the names cannot be counted.
std::vector<std::string> nrrdDataFiles(const NrrdIoState & state, const std::string & fileName) {
  const std::filesystem::path folder = std::filesystem::path(fileName).parent_path();
  const auto resolved = [&](const std::string & name) {
    const std::filesystem::path path(name);
    return path.is_absolute() ? name : (folder / path).string();
  };
  std::vector<std::string> files;
  if (state.dataFNFormat != nullptr) {
    const long step = state.dataFNStep;
    // The library refuses a series whose count does not match the sizes; this bound only
    // keeps a damaged header from listing billions of names here.
    constexpr long kMaxSeriesFiles = 1L << 20;
    const long count = step == 0 ? 0 : (static_cast<long>(state.dataFNMax) - state.dataFNMin) / step + 1;
    if (count <= 0 || count > kMaxSeriesFiles || !isIntegerFormat(state.dataFNFormat)) {
      return {};
    }
    std::vector<char> name(std::strlen(state.dataFNFormat) + 32);
    for (long k = 0; k < count; ++k) {
      std::snprintf(name.data(), name.size(), state.dataFNFormat, static_cast<int>(state.dataFNMin + k * step));
      files.push_back(resolved(name.data()));
    }
    return files;
  }
  for (unsigned k = 0; k < state.dataFNArr->len; ++k) {
    files.push_back(resolved(state.dataFN[k]));
  }
  return files;
}

// NRRD: the header is read again by the library that ITK reads it with (without the
// voxels); it names the detached data files, if any, the encoding and the stored type.
// Throws SizeTooLargeError for an extent that ITK would cut to 32 bits.
VoxelStore nrrdStore(const std::string & fileName) {
  VoxelStore store;
  const std::unique_ptr<Nrrd, Nrrd * (*)(Nrrd *)> nrrd(nrrdNew(), nrrdNuke);
  const std::unique_ptr<NrrdIoState, NrrdIoState * (*)(NrrdIoState *)> state(nrrdIoStateNew(), nrrdIoStateNix);
  nrrdIoStateSet(state.get(), nrrdIoStateSkipData, 1);
  if (nrrdLoad(nrrd.get(), fileName.c_str(), state.get()) != 0) {
    std::free(biffGetDone(NRRD));  // the library's error text, not needed: ITK read this header
    return store;
  }
  // ITK keeps 32 bits of each extent, so 2^32 + 1 voxels would pass below as one, and
  // the library would then make room for all of them while reading.
  for (unsigned axis = 0; axis < nrrd->dim; ++axis) {
    if (nrrd->axis[axis].size > std::numeric_limits<std::uint32_t>::max()) {
      throw SizeTooLargeError(__FILE__, __LINE__,
                              "The header claims " + std::to_string(nrrd->axis[axis].size) + " voxels along axis " +
                                std::to_string(axis) + ", beyond the 32-bit sizes that voxfetch returns.",
                              ITK_LOCATION);
    }
  }
  if (state->encoding == nrrdEncodingRaw) {
    store.packing = Packing::raw;
  } else if (state->encoding == nrrdEncodingGzip) {
    store.packing = Packing::deflate;
  } else if (state->encoding == nrrdEncodingHex) {
    store.packing = Packing::hexText;
  } else if (state->encoding == nrrdEncodingAscii) {
    store.packing = Packing::decimalText;
  } else {
    return store;
  }
  store.dataBytes = checkedProduct(nrrdElementNumber(nrrd.get()), nrrdElementSize(nrrd.get()));
  if (state->dataFNFormat == nullptr && state->dataFNArr->len == 0) {
    store.files.push_back(fileName);
  } else {
    store.files = nrrdDataFiles(*state, fileName);
  }
  return store;
}

VoxelStore voxelStore(itk::ImageIOBase & io, const std::string & fileName) {
  if (dynamic_cast<itk::NiftiImageIO *>(&io)) {
    return niftiStore(fileName);
  }
  if (auto * meta = dynamic_cast<itk::MetaImageIO *>(&io)) {
    return metaImageStore(*meta, fileName);
  }
  if (dynamic_cast<itk::NrrdImageIO *>(&io)) {
    return nrrdStore(fileName);
  }
  return {};
}

// Whether `fileBytes` bytes packed this way can hold `voxels` voxels of `dataBytes`
// bytes in all.
bool canHold(const VoxelStore & store, std::uint64_t fileBytes, std::uint64_t dataBytes, std::uint64_t voxels) {
  const std::uint64_t afterOffset = fileBytes - std::min(store.offset, fileBytes);
  switch (store.packing) {
    case Packing::raw:
      return dataBytes <= afterOffset;
    case Packing::deflate:
      return dataBytes <= checkedProduct(fileBytes, kDeflateMaxRatio).value_or(UINT64_MAX);
    case Packing::hexText:
      return dataBytes <= fileBytes / 2;
    case Packing::decimalText:  // at least one digit per value and a separator between two
      return voxels <= (afterOffset + 1) / 2;
  }
  return true;
}

// The size the header claims, and what holding it takes.
struct SizeClaim {
  std::string extents;  // "4 x 3 x 2", every dimension of the file
  std::optional<std::uint64_t> voxels;         // in every dimension of the file
  std::optional<std::uint64_t> storedBytes;    // those voxels as the file stores them
  std::optional<std::uint64_t> volumeBytes;    // the first three dimensions as int32
  std::uint64_t voxelBytes = 0;
  bool extentBeyond32Bits = false;
};

SizeClaim sizeClaim(const itk::ImageIOBase & io) {
  SizeClaim claim;
  claim.voxelBytes = static_cast<std::uint64_t>(io.GetComponentSize()) * io.GetNumberOfComponents();
  std::optional<std::uint64_t> voxels = 1, volumeVoxels = 1;
  for (unsigned d = 0; d < io.GetNumberOfDimensions(); ++d) {
    const std::uint64_t extent = io.GetDimensions(d);
    claim.extents += (d == 0 ? "" : " x ") + std::to_string(extent);
    voxels = voxels ? checkedProduct(*voxels, extent) : std::nullopt;
    if (d < 3) {
      volumeVoxels = volumeVoxels ? checkedProduct(*volumeVoxels, extent) : std::nullopt;
      claim.extentBeyond32Bits |= extent > std::numeric_limits<std::uint32_t>::max();
    }
  }
  claim.voxels = voxels;
  claim.storedBytes = voxels ? checkedProduct(*voxels, claim.voxelBytes) : std::nullopt;
  claim.volumeBytes = volumeVoxels ? checkedProduct(*volumeVoxels, sizeof(std::int32_t)) : std::nullopt;
  return claim;
}

// What a read holds at its peak: the int32 array, and beside it first the voxels as ITK
// decodes them from the file, then the host's copy of the array it is handed (Octave
// copies the array a module returns into one of its own).
void refuseUnholdableSize(const SizeClaim & claim) {
  const auto fail = [&](const std::string & why) {
    throw SizeTooLargeError(__FILE__, __LINE__, "The header claims " + claim.extents + " voxels, " + why + ".",
                            ITK_LOCATION);
  };
  if (claim.extentBeyond32Bits) {
    fail("an extent beyond the 32-bit sizes that voxfetch returns");
  }
  if (!claim.storedBytes || !claim.volumeBytes ||
      std::max(*claim.storedBytes, *claim.volumeBytes) > UINT64_MAX - *claim.volumeBytes) {
    fail("more bytes than a 64-bit size can count");
  }
  const std::uint64_t needed = *claim.volumeBytes + std::max(*claim.storedBytes, *claim.volumeBytes);
  const MemoryRoom room = memoryRoomLeft();
  if (needed > room.bytes) {
    fail("which take " + std::to_string(needed) + " bytes to read (the int32 array and, beside it, the voxels as " +
         "stored or the host's copy of the array), more than the " + std::to_string(room.bytes) +
         " bytes that " + room.limitedBy + " leaves");
  }
}

std::uint64_t totalFileBytes(const std::vector<std::string> & files) {
  std::uint64_t total = 0;
  for (const std::string & file : files) {
    std::error_code missing;  // a missing data file holds nothing
    const std::uintmax_t bytes = std::filesystem::file_size(file, missing);
    total += missing ? 0 : static_cast<std::uint64_t>(bytes);
  }
  return total;
}

using gzipfiles::inflatedBytes;

[[noreturn]] void throwFileTooShort(const SizeClaim & claim, const std::string & holds) {
  throw FileTooShortError(__FILE__, __LINE__,
                          "The header claims " + claim.extents + " voxels of " + std::to_string(claim.voxelBytes) +
                            " bytes (" + std::to_string(*claim.storedBytes) + " bytes), but " + holds + ".",
                          ITK_LOCATION);
}

// The claim in the file's own terms: the voxel data as the format stores them, where the
// format's library says how much that is.
SizeClaim storedClaim(SizeClaim claim, const VoxelStore & store) {
  if (store.dataBytes && claim.voxels) {
    claim.storedBytes = store.dataBytes;
    claim.voxelBytes = *claim.voxels == 0 ? 0 : *store.dataBytes / *claim.voxels;
  }
  return claim;
}

void refuseMoreVoxelsThanStored(const SizeClaim & ioClaim, const VoxelStore & store, const std::string & fileName) {
  const SizeClaim claim = storedClaim(ioClaim, store);
  if (store.files.empty() || !claim.storedBytes || *claim.storedBytes == 0) {
    return;
  }
  const std::uint64_t stored = totalFileBytes(store.files);
  if (canHold(store, stored, *claim.storedBytes, *claim.voxels)) {
    return;
  }
  const bool ownFile = store.files.size() == 1 && store.files[0] == fileName;
  std::ostringstream text;
  text << (ownFile ? "the file holds " : "the data file(s) it names hold ") << stored << " bytes";
  if (store.packing == Packing::deflate) {
    text << " of compressed data, which decompress to at most " << stored * kDeflateMaxRatio << " bytes";
  } else if (store.packing == Packing::hexText) {
    text << " of hexadecimal text, room for at most " << stored / 2 << " bytes";
  } else if (store.packing == Packing::decimalText) {
    text << " of decimal text, room for at most " << (stored - std::min(store.offset, stored) + 1) / 2 << " values";
  } else if (store.offset > 0) {
    text << " (the voxels start at byte " << store.offset << ")";
  }
  throwFileTooShort(claim, text.str());
}

}  // namespace

void refuseImpossibleSize(itk::ImageIOBase & io, const std::string & fileName) {
  const SizeClaim claim = sizeClaim(io);
  refuseUnholdableSize(claim);
  refuseMoreVoxelsThanStored(claim, voxelStore(io, fileName), fileName);
}

std::future<void> checkInflatedLength(itk::ImageIOBase & io, const std::string & fileName) {
  const VoxelStore store = voxelStore(io, fileName);
  const SizeClaim claim = storedClaim(sizeClaim(io), store);
  if (!store.measureInflated || store.files.empty() || !claim.storedBytes) {
    return {};
  }
  // Counting decompresses the whole stream, as long as the read itself: it runs beside
  // the read, on another thread, so that it costs no time of the call.
  return std::async(std::launch::async, [claim, store] {
    const std::uint64_t needed = store.offset + *claim.storedBytes;
    const std::uint64_t inflated = inflatedBytes(store.files[0], needed);
    if (inflated < needed) {
      throwFileTooShort(claim, "the file decompresses to " + std::to_string(inflated) +
                                 " bytes, with the voxels from byte " + std::to_string(store.offset));
    }
  });
}

}  // namespace voxfetch::detail
