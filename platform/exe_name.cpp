/*
 * Converts between our programs' base names and this platform's executable file names, which carry
 * kExeSuffix.
 */
#include "platform/exe_name.h"

#include "platform/text.h"

namespace hl::platform {

std::string ExeFileName(std::string_view baseName) {
  std::string name(baseName);
  name += kExeSuffix;
  return name;
}

std::string PlatformExeName(std::string_view name) {
  constexpr std::string_view kWindowsSuffix = ".exe";
  // The name must be strictly longer, so ".exe" alone is returned unchanged, while "HLSERVER.EXE"
  // becomes "HLSERVER".
  if (name.size() > kWindowsSuffix.size()) {
    if (SameText(name.substr(name.size() - kWindowsSuffix.size()), kWindowsSuffix))
      return ExeFileName(name.substr(0, name.size() - kWindowsSuffix.size()));
  }
  return std::string(name);
}

}  // namespace hl::platform
