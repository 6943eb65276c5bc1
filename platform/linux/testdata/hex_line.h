// How the single-instance helper prints the arguments a second launch handed it, and how its
// test writes the line it expects: each argument as lower-case hex ("-" for an empty one),
// separated by blanks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::testing {

inline std::string hex_line(const std::vector<std::string>& args) {
  static const char* digits = "0123456789abcdef";
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line.push_back(' ');
    if (a.empty()) line.push_back('-');
    for (unsigned char c : a) {
      line.push_back(digits[c >> 4]);
      line.push_back(digits[c & 15]);
    }
  }
  return line;
}

}  // namespace orvane::testing
