#pragma once
// Comparing names without regard to case: program, service, alias, table, client and server names
// are all matched this way, in ASCII (the names the programs give are ASCII; other bytes must
// match exactly).

#include <string>
#include <string_view>

namespace hl::platform {

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

// True when a and b are the same name without regard to case.
inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

}  // namespace hl::platform
