#include "itkParameterFileParser.h"

#include "parameter_text.hpp"

#include <itksys/SystemTools.hxx>

#include <fstream>
#include <iterator>

namespace itk {

const ParameterFileParser::ParameterMapType & ParameterFileParser::GetParameterMap() const {
  return m_ParameterMap;
}

void ParameterFileParser::ReadParameterFile() {
  m_ParameterMap.clear();
  const std::string text = ReturnParameterFileAsString();
  try {
    elastix_layer::detail::parseParameterText(text, m_ParameterMap);
  } catch (const ExceptionObject & lineError) {
    // Raised again from here so that the description carries the parser's name, as the
    // file-name errors below do.
    itkExceptionMacro(<< lineError.GetDescription());
  }
}

std::string ParameterFileParser::ReturnParameterFileAsString() {
  // The same checks, in the same order, as the elastix programs make; kwsys (which they
  // use too) decides what "exists" means: readable by this process.
  const std::string & name = m_ParameterFileName;
  if (name.empty()) {
    itkExceptionMacro(<< "ERROR: FileName has not been set.");
  }
  if (!itksys::SystemTools::FileExists(name)) {
    itkExceptionMacro(<< "ERROR: the file " << name << " does not exist.");
  }
  if (itksys::SystemTools::FileIsDirectory(name)) {
    itkExceptionMacro(<< "ERROR: the file " << name << " is a directory.");
  }
  if (itksys::SystemTools::GetFilenameLastExtension(name) != ".txt") {
    itkExceptionMacro(<< "ERROR: the file " << name << " should be a text file (*.txt).");
  }
  std::ifstream file(name, std::ios::binary);
  if (!file) {
    itkExceptionMacro(<< "ERROR: could not open " << name << " for reading.");
  }
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace itk
