/*
 * Carries image headers, texts and raw values over a descriptor, and moves a header out of or into
 * an ITK image IO. Every composite message goes through writeBytes and readBytes, which transfer
 * the full count or throw Closed. Values travel untagged in the machine's own byte layout, so a
 * reader must take them in exactly the order and types the writer used. After Closed the position
 * in the stream is unknown.
 */
#include "dicom_channel.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace voxfetch::dicom {
namespace {

// Bounds on what a message may announce, far above anything real: a damaged message
// must not make the reader allocate gigabytes.
constexpr std::uint32_t kMaxDimensions = 64;
constexpr std::uint32_t kMaxTextBytes = 1 << 20;

// Comparing bytes makes 0.0 and -0.0 differ, unlike ==. Empty vectors skip memcmp because their
// data() may be null.
bool sameBits(const std::vector<double> & a, const std::vector<double> & b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

bool ImageHeader::operator==(const ImageHeader & other) const {
  const auto sameDirection = [&] {
    // The sizes are compared first because this form of std::equal would run past the end of a
    // shorter second range.
    return direction.size() == other.direction.size() &&
           std::equal(direction.begin(), direction.end(), other.direction.begin(), sameBits);
  };
  return dimensions == other.dimensions && sameBits(spacing, other.spacing) && sameBits(origin, other.origin) &&
         sameDirection() && componentType == other.componentType && pixelType == other.pixelType &&
         components == other.components;
}

ImageHeader headerOf(const itk::ImageIOBase & io) {
  ImageHeader header;
  for (unsigned axis = 0; axis < io.GetNumberOfDimensions(); ++axis) {
    header.dimensions.push_back(io.GetDimensions(axis));
    header.spacing.push_back(io.GetSpacing(axis));
    header.origin.push_back(io.GetOrigin(axis));
    header.direction.push_back(io.GetDirection(axis));
  }
  header.componentType = static_cast<std::int32_t>(io.GetComponentType());
  header.pixelType = static_cast<std::int32_t>(io.GetPixelType());
  header.components = io.GetNumberOfComponents();
  return header;
}

void applyHeader(const ImageHeader & header, itk::ImageIOBase & io) {
  const auto axes = static_cast<unsigned>(header.dimensions.size());
  // This sizes the IO's per-axis arrays, so it comes before the setters that index them. The
  // header's spacing, origin and direction need an entry for each dimension.
  io.SetNumberOfDimensions(axes);
  for (unsigned axis = 0; axis < axes; ++axis) {
    io.SetDimensions(axis, header.dimensions[axis]);
    io.SetSpacing(axis, header.spacing[axis]);
    io.SetOrigin(axis, header.origin[axis]);
    io.SetDirection(axis, header.direction[axis]);
  }
  io.SetComponentType(static_cast<itk::IOComponentEnum>(header.componentType));
  io.SetPixelType(static_cast<itk::IOPixelEnum>(header.pixelType));
  io.SetNumberOfComponents(header.components);
}

void Channel::writeBytes(const void * data, std::size_t count) {
  const auto * bytes = static_cast<const char *>(data);
  while (count > 0) {
    // send() on a socket: a reader that has gone away is an error here, not a SIGPIPE
    // that would end the host.
    ssize_t written = send(fd_, bytes, count, MSG_NOSIGNAL);
    // A descriptor that is not a socket, such as a pipe, refuses send(), so the same bytes go
    // through write(). The checks below then see that call's result and errno.
    if (written < 0 && errno == ENOTSOCK) {
      written = ::write(fd_, bytes, count);
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      throw Closed{};
    }
    // A call may take only part of the data: if 4 of 10 bytes go out, the next round sends the
    // other 6.
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
}

void Channel::readBytes(void * data, std::size_t count) {
  auto * bytes = static_cast<char *>(data);
  while (count > 0) {
    const ssize_t got = ::read(fd_, bytes, count);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Zero means the other end closed before the value was complete. A count of 0 never gets here,
    // so it cannot detect a closed peer.
    if (got <= 0) {
      throw Closed{};
    }
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
}

void Channel::writeText(const std::string & text) {
  // Longer text is cut to the limit that readText accepts. The minimum is taken before narrowing,
  // so a size of 2^32 + 5 gives 1048576 rather than wrapping to 5.
  const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), kMaxTextBytes));
  write(length);
  writeBytes(text.data(), length);
}

std::string Channel::readText() {
  const auto length = read<std::uint32_t>();
  if (length > kMaxTextBytes) {
    throw Closed{};
  }
  std::string text(length, '\0');
  readBytes(text.data(), length);
  return text;
}

// Counts precede the data they describe, and readHeader mirrors this order. Three axes of three
// cosines take 4 + 3 * (8 + 8 + 8 + 4 + 24) + 12 = 172 bytes.
void Channel::writeHeader(const ImageHeader & header) {
  write(static_cast<std::uint32_t>(header.dimensions.size()));
  for (std::size_t axis = 0; axis < header.dimensions.size(); ++axis) {
    write(header.dimensions[axis]);
    write(header.spacing[axis]);
    write(header.origin[axis]);
    write(static_cast<std::uint32_t>(header.direction[axis].size()));
    for (const double cosine : header.direction[axis]) {
      write(cosine);
    }
  }
  write(header.componentType);
  write(header.pixelType);
  write(header.components);
}

ImageHeader Channel::readHeader() {
  ImageHeader header;
  const auto axes = read<std::uint32_t>();
  // Exactly 64 axes still pass. Each round of the loop adds one entry to all four per-axis
  // vectors, which keeps them the equal length applyHeader relies on.
  if (axes > kMaxDimensions) {
    throw Closed{};
  }
  for (std::uint32_t axis = 0; axis < axes; ++axis) {
    header.dimensions.push_back(read<std::uint64_t>());
    header.spacing.push_back(read<double>());
    header.origin.push_back(read<double>());
    const auto cosines = read<std::uint32_t>();
    if (cosines > kMaxDimensions) {
      throw Closed{};
    }
    std::vector<double> direction(cosines);
    for (double & cosine : direction) {
      cosine = read<double>();
    }
    header.direction.push_back(std::move(direction));
  }
  header.componentType = read<std::int32_t>();
  header.pixelType = read<std::int32_t>();
  header.components = read<std::uint32_t>();
  return header;
}

}  // namespace voxfetch::dicom
