// The decompressed length of a gzip file, through the zlib wrapper of ITK's NIfTI library
// (link ITKznz): for checking that a compressed file holds all the bytes it should.
#pragma once

#include <znzlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gzipfiles {

// Counts the decompressed bytes of `file` up to `enough` (0 for a file that cannot be
// opened); a stream that ends early counts only what it holds.
inline std::uint64_t inflatedBytes(const std::string & file, std::uint64_t enough) {
  znzFile stream = znzopen(file.c_str(), "rb", 1);
  if (znz_isnull(stream)) {
    return 0;
  }
  std::vector<char> chunk(1 << 16);
  std::uint64_t total = 0;
  std::size_t got = 0;
  while (total < enough && (got = znzread(chunk.data(), 1, chunk.size(), stream)) > 0) {
    total += got;
  }
  znzclose(stream);
  return total;
}

}  // namespace gzipfiles
