// Writing one single-precision volume to an image file through ITK: the work function of
// voxscribe. Nothing here talks to the host.
#pragma once

#include <itkMacro.h>
#include <itkMatrix.h>

#include <cstddef>

namespace voxscribe {

// The spacing or direction cannot describe an image (a zero spacing, a singular
// direction); carries ITK's description.
class GeometryError : public itk::ExceptionObject {
public:
  using itk::ExceptionObject::ExceptionObject;
  const char * GetNameOfClass() const override { return "GeometryError"; }
};

// Writes the X×Y×Z volume `voxels` (column-major: the voxel at image index (x, y, z) at
// position x + X·(y + Y·z)) with its spacing and origin (x, y, z) and its direction matrix
// (element [row][column], column j the cosines of image axis j) to `fileName`; the file
// name's extension chooses the format. The voxels are only read, bit for bit.
// Throws GeometryError for a geometry ITK refuses, ITK's exception when writing fails.
void writeVolume(const float * voxels, const std::size_t dimensions[3], const float spacing[3],
                 const float origin[3], itk::Matrix<double, 3, 3> direction, const char * fileName);

}  // namespace voxscribe
