#include "full_precision.hpp"

#include "program_run.hpp"

#include <itkImageBase.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>

namespace elastix_layer::detail {
namespace {

constexpr unsigned dimension = 3;
using Values = std::vector<double>;

std::optional<double> numberOf(const std::string & text) {
  double value = 0;
  const char * end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

// All values of an entry as numbers; nothing when the entry is missing or one is not.
std::optional<Values> numbersOf(const ParameterMap & map, const std::string & name) {
  const auto entry = map.find(name);
  if (entry == map.end() || entry->second.empty()) {
    return std::nullopt;
  }
  Values values;
  for (const std::string & text : entry->second) {
    const auto value = numberOf(text);
    if (!value) {
      return std::nullopt;
    }
    values.push_back(*value);
  }
  return values;
}

// elastix's reading of entry `d` of a per-dimension setting: the d-th value, or the
// first when only one is given.
double perDimension(const Values & values, unsigned d) {
  return values.size() > d ? values[d] : values.front();
}

// A point of the fixed image at a continuous index, as ITK's
// TransformContinuousIndexToPhysicalPoint computes it: origin + (direction * spacing) * index.
Values physicalPoint(const ImageGeometry & image, const Values & index) {
  Values point(dimension);
  for (unsigned r = 0; r < dimension; ++r) {
    double sum = 0;
    for (unsigned c = 0; c < dimension; ++c) {
      sum += image.direction[r * dimension + c] * image.spacing[c] * index[c];
    }
    point[r] = sum + image.origin[r];
  }
  return point;
}

// Where elastix puts the centre of rotation: the caller's point, the caller's index,
// else the geometrical centre of the fixed image.
std::vector<Values> centreCandidates(const ParameterMap & caller, const ImageGeometry & fixed) {
  std::vector<Values> candidates;
  if (auto point = numbersOf(caller, "CenterOfRotationPoint")) {
    candidates.push_back(*point);
  }
  if (auto index = numbersOf(caller, "CenterOfRotation"); index && index->size() >= dimension) {
    candidates.push_back(physicalPoint(fixed, *index));
  }
  Values centre(dimension);
  for (unsigned d = 0; d < dimension; ++d) {
    centre[d] = (fixed.size[d] - 1) / 2.0;
  }
  candidates.push_back(physicalPoint(fixed, centre));
  return candidates;
}

// The B-spline grid spacing of the last resolution: the caller's final spacing (in
// voxels of the fixed image, else in physical units, elastix's default 8) times the
// last factor of the grid schedule (1 by default). The factor is tried as elastix may
// hold it, in double and in single precision.
std::vector<Values> gridSpacingCandidates(const ParameterMap & caller, const ImageGeometry & fixed) {
  Values finalSpacing(dimension, 8.0);
  if (auto voxels = numbersOf(caller, "FinalGridSpacingInVoxels")) {
    for (unsigned d = 0; d < dimension; ++d) {
      finalSpacing[d] = perDimension(*voxels, d) * fixed.spacing[d];
    }
  } else if (auto physical = numbersOf(caller, "FinalGridSpacingInPhysicalUnits")) {
    for (unsigned d = 0; d < dimension; ++d) {
      finalSpacing[d] = perDimension(*physical, d);
    }
  }
  Values lastFactors(dimension, 1.0);
  const auto schedule = numbersOf(caller, "GridSpacingSchedule");
  const auto levels = numbersOf(caller, "NumberOfResolutions");
  if (schedule && levels && !levels->empty()) {
    const auto perLevel = static_cast<std::size_t>(levels->front());
    for (unsigned d = 0; d < dimension; ++d) {
      if (schedule->size() == perLevel && perLevel > 0) {
        lastFactors[d] = schedule->back();
      } else if (schedule->size() == perLevel * dimension && perLevel > 0) {
        lastFactors[d] = (*schedule)[(perLevel - 1) * dimension + d];
      }
    }
  }
  std::vector<Values> candidates(2, Values(dimension));
  for (unsigned d = 0; d < dimension; ++d) {
    candidates[0][d] = finalSpacing[d] * lastFactors[d];
    candidates[1][d] = finalSpacing[d] * static_cast<float>(lastFactors[d]);
  }
  return candidates;
}

// The B-spline grid origin: the grid of `gridSize` nodes at `gridSpacing` centred on
// the fixed image, then turned about the image origin by the image's direction.
Values gridOrigin(const Values & gridSize, const Values & gridSpacing, const ImageGeometry & fixed) {
  Values aligned(dimension);
  for (unsigned d = 0; d < dimension; ++d) {
    aligned[d] = fixed.origin[d] - ((gridSize[d] - 1) * gridSpacing[d] - (fixed.size[d] - 1) * fixed.spacing[d]) / 2.0;
  }
  Values origin(dimension);
  for (unsigned r = 0; r < dimension; ++r) {
    double turned = 0;
    for (unsigned c = 0; c < dimension; ++c) {
      turned += fixed.direction[r * dimension + c] * (aligned[c] - fixed.origin[c]);
    }
    origin[r] = fixed.origin[r] + turned;
  }
  return origin;
}

// The direction as elastix writes it: column by column.
Values columnByColumn(const Values & rowByRow) {
  Values columns(rowByRow.size());
  for (unsigned r = 0; r < dimension; ++r) {
    for (unsigned c = 0; c < dimension; ++c) {
      columns[c * dimension + r] = rowByRow[r * dimension + c];
    }
  }
  return columns;
}

// Whether `value` printed with as many decimals as `text` has gives `text`. Only
// fixed-point text (with a ".") takes part: integers are exact already.
bool printsAs(double value, const std::string & text) {
  const auto point = text.find('.');
  if (point == std::string::npos || text.find_first_of("eEnN") != std::string::npos) {
    return false;
  }
  const int decimals = static_cast<int>(text.size() - point - 1);
  char printed[512];
  const int length = std::snprintf(printed, sizeof printed, "%.*f", decimals, value);
  return length > 0 && static_cast<std::size_t>(length) < sizeof printed && text == printed;
}

// Replaces `values` by the first candidate (or its leading part, for the 2-D entries of
// the stack transforms) that prints as elastix's text in every value.
void replaceByAgreeingCandidate(ParameterValues & values, const std::vector<Values> & candidates) {
  for (const Values & candidate : candidates) {
    if (values.empty() || candidate.size() < values.size()) {
      continue;
    }
    bool agrees = true;
    for (std::size_t k = 0; k < values.size() && agrees; ++k) {
      agrees = printsAs(candidate[k], values[k]);
    }
    if (agrees) {
      for (std::size_t k = 0; k < values.size(); ++k) {
        values[k] = fullPrecisionText(candidate[k]);
      }
      return;
    }
  }
}

}  // namespace

ImageGeometry geometryOf(const itk::DataObject & image) {
  const auto * base = dynamic_cast<const itk::ImageBase<dimension> *>(&image);
  if (base == nullptr) {
    throw LayerFailure("the fixed image is not a 3-D image");
  }
  ImageGeometry geometry;
  for (unsigned d = 0; d < dimension; ++d) {
    geometry.size.push_back(static_cast<double>(base->GetLargestPossibleRegion().GetSize()[d]));
    geometry.spacing.push_back(base->GetSpacing()[d]);
    geometry.origin.push_back(base->GetOrigin()[d]);
    for (unsigned c = 0; c < dimension; ++c) {
      geometry.direction.push_back(base->GetDirection()(d, c));
    }
  }
  return geometry;
}

std::string fullPrecisionText(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;  // shortest exact form
  return {text, end};
}

void restoreFullPrecision(ParameterMap & transformMap, const ParameterMap & callerMap, const ImageGeometry & fixed) {
  const std::vector<Values> gridSpacings = gridSpacingCandidates(callerMap, fixed);
  const auto known = [&](const std::string & name) -> std::vector<Values> {
    if (name == "Spacing") return {fixed.spacing};
    if (name == "Origin") return {fixed.origin};
    if (name == "Direction" || name == "GridDirection") return {columnByColumn(fixed.direction)};
    if (name == "StackSpacing") return {{fixed.spacing.back()}};
    if (name == "StackOrigin") return {{fixed.origin.back()}};
    if (name == "CenterOfRotationPoint") return centreCandidates(callerMap, fixed);
    if (name == "GridSpacing") return gridSpacings;
    if (name == "GridOrigin") {
      // The stack transforms have a grid of one dimension less: the last does not count.
      Values gridSize = numbersOf(transformMap, "GridSize").value_or(Values());
      gridSize.resize(dimension, 1.0);
      std::vector<Values> origins;
      for (const Values & spacing : gridSpacings) {
        origins.push_back(gridOrigin(gridSize, spacing, fixed));
      }
      return origins;
    }
    // Anything else that elastix prints in fixed point, such as DefaultPixelValue, it
    // read from the caller's map.
    if (auto own = numbersOf(callerMap, name)) return {*own};
    return {};
  };
  for (auto & [name, values] : transformMap) {
    if (name != "TransformParameters") {  // those come from the binary file
      replaceByAgreeingCandidate(values, known(name));
    }
  }
}

}  // namespace elastix_layer::detail
