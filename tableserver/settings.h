#pragma once
// The server's own settings: the file "ffsrvice.ini" in its state folder, in the form of the
// monitor's settings file (section and key names matched without regard to case, ";" or "#"
// starting a comment line):
//
//   [Server]
//   ListenAddress=127.0.0.1      the IPv4 address clients connect to: 127.0.0.1 (the default) for
//                                this computer only, 0.0.0.0 for every network, or the address of
//                                one interface (which shuts out the monitor: it connects to
//                                127.0.0.1); discovery answers on every address either way
//   DataRoots=/srv/clock:/mnt/b  folders, besides the monitor's folder under the app-data root,
//                                whose subfolders aliases may name; absolute paths separated by ":"
//   HeartbeatMs=1000             how often, in milliseconds, the server tells a client that waits
//                                for a long request that it still runs (100 to 60000); a client
//                                whose time-out is shorter than this takes a long request for a
//                                lost connection
//
// A setting given on the command line wins over the file. A missing file leaves the defaults. A
// server running as root takes no data roots from a file that another user may change.

#include <optional>
#include <string>
#include <vector>

namespace hlsrv {

inline constexpr const char* kSettingsFileName = "ffsrvice.ini";
inline constexpr int kMinHeartbeatMs = 100;
inline constexpr int kMaxHeartbeatMs = 60000;

struct ServerSettings {
  std::optional<std::string> listenAddress;
  std::vector<std::string> dataRoots;
  std::optional<int> heartbeatMs;
  // What the file held that is not used, one message each (a relative data root, a file that
  // exists and cannot be read).
  std::vector<std::string> problems;
};

ServerSettings ParseServerSettings(const std::string& text);
// The settings of the file; an absent file gives no settings and no problem.
ServerSettings ReadServerSettings(const std::string& path);

}  // namespace hlsrv
