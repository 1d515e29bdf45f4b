// Case-insensitive comparisons of file names and header words, letter by letter as
// std::tolower sees them: for extensions (".nii.gz" and ".NII.GZ") and keywords ("LOCAL").
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

namespace names {

inline bool endsWithNoCase(const std::string & text, const std::string & suffix) {
  const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  return text.size() >= suffix.size() && std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(),
                                                    [&](char a, char b) { return lower(a) == lower(b); });
}

inline bool equalsNoCase(const std::string & text, const std::string & other) {
  return text.size() == other.size() && endsWithNoCase(text, other);
}

}  // namespace names
