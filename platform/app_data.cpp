/*
 * Picks the machine's application-data root from the environment or the file system, and builds
 * the monitor's and the database server's folders under it. The no-argument forms of MonitorFolder
 * and ServerStateFolder work out the root again on each call.
 */
#include "platform/app_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace hl::platform {

namespace {

// True only for an existing folder that this process may write to.
bool IsWritableFolder(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK) == 0;
}

std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string CommonAppDataRoot() {
  // Each source counts only when it is set and non-empty, and the first that counts wins.
  if (const char* root = std::getenv("HOURLOOM_APPDATA"); root && *root) return root;
  if (IsWritableFolder("/var/lib")) return "/var/lib";
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share";
  return {};
}

std::string MonitorFolder(const std::string& root) {
  if (root.empty()) return {};
  std::string base = WithoutTrailingSeparators(root);
  // A root of "/" gives "/Hourloom", not "//Hourloom", and a root of "/var/lib/" gives
  // "/var/lib/Hourloom".
  return (base == "/" ? "" : base) + "/Hourloom";
}

std::string MonitorFolder() { return MonitorFolder(CommonAppDataRoot()); }

std::string ServerStateFolder(const std::string& root) {
  if (const char* state = std::getenv("HOURLOOM_SERVER_STATE"); state && *state) return state;
  if (root.empty()) return {};
  std::string base = WithoutTrailingSeparators(root);
  return (base == "/" ? "" : base) + "/HourloomServer";
}

std::string ServerStateFolder() { return ServerStateFolder(CommonAppDataRoot()); }

}  // namespace hl::platform
