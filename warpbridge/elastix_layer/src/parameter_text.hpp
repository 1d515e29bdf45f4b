// The text form of elastix parameter files, shared by the parser (reading) and by the
// layer (writing the maps that the elastix programs are given).
//
// The rules are those that the elastix programs enforce, line by line, so that a map
// this layer accepts is a map the programs accept, and a file they reject is rejected
// here with the same hint.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace elastix_layer::detail {

using ParameterValues = std::vector<std::string>;
using ParameterMap = std::map<std::string, ParameterValues>;

// A text that is no valid parameter file, or a map that cannot be written as one; what()
// is the message. The parser's own type, so that it builds without ITK (the fuzz build
// uses clang, which ITK's headers refuse); itk::ParameterFileParser raises it again as
// ITK's exception.
class ParameterTextError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Parses the text of a parameter file into `map`, entry by entry. Throws
// ParameterTextError whose message is elastix's message for the first faulty line;
// `map` then holds the entries of the lines before it. Lines end at '\n'; one '\r' before
// it is dropped. Also the entry point for fuzzing the parser.
void parseParameterText(const std::string & text, ParameterMap & map);

// One line per entry, every value in double quotes. The programs read a value the same
// way with or without quotes, and quotes keep values with spaces in one piece.
std::string renderParameterMap(const ParameterMap & map);

// renderParameterMap, checked: throws ParameterTextError naming the offending entry
// when the programs would read the text back as something other than `map` (a value with
// a quote, "//", a tab or a character the parser forbids, a name it forbids). Empty value
// strings are the exception: the parser drops them, as the programs ignore them.
std::string renderParameterMapExactly(const ParameterMap & map);

}  // namespace elastix_layer::detail
