// The C++ side of bench_voxel_io.sh: what voxfetch and voxscribe cannot avoid, done with
// ITK alone. Also makes the files the benchmark reads.
//
//   bench_voxel_io_itk make SIZE FILE...         writes the int16 volume to each FILE
//   bench_voxel_io_itk read FILE CALLS           ITK's reader into its own image, then a copy out
//   bench_voxel_io_itk write FILE SIZE CALLS     ITK's writer on a float image already in memory, new files
//   bench_voxel_io_itk sum FILE                  the sum of a file's voxels, read as doubles
//   bench_voxel_io_itk fetch FILE                peak memory of voxfetch's work functions
//
// The files hold SIZE^3 int16 voxels int16Value(x, y, z); the written image holds
// floatValue(x, y, z), the volume that bench_voxel_io.sh gives voxscribe. read and write
// print "seconds S" (the median over the calls) and "sum N", the sum of the voxels read or
// written, which the script compares with what the modules read and wrote.
#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageRegionIterator.h>
#include <itkNiftiImageIOFactory.h>

#include "volume_reader.hpp"
#include "median_seconds.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

using ReadImage = itk::Image<int, 3>;
using WriteImage = itk::Image<float, 3>;

// A smooth pattern with some noise on top, so that gzip does about as well as on a scan
// rather than on a constant or a pure ramp.
std::int16_t int16Value(std::int64_t x, std::int64_t y, std::int64_t z) {
  const std::int64_t noise = ((x * 73856093) ^ (y * 19349663) ^ (z * 83492791)) % 64;
  return static_cast<std::int16_t>((31 * x + 17 * y + 7 * z) % 2000 + noise - 1000);
}

// The volume the script writes: in the host, mod(31 r + 17 c + 7 s, 1000) / 8 with
// host indices from 0 and image pixel (x, y, z) = host element (r, c, s) = (x, y, z).
float floatValue(std::int64_t x, std::int64_t y, std::int64_t z) {
  return static_cast<float>((31 * x + 17 * y + 7 * z) % 1000) / 8.0f;
}

template <typename Image, typename Value>
typename Image::Pointer filledImage(std::size_t n, Value value) {
  const auto image = Image::New();
  image->SetRegions(typename Image::SizeType{{n, n, n}});
  image->Allocate();
  for (itk::ImageRegionIterator<Image> it(image, image->GetBufferedRegion()); !it.IsAtEnd(); ++it) {
    const auto index = it.GetIndex();
    it.Set(value(index[0], index[1], index[2]));
  }
  return image;
}

template <typename Image>
void writeImage(const typename Image::Pointer & image, const std::string & fileName) {
  const auto writer = itk::ImageFileWriter<Image>::New();
  writer->SetFileName(fileName);
  writer->SetInput(image);
  writer->Update();
}

// A "VmRSS:"-style field of /proc/self/status, in KiB.
long residentKib(const std::string & field) {
  std::ifstream status("/proc/self/status");
  std::string word;
  long kib = -1;
  while (status >> word && word != field) {
  }
  status >> kib;
  return kib;
}

int makeFiles(std::size_t n, char ** fileNames, int count) {
  using FileImage = itk::Image<std::int16_t, 3>;
  const FileImage::Pointer image = filledImage<FileImage>(n, int16Value);
  std::for_each(fileNames, fileNames + count, [&](const char * fileName) { writeImage<FileImage>(image, fileName); });
  return 0;
}

// One read as a host module without an imported buffer would do it: ITK allocates its
// image, decodes into it, and the voxels are copied out into a plain buffer (allocated
// and touched beforehand, since the script times the host creating its array apart).
int timeRead(const std::string & fileName, int calls) {
  std::vector<std::int32_t> plain;
  const double seconds = medianSeconds(calls, [&] {
    const auto reader = itk::ImageFileReader<ReadImage>::New();
    reader->SetFileName(fileName);
    reader->Update();
    const ReadImage * image = reader->GetOutput();
    const std::size_t count = image->GetBufferedRegion().GetNumberOfPixels();
    plain.resize(count);
    std::memcpy(plain.data(), image->GetBufferPointer(), count * sizeof(std::int32_t));
  });
  std::printf("seconds %.4f\nsum %lld\n", seconds,
              static_cast<long long>(std::accumulate(plain.begin(), plain.end(), 0LL)));
  return 0;
}

// Each call writes FILE anew: it is removed after each call (untimed), so that the write
// neither replaces a file (which costs the freeing of its blocks, on either side) nor
// piles up dirty pages that slow the next calls down. voxscribe does the same in the
// script. The last file written is kept.
int timeWrite(const std::string & fileName, std::size_t n, int calls) {
  const WriteImage::Pointer image = filledImage<WriteImage>(n, floatValue);
  const double seconds = medianSeconds(calls, [&] { writeImage<WriteImage>(image, fileName); },
                                       [&] { std::filesystem::remove(fileName); });
  const float * voxels = image->GetBufferPointer();
  const double sum = std::accumulate(voxels, voxels + n * n * n, 0.0);
  std::printf("seconds %.4f\nsum %.1f\n", seconds, sum);
  return 0;
}

// The memory voxfetch itself needs for one read: its two passes into a buffer created as
// the host creates its arrays (zeroed, untouched until written). The host then copies
// the array it is handed (Octave does), which bench_voxel_io.sh measures apart. Prints
// "peak_kib N", the growth of the resident high-water mark, reset just before.
int fetchPeak(const char * fileName) {
  float spacing[3], origin[3];
  double direction[9];
  std::uint32_t size[3];
  voxfetch::readVolumeGeometry(fileName, spacing, origin, direction, size);  // loads ITK's IOs
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = residentKib("VmRSS:");
  voxfetch::readVolumeGeometry(fileName, spacing, origin, direction, size);
  const std::size_t count = std::size_t{size[0]} * size[1] * size[2];
  const std::unique_ptr<std::int32_t, decltype(&std::free)> voxels(
    static_cast<std::int32_t *>(std::calloc(count, sizeof(std::int32_t))), &std::free);
  voxfetch::readVolumeVoxels(fileName, size, voxels.get());
  std::printf("peak_kib %ld\n", residentKib("VmHWM:") - before);
  return 0;
}

// Checks what voxscribe wrote without going through voxfetch, which returns integers.
int sumFile(const std::string & fileName) {
  using SumImage = itk::Image<double, 3>;
  const auto reader = itk::ImageFileReader<SumImage>::New();
  reader->SetFileName(fileName);
  reader->Update();
  const double * voxels = reader->GetOutput()->GetBufferPointer();
  std::printf("sum %.1f\n", std::accumulate(voxels, voxels + reader->GetOutput()->GetBufferedRegion().GetNumberOfPixels(), 0.0));
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_voxel_io_itk make SIZE FILE... | read FILE CALLS | write FILE SIZE CALLS | sum FILE | fetch FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char ** argv) {
  // The project registers its image IOs itself instead of through ITK's generated
  // registration, so the NIfTI IO is registered here by hand.
  itk::NiftiImageIOFactory::RegisterOneFactory();
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "make" && argc >= 4) {
      return makeFiles(std::strtoul(argv[2], nullptr, 10), argv + 3, argc - 3);
    }
    if (command == "read" && argc == 4) {
      return timeRead(argv[2], std::atoi(argv[3]));
    }
    if (command == "fetch" && argc == 3) {
      return fetchPeak(argv[2]);
    }
    if (command == "sum" && argc == 3) {
      return sumFile(argv[2]);
    }
    if (command == "write" && argc == 5) {
      return timeWrite(argv[2], std::strtoul(argv[3], nullptr, 10), std::atoi(argv[4]));
    }
  } catch (const itk::ExceptionObject & e) {
    std::fprintf(stderr, "bench_voxel_io_itk: %s\n", e.GetDescription());
    return 1;
  }
  return usage();
}
