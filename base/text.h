// Text helpers for protocol and file keys, which are ASCII: these never
// consult the locale, so they give the same answer on every machine.
#pragma once

#include <algorithm>
#include <string_view>

namespace base {

// `c` with A-Z mapped to a-z; every other byte as it is.
constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` are equal once A-Z are folded to a-z. Bytes
// outside ASCII must match exactly.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

// `s` without the spaces and tabs at either end (HTTP's optional white
// space around header values and list elements).
constexpr std::string_view TrimSpaceAndTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace base
