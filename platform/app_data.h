#pragma once
// Where the machine's shared application data lives.

#include <string>

namespace hl::platform {

// The common application-data root: $HOURLOOM_APPDATA when set; else /var/lib when it is
// writable; else $XDG_DATA_HOME, or ~/.local/share. No trailing separator.
std::string CommonAppDataRoot();

}  // namespace hl::platform
