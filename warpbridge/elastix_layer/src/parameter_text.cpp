#include "parameter_text.hpp"

#include <algorithm>
#include <sstream>

namespace elastix_layer::detail {
namespace {

// Characters the elastix programs refuse in a parameter name and in a value. Their
// hints quote a shorter list for names: '-' is accepted, and ' ( ) * are refused too.
constexpr const char * forbiddenInNames = ".,:;!@#$%^&'()*+|<>?";
constexpr const char * forbiddenInValues = ",;!@#$%&|<>?";

[[noreturn]] void rejectLine(const std::string & line, const std::string & hint) {
  throw ParameterTextError("ERROR: the following line in your parameter file is invalid: \n\"" + line + "\"\n" +
                           hint + "\nPlease correct you parameter file!");
}

// The part of a line that can hold an entry: tabs count as spaces, "//" starts a comment
// (even inside quotes), and surrounding spaces do not count.
std::string entryPartOf(std::string line) {
  std::replace(line.begin(), line.end(), '\t', ' ');
  line = line.substr(0, line.find("//"));
  const auto first = line.find_first_not_of(' ');
  if (first == std::string::npos) {
    return {};
  }
  return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

bool hasNameAndValue(const std::string & inside) {
  for (std::size_t i = 1; i < inside.size(); ++i) {
    if (inside[i - 1] == ' ' && inside[i] != ' ') {
      return true;
    }
  }
  return false;
}

// Splits at spaces outside quotes and at every quote, so `"a b"` is one piece and `""`
// an empty one. The first piece is the name (empty when the text starts with a space
// or a quote, which the programs accept as the name "").
std::vector<std::string> splitPieces(const std::string & inside) {
  std::vector<std::string> pieces(1);
  bool inQuotes = false;
  for (const char c : inside) {
    if (c == '"') {
      pieces.emplace_back();
      inQuotes = !inQuotes;
    } else if (c == ' ' && !inQuotes) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  return pieces;
}

void addEntryOfLine(const std::string & line, ParameterMap & map) {
  const std::string entry = entryPartOf(line);
  if (entry.empty()) {
    return;  // blank or comment only
  }
  if (entry.front() != '(' || entry.back() != ')') {
    rejectLine(line, "Line is not between brackets: \"(...)\".");
  }
  const std::string inside = entry.substr(1, entry.size() - 2);
  if (!hasNameAndValue(inside)) {
    rejectLine(line, "Line does not contain a parameter name and value.");
  }
  if (std::count(inside.begin(), inside.end(), '"') % 2 == 1) {
    rejectLine(line, "This line has an odd number of quotes (\").");
  }
  std::vector<std::string> pieces = splitPieces(inside);
  const std::string name = pieces.front();
  ParameterValues values;
  std::copy_if(pieces.begin() + 1, pieces.end(), std::back_inserter(values),
               [](const std::string & piece) { return !piece.empty(); });

  if (name.find_first_of(forbiddenInNames) != std::string::npos) {
    rejectLine(line, "The parameter \"" + name + "\" contains invalid characters (.,:;!@#$%^&-+|<>?).");
  }
  for (const std::string & value : values) {
    if (value.find_first_of(forbiddenInValues) != std::string::npos) {
      rejectLine(line, "The parameter value \"" + value + "\" contains invalid characters (,;!@#$%&|<>?).");
    }
  }
  if (!map.emplace(name, std::move(values)).second) {
    rejectLine(line, "The parameter \"" + name + "\" is specified more than once.");
  }
}

ParameterMap withoutEmptyValues(ParameterMap map) {
  for (auto & entry : map) {
    auto & values = entry.second;
    values.erase(std::remove(values.begin(), values.end(), std::string()), values.end());
  }
  return map;
}

}  // namespace

void parseParameterText(const std::string & text, ParameterMap & map) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The programs read lines as C strings: a NUL ends the line, then one '\r' goes.
    line = line.substr(0, line.find('\0'));
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    addEntryOfLine(line, map);
  }
}

std::string renderParameterMap(const ParameterMap & map) {
  std::string text;
  for (const auto & [name, values] : map) {
    text += "(" + name;
    if (values.empty()) {
      text += " \"\"";
    }
    for (const std::string & value : values) {
      text += " \"" + value + "\"";
    }
    text += ")\n";
  }
  return text;
}

std::string renderParameterMapExactly(const ParameterMap & map) {
  const std::string text = renderParameterMap(map);
  ParameterMap readBack;
  try {
    parseParameterText(text, readBack);
  } catch (const ParameterTextError & error) {
    throw ParameterTextError("the parameter map cannot be written as a parameter file: " + std::string(error.what()));
  }
  const ParameterMap expected = withoutEmptyValues(map);
  if (readBack != expected) {
    const auto misread = std::find_if(expected.begin(), expected.end(), [&readBack](const auto & entry) {
      const auto found = readBack.find(entry.first);
      return found == readBack.end() || found->second != entry.second;
    });
    throw ParameterTextError("the parameter \"" + misread->first +
                             "\" cannot be written as a parameter file: its name or a value holds a space, a "
                             "quote, a tab, a line break or \"//\"");
  }
  return text;
}

}  // namespace elastix_layer::detail
