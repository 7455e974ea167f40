#pragma once
// Test helpers for the service-control primitives: a fresh app-data root with the shared folders
// in place, the program form chosen, and the log lines each step writes. Header only: a test
// binary that includes it links hl_server.

#include "core/event_log.h"
#include "core/shared_state.h"
#include "product/product.h"
#include "server/service_control.h"
#include "testing/test_env.h"

#include <QStringList>

namespace hltest {

// Stops the monitor's two services when a test left them running (monitor service first), so
// no program outlives the test that started it.
inline void StopMonitorServicesLeftRunning() {
  const std::pair<const char*, const char*> services[] = {
      {hl::product::kMonitorService, hl::product::kMonitorServiceProgram},
      {hl::product::kServerService, hl::product::kServerProgram}};
  for (const auto& [name, exe] : services) {
    hl::ServiceStatus status;
    hl::QueryServiceRunning(name, status);
    if (status.currentState > 1) hl::StopServiceAndWait(name, exe);
  }
}

// Collects the lines written through hl::Log while it lives, without their time stamp and source.
class LogCapture final : public hl::LogViewTarget {
 public:
  LogCapture() : previous_(hl::LogView) { hl::LogView = this; }
  ~LogCapture() override { hl::LogView = previous_; }
  void AppendLine(const QString& line) override {
    QString tag = " " + hl::LogSource + ": ";
    int at = line.indexOf(tag);
    lines_ << (at < 0 ? line : line.mid(at + tag.size()));
  }
  void ReplaceLines(const QStringList&) override {}
  // The lines written since the last call.
  QStringList Take() {
    QStringList taken = lines_;
    lines_.clear();
    return taken;
  }

 private:
  hl::LogViewTarget* previous_;
  QStringList lines_;
};

// One program form over a fresh app-data root, with the local service manager.
class ServiceScope {
 public:
  explicit ServiceScope(hl::ProgramForm form) : scm_("HOURLOOM_SCM", "local") {
    hl::SetProgramForm(form);
    hl::SetLogSource(form == hl::ProgramForm::Monitor ? "hlMonitorGUI" : "hlMonitor");
    hl::InitFolders({});
  }
  ~ServiceScope() {
    hl::SetProgramForm(hl::ProgramForm::Monitor);
    hl::SetLogSource("hlMonitorGUI");
  }
  const std::string& root() const { return appData_.root(); }
  // "Error. " in the monitor program, "Error: " in the monitor service.
  static QString ErrorPrefix() { return hl::CurrentForm() == hl::ProgramForm::Service ? "Error: " : "Error. "; }

 private:
  ScopedEnv scm_;
  ScopedAppData appData_;
};

}  // namespace hltest
