// Not part of elastix's interface: the pixel types of the images that a call of ELASTIX
// or TRANSFORMIX hands back, for callers that turn them into something else.
#pragma once

#include <tuple>

namespace elastix_layer {

// The C++ pixel types of elastix's result images: what ITK's readers make of the files that
// the programs write for each "ResultImagePixelType" value (float, double, "unsigned char",
// char, "unsigned short", short, int, "unsigned int", long, "unsigned long"; any other
// value gives float). elastix's long and "unsigned long" are 64-bit; ITK reads them from
// MetaImage and NRRD files as long long and unsigned long long, from NIfTI, VTK and HDF5
// files as long and unsigned long. A result image is an itk::Image<T, 3> of one of these.
// The layer also accepts input images of these types.
using ResultPixelTypes = std::tuple<float, double, unsigned char, char, unsigned short, short, int, unsigned int,
                                    long, unsigned long, long long, unsigned long long>;

namespace detail {
template <typename Visitor, typename... Pixels>
bool visitEach(Visitor && visit, std::tuple<Pixels...> * /*types*/) {
  return (visit(static_cast<Pixels *>(nullptr)) || ...);
}
}  // namespace detail

// Calls visit(static_cast<T *>(nullptr)) for each type T of ResultPixelTypes, in order,
// until one call returns true; returns whether one did.
template <typename Visitor>
bool visitResultPixelTypes(Visitor && visit) {
  return detail::visitEach(visit, static_cast<ResultPixelTypes *>(nullptr));
}

}  // namespace elastix_layer
