#include "platform/app_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace hl::platform {

namespace {

bool IsWritableFolder(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK) == 0;
}

}  // namespace

std::string CommonAppDataRoot() {
  if (const char* root = std::getenv("HOURLOOM_APPDATA"); root && *root) return root;
  if (IsWritableFolder("/var/lib")) return "/var/lib";
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share";
  return {};
}

}  // namespace hl::platform
