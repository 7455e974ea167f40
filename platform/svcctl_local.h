#pragma once
// The local service manager: what its manager side and the service framework share.
//
// Registry folder <app-data root>/Hourloom/services/ holds, per service (file names in lower case,
// as service names are compared without regard to case):
//   <name>.service  the registration: "Name=", "DisplayName=", "Path=", "StartType=", "Account="
//                   lines, created once and never rewritten
//   <name>.status   the status record, one line of seven decimal numbers in record order,
//                   replaced atomically by whoever writes it (the manager at start, marked
//                   " launch" after the numbers; the program's service framework afterwards)
//   <name>.pid      "PID STARTTIME" of the program the manager started last
//   <name>.out      the program's standard output and error, appended
// The program is started with HOURLOOM_APPDATA (the manager's app-data root),
// HOURLOOM_SERVICE_NAME and HOURLOOM_SERVICE_STATUS (the status file) in its environment, beside
// the manager's own environment (so HOURLOOM_PORT carries over).
// A program that never reports (it does not use the service framework) is start pending for two
// seconds after its launch and running after that while it lives; stop then sends it SIGTERM.
//
// Started by root, a program runs as the service account (platform/service_account.h): it becomes
// the account before exec, with the account's HOME, USER and LOGNAME, and the app-data folders the
// services write (this registry among them) are handed to the account first. Where the account
// does not exist the program runs as root. Because the account's programs write in the registry
// too (status records; the monitor service starts the server), root reads nothing there through a
// symbolic link, writes only new files, and trusts a pid file of another user than root or itself
// only for a process of that user.

#include "platform/svcctl.h"

#include <memory>
#include <string>

namespace hl::svcctl::local {

inline constexpr const char* kServiceNameVariable = "HOURLOOM_SERVICE_NAME";
inline constexpr const char* kStatusFileVariable = "HOURLOOM_SERVICE_STATUS";

// <root>/Hourloom/services, no trailing separator; empty when there is no app-data root.
std::string RegistryFolder();

// A name usable as a service name: 1 to 256 characters, no path separators, no control
// characters, not beginning with a dot.
bool ValidServiceName(const std::string& name);

std::string EncodeStatus(const Status& status);
bool DecodeStatus(const std::string& text, Status& status);
// Replaces the file atomically (temporary file + rename). False when it could not be written.
bool WriteStatusFile(const std::string& path, const Status& status);
bool ReadStatusFile(const std::string& path, Status& status);

std::unique_ptr<Manager> OpenLocalManager(uint32_t access);

}  // namespace hl::svcctl::local
