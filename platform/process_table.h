#pragma once
// The process table of this machine, read from /proc.

#include <sys/types.h>

#include <string>
#include <vector>

namespace hl::platform {

// The executable name a process is known by: the file name of /proc/PID/exe, else of argv[0] in
// /proc/PID/cmdline, else /proc/PID/comm. Empty when the process is gone.
std::string ProcessExecutableName(pid_t pid);

// Live processes (zombies excluded) whose executable name, or the whole executable path, equals
// `name` without regard to case. The calling process is never listed.
std::vector<pid_t> FindProcessesByName(const std::string& name);

// Terminates (SIGKILL) every process FindProcessesByName lists. Result: whether the last
// termination attempt succeeded; false when nothing matched.
bool KillProcessesByName(const std::string& name);

// Whether the process exists and is not a zombie, judged from /proc/PID/stat. When startTime is
// not 0 it must also match the process's start time, so a reused PID is not taken for the old
// process.
bool ProcessAlive(pid_t pid, unsigned long long startTime = 0);
// Start time of a process in clock ticks since boot (field 22 of /proc/PID/stat); 0 when gone.
unsigned long long ProcessStartTime(pid_t pid);
// The real user id of a process (the "Uid:" line of /proc/PID/status); false when it is gone.
bool ProcessRealUid(pid_t pid, uid_t& uid);

}  // namespace hl::platform
