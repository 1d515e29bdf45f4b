// Plain ITK reading a file, as the tests' oracle: itk::ImageFileReader<itk::Image<int,3>>
// and nothing else, with every image format that ITK registers by itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plainitk {

struct Volume {
  double spacing[3];
  double origin[3];
  double direction[9];  // row by row
  std::uint32_t size[3];
  std::vector<std::int32_t> voxels;  // x fastest
};

// ITK's own registration of its format factories runs when this library is linked in;
// calling this makes sure it is. Writers in the same program then find the formats too.
void registerFormats();

// Throws ITK's exception when plain ITK cannot read the file.
Volume read(const std::string & fileName);

}  // namespace plainitk
