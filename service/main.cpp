// hlmonitor: the monitor service.
#include "core/shared_state.h"
#include "platform/service_app.h"
#include "service/monitor_service.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
  // Only the service switches are understood; anything else would silently run the service.
  if (!hl::platform::ParseServiceSwitches(argc, argv).others.empty()) {
    std::fprintf(stderr, "usage: hlmonitor [/INSTALL | /UNINSTALL] [/SILENT]  (\"-\" works as \"/\")\n");
    return 2;
  }
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  hl::InitSharedState(hl::ProgramForm::Service, arguments);
  QCoreApplication application(argc, argv);
  hl::ThlMonitorSvc service;
  return hl::platform::RunService(service, argc, argv);
}
