// libFuzzer target: any bytes as the text of a parameter file.
//
// The parser may reject a text only by throwing its ParameterTextError; anything else that
// leaves it (another exception, a sanitizer finding) is a crash. A map it accepts must
// also survive the trip back to text: the layer writes such maps for the elastix
// programs, so rendering must succeed and the text must parse to the same map.
#include "parameter_text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using elastix_layer::detail::ParameterMap;
using elastix_layer::detail::ParameterTextError;
using elastix_layer::detail::parseParameterText;
using elastix_layer::detail::renderParameterMapExactly;

[[noreturn]] void failInvariant(const char * what, const std::string & detail) {
  std::fprintf(stderr, "parameter_text_fuzzer: %s\n%s\n", what, detail.c_str());
  std::abort();
}

void checkRoundTrip(const ParameterMap & parsed) {
  std::string rendered;
  try {
    rendered = renderParameterMapExactly(parsed);
  } catch (const ParameterTextError & error) {
    failInvariant("a parsed map cannot be rendered", error.what());
  }
  ParameterMap reparsed;
  try {
    parseParameterText(rendered, reparsed);
  } catch (const ParameterTextError & error) {
    failInvariant("the rendered map does not parse", rendered + "\n" + error.what());
  }
  if (reparsed != parsed) {
    failInvariant("the rendered map parses to another map", rendered);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  ParameterMap parsed;
  try {
    parseParameterText(text, parsed);
  } catch (const ParameterTextError &) {
    return 0;  // a rejected text: the expected outcome for most inputs
  }
  checkRoundTrip(parsed);
  return 0;
}
