// hlmonitor: the monitor service.
#include "core/shared_state.h"
#include "service/monitor_service.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  // Only the service switches are understood; anything else would silently run the service.
  for (const QString& argument : arguments) {
    const QString word = argument.mid(1).toUpper();
    if (!(argument.startsWith('/') || argument.startsWith('-')) ||
        (word != "INSTALL" && word != "UNINSTALL" && word != "SILENT")) {
      std::fprintf(stderr, "usage: hlmonitor [/INSTALL | /UNINSTALL] [/SILENT]  (\"-\" works as \"/\")\n");
      return 2;
    }
  }
  hl::InitSharedState(hl::ProgramForm::Service, arguments);
  QCoreApplication application(argc, argv);
  hl::ThlMonitorSvc service;
  return hl::platform::RunService(service, argc, argv);
}
