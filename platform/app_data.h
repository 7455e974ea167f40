#pragma once
// Where the machine's shared application data lives.

#include <string>

namespace hl::platform {

// The common application-data root: $HOURLOOM_APPDATA when set; else /var/lib when it is
// writable; else $XDG_DATA_HOME, or ~/.local/share. No trailing separator.
std::string CommonAppDataRoot();

// The monitor's folder under an app-data root: root + "/Hourloom". It holds the settings, the
// event logs and the Data, Backup and Sample folders the database server serves. Empty when the
// root is.
std::string MonitorFolder(const std::string& root);
std::string MonitorFolder();

// The database server's state folder (its aliases and settings): $HOURLOOM_SERVER_STATE when set,
// else root + "/HourloomServer". Empty when neither is known.
std::string ServerStateFolder(const std::string& root);
std::string ServerStateFolder();

}  // namespace hl::platform
