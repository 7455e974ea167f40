#include "platform/exe_name.h"

#include <strings.h>

namespace hl::platform {

std::string ExeFileName(std::string_view baseName) {
  std::string name(baseName);
  name += kExeSuffix;
  return name;
}

std::string PlatformExeName(std::string_view name) {
  constexpr std::string_view kWindowsSuffix = ".exe";
  if (name.size() > kWindowsSuffix.size()) {
    std::string tail(name.substr(name.size() - kWindowsSuffix.size()));
    if (strcasecmp(tail.c_str(), kWindowsSuffix.data()) == 0)
      return ExeFileName(name.substr(0, name.size() - kWindowsSuffix.size()));
  }
  return std::string(name);
}

}  // namespace hl::platform
