// The fuzz build's stand-in for ITK's itkMacro.h: the one ITK type the parser uses.
//
// Debian's ITK headers were generated for gcc alone and stop clang with "Unsupported
// compiler", while libFuzzer needs clang. The parser only throws and catches
// itk::ExceptionObject and reads its description, which this stand-in provides.
#pragma once

#include <exception>
#include <string>

#define ITK_LOCATION __func__

namespace itk {

class ExceptionObject : public std::exception {
public:
  ExceptionObject(const char * /*file*/, unsigned int /*line*/, std::string description, const char * /*location*/)
      : description_(std::move(description)) {}

  const char * GetDescription() const { return description_.c_str(); }
  const char * what() const noexcept override { return description_.c_str(); }

private:
  std::string description_;
};

}  // namespace itk
