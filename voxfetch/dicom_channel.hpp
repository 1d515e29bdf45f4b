// What voxfetch and its DICOM reader program (voxfetch_dicom_reader) say to each other.
//
// GDCM, which reads DICOM for ITK, ends the whole process through assert() on some
// files, so voxfetch never runs it in the host: the program reads the file with ITK's
// GDCM image IO and hands over what that IO reports, over a socket that is its
// descriptor kChannelDescriptor (its standard output may carry libraries' messages):
//
//   program -> voxfetch   a Reply: notDicom (GDCM does not read the file), failure (a
//                         text: the IO's exception) or header (an ImageHeader)
//   voxfetch -> program   after a header, kSendVoxels to get the voxels, or nothing
//                         (the socket is closed) when they are not needed
//   program -> voxfetch   failure, or voxels: a byte count, then the bytes as the IO's
//                         Read delivers them
//
// Both ends are built from the same sources; kProtocol guards against a program of
// another build.
#pragma once

#include <itkImageIOBase.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace voxfetch::dicom {

constexpr std::uint32_t kProtocol = 0x76786431;  // "vxd1"
constexpr char kSendVoxels = 'V';
constexpr int kChannelDescriptor = 3;

enum class Reply : std::uint8_t { notDicom = 1, failure = 2, header = 3, voxels = 4 };

// Everything of an image IO's state that ITK's image file reader uses.
struct ImageHeader {
  std::vector<std::uint64_t> dimensions;
  std::vector<double> spacing;
  std::vector<double> origin;
  std::vector<std::vector<double>> direction;  // one vector per axis
  std::int32_t componentType = 0;
  std::int32_t pixelType = 0;
  std::uint32_t components = 0;

  // Bit for bit: a NaN spacing equals itself.
  bool operator==(const ImageHeader & other) const;
  bool operator!=(const ImageHeader & other) const { return !(*this == other); }
};

ImageHeader headerOf(const itk::ImageIOBase & io);
void applyHeader(const ImageHeader & header, itk::ImageIOBase & io);

// The end of a socket, read and written in whole values. Throws Channel::Closed when the
// other end is gone before a value is complete, or announces more than any real message
// holds.
class Channel {
public:
  struct Closed {};

  explicit Channel(int fd) : fd_(fd) {}

  void writeBytes(const void * data, std::size_t count);
  void readBytes(void * data, std::size_t count);

  template <typename T>
  void write(T value) {
    writeBytes(&value, sizeof value);
  }
  template <typename T>
  T read() {
    T value{};
    readBytes(&value, sizeof value);
    return value;
  }
  void writeText(const std::string & text);
  std::string readText();
  void writeHeader(const ImageHeader & header);
  ImageHeader readHeader();

private:
  int fd_;
};

}  // namespace voxfetch::dicom
