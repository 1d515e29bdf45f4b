// elastix's library interface (class elastix::ELASTIX), with the signatures and return
// values of elastix's own elastixlib.h: 0 success, 1 error, -2 output folder missing.
// Served here by the packaged `elastix` program (see elastix_layer/src).
#pragma once

#include "elastix_layer_failure.h"
#include "itkParameterFileParser.h"

#include <itkDataObject.h>

#include <string>
#include <vector>

namespace elastix {

class ELASTIX {
public:
  using Image = itk::DataObject;
  using ImagePointer = Image::Pointer;
  using ObjectPointer = itk::Object::Pointer;
  using ParameterValuesType = itk::ParameterFileParser::ParameterValuesType;
  using ParameterMapType = itk::ParameterFileParser::ParameterMapType;
  using ParameterMapListType = std::vector<ParameterMapType>;

  ELASTIX();
  virtual ~ELASTIX();

  int RegisterImages(ImagePointer fixedImage, ImagePointer movingImage, const ParameterMapType & parameterMap,
                     const std::string & outputPath, bool performLogging, bool performCout,
                     ImagePointer fixedMask = nullptr, ImagePointer movingMask = nullptr);

  int RegisterImages(ImagePointer fixedImage, ImagePointer movingImage,
                     const std::vector<ParameterMapType> & parameterMaps, const std::string & outputPath,
                     bool performLogging, bool performCout, ImagePointer fixedMask = nullptr,
                     ImagePointer movingMask = nullptr, ObjectPointer transform = nullptr);

  ImagePointer GetResultImage();
  ParameterMapType GetTransformParameterMap();          // of the last registration step
  ParameterMapListType GetTransformParameterMapList();  // of all registration steps

  // Not part of elastix's own interface: the library reports failures only in its log,
  // which this layer does not keep. After a call that returned non-zero, the lines of
  // the program's output that say what went wrong; empty after success.
  const std::string & GetErrorMessage() const { return m_ErrorMessage; }
  // Not part of elastix's interface either: the kind of that failure (none after success).
  elastix_layer::FailureKind GetFailureKind() const { return m_FailureKind; }

private:
  ImagePointer m_ResultImage;
  std::string m_ErrorMessage;
  elastix_layer::FailureKind m_FailureKind = elastix_layer::FailureKind::none;
  ParameterMapListType m_TransformParameterMapList;
};

}  // namespace elastix
