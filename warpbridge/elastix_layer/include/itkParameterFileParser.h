// The elastix parameter-file parser, with the interface of elastix's own
// itk::ParameterFileParser. It reads a file of parenthesised entries
// "(Name value value ...)" into a map from each name to its list of values, and
// rejects what the elastix program rejects, with the same hints.
#pragma once

#include <itkMacro.h>
#include <itkObject.h>
#include <itkObjectFactory.h>

#include <map>
#include <string>
#include <vector>

namespace itk {

class ParameterFileParser : public Object {
public:
  ITK_DISALLOW_COPY_AND_MOVE(ParameterFileParser);

  using Self = ParameterFileParser;
  using Superclass = Object;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(ParameterFileParser, Object);

  using ParameterValuesType = std::vector<std::string>;
  using ParameterMapType = std::map<std::string, ParameterValuesType>;

  itkSetStringMacro(ParameterFileName);
  itkGetStringMacro(ParameterFileName);

  // The map read so far: after a failed ReadParameterFile, the entries of the lines
  // before the faulty one.
  const ParameterMapType & GetParameterMap() const;

  // Reads the file named by SetParameterFileName; throws itk::ExceptionObject with
  // elastix's message when the name or a line is invalid.
  void ReadParameterFile();

  // The file's text as it stands, for messages.
  std::string ReturnParameterFileAsString();

protected:
  ParameterFileParser() = default;
  ~ParameterFileParser() override = default;

private:
  std::string m_ParameterFileName;
  ParameterMapType m_ParameterMap;
};

}  // namespace itk
