#pragma once
// Service-control primitives: install, query, start and stop services through the service control
// manager in use (platform/svcctl.h), and end processes by executable name.
//
// Both programs use them. CurrentForm() decides how failures are reported: the monitor program
// fails and lets each operation log the message; the monitor service logs open and query
// failures at once, treats a falling check point as an error, and closes with lower-case lines.
// Every operation opens what it needs and closes it before it returns. Not reentrant: each
// program calls them from its one thread.

#include "platform/svcctl.h"

#include <QString>

#include <chrono>

namespace hl {

using ServiceStatus = svcctl::Status;
using svcctl::SC_MANAGER_ALL_ACCESS;
using svcctl::SERVICE_ALL_ACCESS;

// The handles shared by the operations. Open* fill them; each operation clears them at its start
// and closes them before it returns.
// Throws Failure("Open service manager failed. " + system text); in the service form the line
// is logged first.
void OpenServiceManager(uint32_t access);
// Throws Failure("Open service " + name + " failed. " + system text); logged first likewise.
// REQUIRES: the manager is open.
void OpenNamedService(const QString& name, uint32_t access);
// The status of the open service. On failure: zero-filled (monitor program), or the error line
// "Query service status failed. " + system text with the record left as it was (monitor service).
void QueryServiceState(ServiceStatus& status);

// True when the service exists afterwards; an existing registration is left as it is.
bool InstallService(const QString& name, const QString& displayName, const QString& path);
// True when the service runs; status is zero-filled when it cannot be opened.
bool QueryServiceRunning(const QString& name, ServiceStatus& status);
// False on any failure, leaving the outputs as far as they were filled.
bool QueryServiceDetails(const QString& name, ServiceStatus& status, QString& displayName, QString& path);
// Display name + ": " + state name + " " + path in lower case; name + " Status Unknown" on failure.
QString ServiceStatusText(const QString& name);
// True when the service runs at the end of the wait.
bool StartServiceAndWait(const QString& name);
// True when the service is stopped at the end of the wait; on time-out the processes of
// exeFileName are killed (and the result is still false).
bool StopServiceAndWait(const QString& name, const QString& exeFileName);
bool IsServiceRunning(const QString& name);
// True when the last termination succeeded; false when no process matched.
bool KillProcessesByName(const QString& exeFileName);

// Display name of a service state: "Stopped" ... "Paused", "Unknown" otherwise.
QString ServiceStateName(uint32_t state);

// How long the start and stop waits last: 30 s, or HOURLOOM_SERVICE_WAIT_SECONDS when set (for
// tests). SetServiceWaitLimit overrides both; a zero duration restores the default. The limit is
// measured on the monotonic clock, so setting the clock or a change of daylight-saving time
// neither cuts a wait short nor stretches it.
std::chrono::milliseconds ServiceWaitLimit();
void SetServiceWaitLimit(std::chrono::milliseconds limit);
// The pause between two status queries when a service reports a wait hint of 0.
inline constexpr std::chrono::milliseconds kMinimumWaitPause{100};

}  // namespace hl
