/*
 * Restarts the server through a link and looks up the status panel's rows. RestartServer logs,
 * then holds a BusySection across stopping and starting. Any std::exception is logged as an error
 * line instead of propagating. StatusRows looks up rows by exact caption in a linear scan, using
 * the first match.
 */
#include "core/server_link.h"

#include "core/busy_gate.h"
#include "core/event_log.h"

namespace hl {

const char* const kStopServerQuestion = "Are you sure you want to stop the server ?  All clients will be disconnected.";

void ServerLink::RestartServer() {
  LogToMainWindow("Restarting server.");
  // The busy section lives until the function returns, covering both the stop and the start, and
  // also the path where an exception is caught.
  BusySection busy;
  try {
    StopServer();
    StartAndConnect();
  } catch (const std::exception& e) {
    LogToMainWindow("Unable to restart server. " + QString::fromStdString(e.what()), true);
  }
}

void StatusRows::SetValue(const QString& caption, const QString& value) {
  for (auto& row : rows_) {
    if (row.first == caption) {
      row.second = value;
      return;
    }
  }
  // A caption seen for the first time goes to the end, so rows keep the order in which their
  // captions first appeared.
  rows_.append({caption, value});
}

QString StatusRows::Value(const QString& caption) const {
  for (const auto& row : rows_)
    if (row.first == caption) return row.second;
  return {};
}

bool StatusRows::Has(const QString& caption) const {
  for (const auto& row : rows_)
    if (row.first == caption) return true;
  return false;
}

}  // namespace hl
