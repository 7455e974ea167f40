/*
 * Reads the server's settings file and turns it into ServerSettings. ReadServerSettings reads the
 * whole file, decides whether its data roots may be kept, and passes the text to
 * ParseServerSettings, which keeps only keys inside a [Server] section. Bad values are not thrown:
 * each becomes a line in problems, and the caller still gets every setting that was valid.
 */
#include "tableserver/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace hlsrv {

namespace {

// Strips spaces, tabs and carriage returns, so a "\r" left by Windows line ends never reaches a
// key or value; an all-blank line gives an empty string.
std::string Trimmed(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

bool Same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

ServerSettings ParseServerSettings(const std::string& text) {
  ServerSettings settings;
  std::istringstream in(text);
  std::string line;
  bool inServer = false;
  while (std::getline(in, line)) {
    line = Trimmed(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      // Each header sets the section anew, so keys after "[Other]" are skipped until the next
      // "[Server]"; "[ server ]" also matches because the inside is trimmed.
      inServer = line.back() == ']' && Same(Trimmed(line.substr(1, line.size() - 2)), "Server");
      continue;
    }
    // Only the first "=" splits the line, so a value may itself contain "=".
    size_t eq = line.find('=');
    if (!inServer || eq == std::string::npos) continue;
    std::string key = Trimmed(line.substr(0, eq));
    std::string value = Trimmed(line.substr(eq + 1));
    if (Same(key, "ListenAddress")) {
      if (!value.empty()) settings.listenAddress = value;
    } else if (Same(key, "DataRoots")) {
      std::istringstream roots(value);
      std::string root;
      // For example, "/a: b :/c" keeps /a and /c and reports "b" as a problem.
      while (std::getline(roots, root, ':')) {
        root = Trimmed(root);
        if (root.empty()) continue;
        if (root.front() != '/')
          settings.problems.push_back("The data root \"" + root + "\" is not an absolute path; it is left out.");
        else
          settings.dataRoots.push_back(root);
      }
    } else if (Same(key, "HeartbeatMs")) {
      char* end = nullptr;
      errno = 0;
      const long ms = std::strtol(value.c_str(), &end, 10);
      // "1s" fails because end does not reach the terminator, and "99999999999999999999" fails
      // because strtol sets ERANGE in errno.
      if (value.empty() || *end != '\0' || errno != 0 || ms < kMinHeartbeatMs || ms > kMaxHeartbeatMs)
        settings.problems.push_back("The heartbeat \"" + value + "\" is not a number of milliseconds from " +
                                    std::to_string(kMinHeartbeatMs) + " to " + std::to_string(kMaxHeartbeatMs) +
                                    "; it is left out.");
      else
        settings.heartbeatMs = static_cast<int>(ms);
    }
  }
  return settings;
}

ServerSettings ReadServerSettings(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ServerSettings none;
    if (errno != ENOENT) none.problems.push_back("Unable to read " + path + ": " + std::strerror(errno));
    return none;
  }
  // Started as root, the server takes its data roots only from a file no one else can change: the
  // state folder belongs to the service account, which must not widen what root serves.
  struct stat st {};
  // As root, an fstat that fails also counts as untrusted.
  const bool trusted =
      ::geteuid() != 0 || (::fstat(fd, &st) == 0 && st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH)));
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0) {
    ServerSettings none;
    none.problems.push_back("Unable to read " + path + ": " + std::strerror(err));
    return none;
  }
  ServerSettings settings = ParseServerSettings(text);
  if (!trusted && !settings.dataRoots.empty()) {
    settings.dataRoots.clear();
    settings.problems.push_back("The data roots of " + path +
                                " are left out: running as root, the server takes them only from a file that only "
                                "root can change.");
  }
  return settings;
}

}  // namespace hlsrv
