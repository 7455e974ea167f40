/*
 * Restarts as stop then start inside one busy section; a failure in either step is logged to the
 * main window as an error instead of thrown.
 */
#include "status/server_link.h"

#include "core/busy_gate.h"
#include "core/event_log.h"

namespace hl {

const char* const kStopServerQuestion = "Are you sure you want to stop the server ?  All clients will be disconnected.";

void ServerLink::RestartServer() {
  LogToMainWindow("Restarting server.");
  BusySection busy;
  try {
    StopServer();
    StartAndConnect();
  } catch (const std::exception& e) {
    LogToMainWindow("Unable to restart server. " + QString::fromStdString(e.what()), true);
  }
}

}  // namespace hl
