#include "header_guards.hpp"

#include "volume_reader.hpp"
#include "name_suffix.hpp"

#include <itkImageFileReader.h>
#include <nifti1_io.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace voxfetch::detail {

using names::endsWithNoCase;

namespace {

// ---------------------------------------------------------------------------------------
// ITK's MetaImage code keeps ten dimensions in fixed arrays and reads as many values as
// the header's NDims says: a negative NDims makes it loop almost forever, one above ten
// writes beyond those arrays. Such a header is refused before ITK parses it.
constexpr long kMetaImageMaxDimensions = 10;

// ITK's VTK IO reads the first lines of a .vtk file (version, title, ASCII or BINARY, the
// dataset's kind) whole, however long; they are short in every VTK file (the title has
// at most 256 characters).
constexpr int kVtkFirstLines = 4;
constexpr std::size_t kLongestVtkHeaderLine = 4096;

}  // namespace

// The value of a MetaImage header field ("Key = value"); nothing once the header ends
// (ElementDataFile is its last field) or the text turns into binary data. `headerBytes`,
// when given, receives the length of the header text.
std::optional<std::string> metaImageField(const std::string & fileName, const std::string & key,
                                          std::uint64_t * headerBytes) {
  std::ifstream header(fileName, std::ios::binary);
  // Lines are read into a bounded buffer: a longer one (a file of zeros, say) ends the
  // header instead of being read whole into memory.
  char buffer[4096];
  for (int lines = 0; lines < 1000 && header.getline(buffer, sizeof buffer); ++lines) {
    const std::string line(buffer);
    const auto equals = line.find('=');
    const auto keyEnd = line.find_first_of(" =\t");
    const bool last = line.compare(0, keyEnd, "ElementDataFile") == 0;
    if (last && headerBytes) {
      *headerBytes = static_cast<std::uint64_t>(header.tellg());
    }
    if (equals != std::string::npos && line.compare(0, keyEnd, key) == 0) {
      return line.substr(equals + 1);
    }
    if (last) {
      break;
    }
  }
  return std::nullopt;
}

// The NIfTI library's reading of a header (no voxels), quietly: the library prints its
// complaints on stderr unless told not to, and a module prints nothing.
std::unique_ptr<nifti_image, void (*)(nifti_image *)> niftiHeader(const std::string & fileName) {
  nifti_set_debug_level(0);
  return {nifti_image_read(fileName.c_str(), 0), nifti_image_free};
}

void refuseUnsafeMetaImageHeader(const std::string & fileName) {
  if (!endsWithNoCase(fileName, ".mha") && !endsWithNoCase(fileName, ".mhd")) {
    return;
  }
  const std::optional<std::string> value = metaImageField(fileName, "NDims");
  const long dimensions = value ? std::strtol(value->c_str(), nullptr, 10) : 0;
  if (value && (dimensions < 1 || dimensions > kMetaImageMaxDimensions)) {
    throw itk::ExceptionObject(__FILE__, __LINE__,
                               "The MetaImage header gives NDims =" + *value + "; it must be 1 to " +
                                 std::to_string(kMetaImageMaxDimensions) + ".",
                               ITK_LOCATION);
  }
}

void refuseUnboundedVtkHeader(const std::string & fileName) {
  if (!endsWithNoCase(fileName, ".vtk")) {
    return;
  }
  std::ifstream in(fileName, std::ios::binary);
  char line[kLongestVtkHeaderLine];
  int found = 0;
  for (int scanned = 0; found < kVtkFirstLines && scanned < 10000; ++scanned) {
    if (!in.getline(line, sizeof line)) {
      if (in.eof()) {
        return;  // the file ends: ITK reports what is missing
      }
      throw itk::ExceptionObject(__FILE__, __LINE__,
                                 "Line " + std::to_string(found + 1) + " of the VTK header does not end within " +
                                   std::to_string(kLongestVtkHeaderLine) + " bytes: this is not a VTK file.",
                                 ITK_LOCATION);
    }
    found += line[0] != '\0' && std::string(line) != "\r";  // ITK passes over empty lines
  }
}

namespace {

bool allFinite(const float * values, std::size_t count) {
  return std::all_of(values, values + count, [](float v) { return std::isfinite(v); });
}

// The NIfTI library's reading of the header, which parses its numbers without using them.
// Only the axes that the file has count: the NIfTI standard has readers ignore the
// pixdim slots beyond dim[0] (pixdim[0] is the sign qfac, parsed as 1 unless negative),
// and so does ITK.
void refuseNonFiniteNiftiGeometry(const std::string & fileName) {
  nifti_set_debug_level(0);
  if (is_nifti_file(fileName.c_str()) < 0) {
    return;  // not NIfTI or Analyze: ITK's IOs report what they make of it
  }
  const auto header = niftiHeader(fileName);
  if (!header) {
    return;
  }
  const int axes = std::clamp(header->dim[0], 0, 7);
  bool finite = allFinite(header->pixdim + 1, static_cast<std::size_t>(axes));
  // qto_xyz scales column j by pixdim[j + 1]; column 3 is the offset.
  for (int column = 0; column < 4; ++column) {
    const bool used = column < axes || column == 3;
    for (int row = 0; row < 4 && used; ++row) {
      finite = finite && std::isfinite(header->qto_xyz.m[row][column]);
    }
  }
  const float quaternion[] = {header->quatern_b, header->quatern_c, header->quatern_d, header->qoffset_x,
                              header->qoffset_y, header->qoffset_z, header->qfac};
  if (!finite || !allFinite(quaternion, 7) || !allFinite(&header->sto_xyz.m[0][0], 16)) {
    throw itk::ExceptionObject(__FILE__, __LINE__,
                               "The NIfTI header's spacing or orientation (pixdim, quatern, srow) holds a value "
                               "that is not a finite number.",
                               ITK_LOCATION);
  }
}

// No format of voxfetch's recognises the file: says why, as ITK's reader would.
[[noreturn]] void refuseUnreadableFile(const std::string & fileName) {
  std::error_code error;
  const std::string why =
    fileName.empty()                                ? "No file name was given."
    : !std::filesystem::exists(fileName, error)     ? "The file does not exist."
    : std::filesystem::is_directory(fileName, error) ? "It is a folder, not a file."
                                                     : "No format that voxfetch reads recognises the file (tried: " +
                                                         itkformats::formatNames(readerFormats()) + ").";
  throw itk::ImageFileReaderException(__FILE__, __LINE__, why.c_str(), ITK_LOCATION);
}

}  // namespace

itk::ImageIOBase::Pointer readFiniteHeader(const std::string & fileName) {
  // ITK's NIfTI IO hands the header's matrices to VNL while it reads the header.
  refuseNonFiniteNiftiGeometry(fileName);
  const itk::ImageIOBase::Pointer io = itkformats::ioForReading(readerFormats(), fileName);
  if (!io) {
    refuseUnreadableFile(fileName);
  }
  io->SetFileName(fileName);
  io->ReadImageInformation();
  // What ITK inverts: each axis's direction scaled by its spacing, for the three axes (and
  // the three components of each direction) that a 3-D image takes from the file.
  for (unsigned axis = 0; axis < std::min(io->GetNumberOfDimensions(), 3u); ++axis) {
    const std::vector<double> direction = io->GetDirection(axis);
    const double spacing = io->GetSpacing(axis);
    const auto end = direction.begin() + std::min<std::size_t>(direction.size(), 3);
    if (!std::isfinite(spacing) || !std::isfinite(io->GetOrigin(axis)) ||
        !std::all_of(direction.begin(), end, [&](double v) { return std::isfinite(v * spacing); })) {
      throw itk::ExceptionObject(__FILE__, __LINE__,
                                 "The header's spacing, origin or direction along axis " + std::to_string(axis) +
                                   " is not a finite number.",
                                 ITK_LOCATION);
    }
  }
  return io;
}

}  // namespace voxfetch::detail
