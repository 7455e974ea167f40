#pragma once
// Program file names. Programs are named without a suffix on this platform; one constant holds
// the suffix, and names written in the monitor's own vocabulary ("hlserver.exe") map onto it.

#include <string>
#include <string_view>

namespace hl::platform {

// The platform's executable suffix: empty here.
inline constexpr std::string_view kExeSuffix = "";

// The file name of a program of ours: base name + kExeSuffix ("hlserver" -> "hlserver").
std::string ExeFileName(std::string_view baseName);

// Maps a name with the ".exe" suffix (any case) to this platform's form ("hlserver.exe" ->
// "hlserver"); other names are returned unchanged.
std::string PlatformExeName(std::string_view name);

}  // namespace hl::platform
