/*
 * Reads the kernel's per-process files under /proc to name, identify and find processes, and kills
 * processes by name. ReadStat and ExecutableField do the parsing. ProcessAlive checks a pid
 * against a start time from ProcessStartTime, so a pid reused by a later process does not count as
 * the one recorded. FindProcessesByName walks the numbered entries of /proc, and
 * KillProcessesByName sends SIGKILL to what it finds.
 */
#include "platform/process_table.h"

#include "platform/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace hl::platform {

namespace {

// Reads to the end of the file in chunks and retries interrupted reads; a file that cannot be
// opened gives an empty string, so a process that has ended reads as empty.
std::string ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

std::string ProcPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The full executable field of a process: the exe link's target, else argv[0], else comm.
std::string ExecutableField(pid_t pid) {
  char buffer[4096];
  ssize_t n = ::readlink(ProcPath(pid, "exe").c_str(), buffer, sizeof buffer - 1);
  if (n > 0) {
    std::string target(buffer, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel appends " (deleted)" to the target when the program file was removed or replaced
    // after start; cutting it lets the name still match.
    if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    return target;
  }
  std::string cmdline = ReadSmallFile(ProcPath(pid, "cmdline"));
  if (!cmdline.empty()) {
    std::string argv0(cmdline.c_str());  // up to the first NUL
    if (!argv0.empty()) return argv0;
  }
  std::string comm = ReadSmallFile(ProcPath(pid, "comm"));
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
  return comm;
}

struct StatFields {
  bool present = false;
  char state = 0;
  unsigned long long startTime = 0;
};

StatFields ReadStat(pid_t pid) {
  StatFields fields;
  std::string stat = ReadSmallFile(ProcPath(pid, "stat"));
  // "pid (comm) S ppid ..."; comm may hold blanks and parentheses, so read after the last ')'.
  size_t close = stat.rfind(')');
  // With nothing after the ")", there is no state field, so present stays false and the process
  // counts as gone.
  if (close == std::string::npos || close + 2 >= stat.size()) return fields;
  fields.present = true;
  fields.state = stat[close + 2];
  // Field 3 is the state; field 22 the start time.
  const char* p = stat.c_str() + close + 2;
  // Each pass skips one field and the blanks after it; starting from the state (field 3), nineteen
  // passes leave p at field 22.
  for (int field = 3; field < 22 && *p; ++field) {
    while (*p && *p != ' ') ++p;
    while (*p == ' ') ++p;
  }
  fields.startTime = std::strtoull(p, nullptr, 10);
  return fields;
}

bool IsPidName(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

}  // namespace

std::string ProcessExecutableName(pid_t pid) { return BaseName(ExecutableField(pid)); }

bool ProcessAlive(pid_t pid, unsigned long long startTime) {
  if (pid <= 0) return false;
  StatFields stat = ReadStat(pid);
  // Zombie and dead states count as ended even though the pid is still listed.
  if (!stat.present || stat.state == 'Z' || stat.state == 'X' || stat.state == 'x') return false;
  // A startTime of 0 accepts any process at this pid.
  return startTime == 0 || stat.startTime == startTime;
}

unsigned long long ProcessStartTime(pid_t pid) {
  StatFields stat = ReadStat(pid);
  return stat.present ? stat.startTime : 0;
}

bool ProcessRealUid(pid_t pid, uid_t& uid) {
  if (pid <= 0) return false;
  std::string status = ReadSmallFile(ProcPath(pid, "status"));
  // The line reads "Uid:" followed by the real, effective, saved and file-system uids; strtoul
  // skips the whitespace and takes the first of them, the real uid.
  size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  char* end = nullptr;
  unsigned long value = std::strtoul(status.c_str() + at + 5, &end, 10);
  if (end == status.c_str() + at + 5) return false;
  uid = static_cast<uid_t>(value);
  return true;
}

std::vector<pid_t> FindProcessesByName(const std::string& name) {
  std::vector<pid_t> found;
  if (name.empty()) return found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(proc)) {
    if (!IsPidName(entry->d_name)) continue;
    pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    // The caller itself is never returned, and neither is a process that has already ended.
    if (pid == self || !ProcessAlive(pid)) continue;
    std::string field = ExecutableField(pid);
    if (field.empty()) continue;
    // Matches either the base name ("hlserver") or the whole executable field
    // ("/usr/bin/hlserver").
    if (SameText(BaseName(field), name) || SameText(field, name)) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

bool KillProcessesByName(const std::string& name) {
  bool result = false;
  for (pid_t pid : FindProcessesByName(name)) result = ::kill(pid, SIGKILL) == 0;
  return result;
}

}  // namespace hl::platform
