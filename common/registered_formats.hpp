// Image formats registered with ITK in a fixed order, for as long as a module is loaded.
// ITK asks the registered image IOs in registration order whether they can read or write
// a file name, and the first that says yes serves it, so the order decides what a module
// reads and writes.
#pragma once

#include <itkObjectFactoryBase.h>

#include <initializer_list>
#include <vector>

namespace itkformats {

class RegisteredFormats {
public:
  explicit RegisteredFormats(std::initializer_list<itk::ObjectFactoryBase::Pointer> factories)
    : registered_(factories) {
    for (const auto & factory : registered_) {
      itk::ObjectFactoryBase::RegisterFactory(factory);
    }
  }
  // ITK's registry lives in a shared ITK library that outlives the module when other
  // modules keep ITK loaded: the factories are taken out again, or the registry would
  // point into code that is unloaded with the module.
  ~RegisteredFormats() {
    for (const auto & factory : registered_) {
      itk::ObjectFactoryBase::UnRegisterFactory(factory);
    }
  }
  RegisteredFormats(const RegisteredFormats &) = delete;
  RegisteredFormats & operator=(const RegisteredFormats &) = delete;

private:
  std::vector<itk::ObjectFactoryBase::Pointer> registered_;
};

}  // namespace itkformats
