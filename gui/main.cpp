// HLoomServer: the monitor window.
#include "core/shared_state.h"
#include "gui/gui_dialogs.h"
#include "gui/main_window.h"
#include "gui/progress_form.h"
#include "gui/single_instance.h"
#include "status/monitor_connection.h"

#include <QApplication>

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  // Shared state is set up from a copy of the arguments taken before QApplication is built, since
  // QApplication removes the Qt options it recognises from argv.
  hl::InitSharedState(hl::ProgramForm::Monitor, arguments);

  QApplication application(argc, argv);
  hl::SingleInstance instance("ThlServerMainForm", hl::BaseFolder);
  // A second launch hands over to the running instance and exits with 0.
  if (instance.BringExistingForward()) return 0;
  instance.Listen();

  // The application title; a display name would be appended to every window's caption.
  QApplication::setApplicationName(hl::kApplicationTitle);
  hl::GuiDialogs dialogs;
  // The dialog and progress-window factories live on main's stack and are unregistered after exec
  // returns, before they go out of scope.
  hl::SetDialogs(&dialogs);
  hl::ProgressFormFactory progressWindows;
  hl::SetProgressWindowFactory(&progressWindows);
  hl::MonitorConnection connection;
  hl::ThlServerMainForm window(connection);
  // Lets the connection close every other visible top-level window through the main window.
  connection.closeOtherWindows = [&window] { window.CloseOtherWindows(); };
  instance.SetWindow(&window);
  window.show();
  int result = application.exec();
  hl::SetProgressWindowFactory(nullptr);
  hl::SetDialogs(nullptr);
  return result;
}
