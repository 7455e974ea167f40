#pragma once
// The systemd service manager: unit files in /etc/systemd/system, systemctl for the rest.

#include "platform/svcctl.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hl::svcctl::systemd {

inline constexpr const char* kUnitFolder = "/etc/systemd/system";

// How long one systemctl call may take before it is ended and fails: 15 s, or
// HOURLOOM_SYSTEMCTL_WAIT_SECONDS when set. systemctl only asks the manager and returns (starts and
// stops are sent without waiting for them), so a call that takes longer means a manager that does
// not answer; the caller's own waits are bounded only if this one is.
inline constexpr std::chrono::seconds kSystemctlTimeLimit{15};
std::chrono::milliseconds SystemctlTimeLimit();

// True when systemd runs this machine (PID 1).
bool IsSystemdBooted();

// A unit name may hold only ASCII letters, digits and ":_.-@"; "NAME.service" is its file.
bool ValidUnitName(const std::string& name);

// The unit file for a registration: Description = display name, ExecStart = program path
// (quoted for systemd), Type=notify, the environment given, WantedBy=multi-user.target, run as the
// service account in the sandbox of platform/service_unit.h.
std::string UnitText(const Config& config, const std::vector<std::pair<std::string, std::string>>& environment);

// "Key=Value" lines of `systemctl show` into a map.
std::map<std::string, std::string> ParseShow(const std::string& output);
// active/reloading -> running, activating -> start pending, deactivating -> stop pending,
// inactive/failed -> stopped; anything else 0.
uint32_t StateFromActiveState(const std::string& activeState);
// The status record from `systemctl show -p ActiveState -p SubState -p ExecMainStatus` output.
Status StatusFromShow(const std::string& output);
// The program path of an ExecStart value as `systemctl show` prints it ("{ path=/x ; argv[]=... }").
std::string ExecPathFromShow(const std::string& execStart);

std::unique_ptr<Manager> OpenSystemdManager(uint32_t access);

}  // namespace hl::svcctl::systemd
