#pragma once
// The systemd unit files of our services, written in one place: the units the installation ships
// and the ones the systemd service manager writes when the monitor installs a service are made
// here, with the same sandbox.
//
// A unit runs its program as the service account with no capabilities at all, sees the file system
// read-only except for the folders it writes (the monitor's folder under the app-data root; the
// database server also its state folder), has private /tmp and devices, no home folders, a
// restricted set of socket families and system calls, and finds its folders and the systemd
// service manager through its environment. `systemd-analyze security` rates such a unit about
// 1.5 ("OK").

#include <string>
#include <utility>
#include <vector>

namespace hl::platform {

using Environment = std::vector<std::pair<std::string, std::string>>;

// What a unit file says about its service.
struct ServiceUnit {
  std::string description;
  std::string documentation;  // a "man:" reference; none when empty
  std::string programPath;    // the program, run without arguments
  std::string account;        // user and group it runs as
  // The only folders it may write. One under /var/lib becomes a StateDirectory= (systemd makes it
  // and gives it to the account at start); any other a ReadWritePaths= that may be missing.
  std::vector<std::string> writableFolders;
  std::vector<std::string> addressFamilies;  // e.g. AF_UNIX AF_INET
  Environment environment;
};

// The unit file for a service. Values are quoted and escaped as systemd reads them, so no blank,
// quote, "%" or "$" in a path or name changes what runs.
std::string UnitFileText(const ServiceUnit& unit);

// The unit of a service of ours that runs `programPath` over the app-data root named by
// HOURLOOM_APPDATA in `environment` (the process's own root when it is not there). The database
// server (program "ffsrvice") writes its state folder as well, and needs no netlink sockets. The
// environment gets HOURLOOM_SCM=systemd, so the monitor service controls the server through
// systemd although it does not run as root.
ServiceUnit OurServiceUnit(const std::string& displayName, const std::string& programPath, Environment environment);

// The units the installation ships, for the programs in `programFolder`: FF2Service.service and
// hlMonitorSvc.service over the app-data root /var/lib, run as "hourloom" (whatever this process's
// environment says).
struct UnitFile {
  std::string name;
  std::string text;
};
std::vector<UnitFile> ShippedUnits(const std::string& programFolder);

// The name of the database server's unit; the monitor service's account may start and stop it.
std::string ServerUnitName();

// A polkit rule that lets the service account start, stop and restart the database server's unit,
// as the monitor service's watchdog does.
std::string ServerControlRuleText(const std::string& account);
// The rule's file name; the installation puts it in /usr/share/polkit-1/rules.d, the systemd service
// manager in /etc/polkit-1/rules.d when the installed one is not there.
inline constexpr const char* kServerControlRuleName = "50-hourloom.rules";

// The service account as a sysusers.d file, "<account>.conf": systemd makes sure at every boot that
// the account exists. The installation puts it in /usr/lib/sysusers.d, the systemd service manager
// in /etc/sysusers.d when the installed one is not there.
std::string SysusersFileText(const std::string& account);

// What units of ours need before they are written: the service account (created when missing, and
// declared for systemd-sysusers) and, where polkit looks for rules, the rule above. False with the
// reason when the account cannot be made; a declaration or rule that cannot be written is no error.
bool PrepareServiceUnits(std::string& error);

}  // namespace hl::platform
