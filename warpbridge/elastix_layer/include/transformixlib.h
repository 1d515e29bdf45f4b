// transformix's library interface (class transformix::TRANSFORMIX), with the signatures
// and return values of elastix's own transformixlib.h: 0 success, 1 error, -2 output
// folder missing. Served here by the packaged `transformix` program.
#pragma once

#include "elastix_layer_failure.h"
#include "itkParameterFileParser.h"

#include <itkDataObject.h>

#include <string>
#include <vector>

namespace transformix {

class TRANSFORMIX {
public:
  using Image = itk::DataObject;
  using ImagePointer = Image::Pointer;
  using ParameterValuesType = itk::ParameterFileParser::ParameterValuesType;
  using ParameterMapType = itk::ParameterFileParser::ParameterMapType;

  TRANSFORMIX();
  virtual ~TRANSFORMIX();

  int TransformImage(ImagePointer inputImage, ParameterMapType & parameterMap, std::string outputPath,
                     bool performLogging, bool performCout);

  int TransformImage(ImagePointer inputImage, std::vector<ParameterMapType> & parameterMaps,
                     std::string outputPath, bool performLogging, bool performCout);

  ImagePointer GetResultImage();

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
};

}  // namespace transformix
