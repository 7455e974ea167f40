/*
 * Chooses the service control backend and opens its manager, and names backends and service states
 * for display. OpenManager without a backend asks SelectedBackend, which reads HOURLOOM_SCM, and
 * then hands the access rights to the chosen backend's opener.
 */
#include "platform/svcctl.h"

#include "platform/svcctl_local.h"
#include "platform/svcctl_systemd.h"
#include "platform/text.h"

#include <unistd.h>

#include <cstdlib>

namespace hl::svcctl {

Backend SelectedBackend() {
  // Any non-empty value other than "systemd" (in any case), such as "local" or a misspelling,
  // picks local; an empty value counts as unset.
  if (const char* choice = std::getenv("HOURLOOM_SCM"); choice && *choice) {
    if (platform::SameText(choice, "systemd")) return Backend::Systemd;
    return Backend::Local;
  }
  // Without the variable, systemd needs both a systemd boot and effective uid 0, so a non-root
  // user on a systemd machine gets local.
  return systemd::IsSystemdBooted() && ::geteuid() == 0 ? Backend::Systemd : Backend::Local;
}

const char* BackendName(Backend backend) { return backend == Backend::Systemd ? "systemd" : "local"; }

// The environment is read on each call, so a later change to HOURLOOM_SCM affects later opens.
std::unique_ptr<Manager> OpenManager(uint32_t access) { return OpenManager(SelectedBackend(), access); }

std::unique_ptr<Manager> OpenManager(Backend backend, uint32_t access) {
  if (backend == Backend::Systemd) return systemd::OpenSystemdManager(access);
  return local::OpenLocalManager(access);
}

const char* StateName(uint32_t state) {
  switch (state) {
    case kStopped: return "Stopped";
    case kStartPending: return "Start Pending";
    case kStopPending: return "Stop Pending";
    case kRunning: return "Running";
    case kContinuePending: return "Continue Pending";
    case kPausePending: return "Pause Pending";
    case kPaused: return "Paused";
    default: return "Unknown";
  }
}

}  // namespace hl::svcctl
