// hlmonitor: the monitor service.
#include "core/shared_state.h"
#include "service/monitor_service.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  hl::InitSharedState(hl::ProgramForm::Service, arguments);
  QCoreApplication application(argc, argv);
  hl::ThlMonitorSvc service;
  return hl::platform::RunService(service, argc, argv);
}
