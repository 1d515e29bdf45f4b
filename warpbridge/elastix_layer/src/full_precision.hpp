// The real-valued entries of a transform parameter map at full precision.
//
// elastix writes its transform parameter files with a fixed number of decimals (10 for
// the image and grid geometry, 6 by default for everything else), but registers with
// the doubles it computed. transformix reproduces elastix's result image bit for bit
// only when it is given those doubles, so the layer puts them back where it knows them:
// the binary parameters that elastix writes beside the text, the geometry of the fixed
// image that the layer itself handed over, and values that elastix derives from that
// geometry and from the caller's map. A known value replaces elastix's text only when,
// printed with elastix's decimals, it gives exactly that text; otherwise the text stays.
#pragma once

#include "parameter_text.hpp"

#include <itkDataObject.h>

#include <string>
#include <vector>

namespace elastix_layer::detail {

// The grid of a 3-D image: size, spacing, origin and direction (row by row).
struct ImageGeometry {
  std::vector<double> size;
  std::vector<double> spacing;
  std::vector<double> origin;
  std::vector<double> direction;
};

// Throws LayerFailure when `image` is not a 3-D itk::ImageBase.
ImageGeometry geometryOf(const itk::DataObject & image);

// The shortest text that reads back as exactly `value`.
std::string fullPrecisionText(double value);

// Replaces the real-valued entries of `transformMap` (elastix's rendering of a
// transform for the registration with `callerMap` onto an image of `fixed` grid) by
// their full-precision values wherever they are known and agree with elastix's text.
void restoreFullPrecision(ParameterMap & transformMap, const ParameterMap & callerMap, const ImageGeometry & fixed);

}  // namespace elastix_layer::detail
