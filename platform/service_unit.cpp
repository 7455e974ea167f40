/*
 * Produces the systemd unit files for the database server and the monitor service, and installs
 * the system files they rely on. UnitOver fills a ServiceUnit from the program's name, the
 * app-data root, the server's state folder and the account. UnitFileText turns that into unit
 * text: a notify-type service that runs as the account and is sandboxed, with its writable folders
 * as StateDirectory or ReadWritePaths. OurServiceUnit takes the root from the given environment.
 * ShippedUnits uses /var/lib and the default account. PrepareServiceUnits ensures the account
 * exists, then writes a sysusers.d entry and a polkit rule without replacing existing files.
 */
#include "platform/service_unit.h"

#include "platform/app_data.h"
#include "platform/exe_name.h"
#include "platform/service_account.h"
#include "product/product.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace hl::platform {

namespace {

// A value as one systemd word: quoted when it holds blanks or quotes, with "\" and "\"" escaped;
// "%" is doubled everywhere so no specifier is expanded, and in a command line "$" too.
std::string Quoted(const std::string& value, bool forExec) {
  // An empty value is quoted so it stays a word. Example: `a b%` becomes `"a b%%"`, and with
  // forExec `$X` becomes `$$X`.
  std::string escaped;
  bool needsQuotes = value.empty();
  for (char c : value) {
    if (c == '%') {
      escaped += "%%";
      continue;
    }
    if (forExec && c == '$') {
      escaped += "$$";
      continue;
    }
    if (c == '\\' || c == '"') {
      escaped += '\\';
      needsQuotes = true;
    }
    if (c == ' ' || c == '\t' || c == '\'') needsQuotes = true;
    escaped += c;
  }
  return needsQuotes ? "\"" + escaped + "\"" : escaped;
}

std::string SingleLine(const std::string& text) {
  std::string line;
  // Line breaks become blanks so a value cannot begin a new directive.
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  return line;
}

// Text shown as it is written: "%" doubled, nothing else changed.
std::string Verbatim(const std::string& text) {
  // Used for Description and Documentation, which are not split into words and so need no quotes.
  std::string out;
  for (char c : SingleLine(text)) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

bool IsUnder(const std::string& path, const std::string& folder) {
  // The prefix must end at a "/", so "/var/library" is not under "/var/lib".
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

bool AnyUnder(const std::vector<std::string>& paths, std::initializer_list<const char*> folders) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
    return std::any_of(folders.begin(), folders.end(), [&](const char* folder) { return IsUnder(path, folder); });
  });
}

// Folders strictly below this root become StateDirectory entries named relative to it.
constexpr const char* kStateRoot = "/var/lib";

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string UnitFileText(const ServiceUnit& unit) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + Verbatim(unit.description) + "\n";
  if (!unit.documentation.empty()) text += "Documentation=" + Verbatim(unit.documentation) + "\n";

  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  // "$" is doubled only here, where systemd would expand variables.
  text += "ExecStart=" + Quoted(SingleLine(unit.programPath), true) + "\n";
  // Each pair is quoted as one word, "KEY=value".
  for (const auto& [key, value] : unit.environment)
    text += "Environment=" + Quoted(SingleLine(key + "=" + value), false) + "\n";
  text += "KillMode=mixed\n";
  text += "TimeoutStopSec=30\n";

  // Who it runs as, and what it may write.
  text += "User=" + Quoted(SingleLine(unit.account), false) + "\n";
  text += "Group=" + Quoted(SingleLine(unit.account), false) + "\n";
  text += "UMask=0027\n";
  text += "ProtectSystem=strict\n";
  std::string stateDirectories, readWritePaths;
  for (const std::string& folder : unit.writableFolders) {
    // Example: "/var/lib/HourloomServer" gives "HourloomServer". Other folders, "/var/lib" itself
    // included, go to ReadWritePaths with a leading "-", which systemd ignores when the path is
    // missing.
    if (IsUnder(folder, kStateRoot) && folder.size() > std::string(kStateRoot).size())
      stateDirectories += " " + Quoted(SingleLine(folder.substr(std::string(kStateRoot).size() + 1)), false);
    else
      readWritePaths += " " + Quoted("-" + SingleLine(folder), false);
  }
  // substr(1) drops the leading blank of the first entry.
  if (!stateDirectories.empty()) text += "StateDirectory=" + stateDirectories.substr(1) + "\n";
  if (!readWritePaths.empty()) text += "ReadWritePaths=" + readWritePaths.substr(1) + "\n";
  // A folder it writes in a temporary or home folder stays reachable: then that part is shared.
  if (!AnyUnder(unit.writableFolders, {"/tmp", "/var/tmp"})) text += "PrivateTmp=yes\n";
  if (!AnyUnder(unit.writableFolders, {"/home", "/root", "/run/user"})) text += "ProtectHome=yes\n";

  // No privileges, and no way to gain any.
  text += "NoNewPrivileges=yes\n";
  // An empty value leaves no capabilities at all.
  text += "CapabilityBoundingSet=\n";
  text += "AmbientCapabilities=\n";
  text += "PrivateUsers=yes\n";
  text += "RestrictSUIDSGID=yes\n";
  text += "RemoveIPC=yes\n";
  text += "LockPersonality=yes\n";
  text += "MemoryDenyWriteExecute=yes\n";
  text += "RestrictRealtime=yes\n";
  text += "RestrictNamespaces=yes\n";

  // Nothing of the machine beyond its own processes, files and sockets.
  text += "PrivateDevices=yes\n";
  text += "PrivateMounts=yes\n";
  text += "ProtectProc=invisible\n";
  text += "ProcSubset=pid\n";
  text += "ProtectClock=yes\n";
  text += "ProtectHostname=yes\n";
  text += "ProtectKernelTunables=yes\n";
  text += "ProtectKernelModules=yes\n";
  text += "ProtectKernelLogs=yes\n";
  text += "ProtectControlGroups=yes\n";
  // When no families are listed, the directive is left out and nothing is restricted.
  if (!unit.addressFamilies.empty()) {
    std::string families;
    for (const std::string& family : unit.addressFamilies) families += " " + family;
    text += "RestrictAddressFamilies=" + families.substr(1) + "\n";
  }
  text += "SystemCallArchitectures=native\n";
  text += "SystemCallFilter=@system-service\n";
  // A leading "~" removes these groups from the set that the line above allowed.
  text += "SystemCallFilter=~@privileged @resources\n";
  // Filtered calls fail with EPERM instead of killing the process.
  text += "SystemCallErrorNumber=EPERM\n";

  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

namespace {

// HOURLOOM_APPDATA and HOURLOOM_SCM are added only when the caller did not set them. The server is
// recognized by its file name and is the only program that also writes the state folder. Every
// unit may write the monitor's folder.
ServiceUnit UnitOver(const std::string& displayName, const std::string& programPath, const std::string& root,
                     const std::string& stateFolder, const std::string& account, Environment environment) {
  auto has = [&](const char* key) {
    return std::any_of(environment.begin(), environment.end(), [&](const auto& item) { return item.first == key; });
  };
  if (!has("HOURLOOM_APPDATA")) environment.emplace_back("HOURLOOM_APPDATA", root);
  if (!has("HOURLOOM_SCM")) environment.emplace_back("HOURLOOM_SCM", "systemd");

  ServiceUnit unit;
  unit.description = displayName;
  unit.programPath = programPath;
  unit.account = account;
  unit.environment = std::move(environment);
  const std::string program = BaseName(programPath);
  const bool server = program == ExeFileName(product::kServerProgram);
  if (server || program == ExeFileName(product::kMonitorServiceProgram)) unit.documentation = "man:" + program + "(8)";
  unit.writableFolders.push_back(MonitorFolder(root));
  if (server) {
    unit.writableFolders.push_back(stateFolder);
    unit.addressFamilies = {"AF_UNIX", "AF_INET"};
  } else {
    // Qt and the C library list the network interfaces through netlink.
    unit.addressFamilies = {"AF_UNIX", "AF_INET", "AF_NETLINK"};
  }
  return unit;
}

}  // namespace

// The last HOURLOOM_APPDATA entry wins. Without one, the common app-data root is used, and the
// state folder is derived from that same root.
ServiceUnit OurServiceUnit(const std::string& displayName, const std::string& programPath, Environment environment) {
  std::string root;
  for (const auto& [key, value] : environment)
    if (key == "HOURLOOM_APPDATA") root = value;
  if (root.empty()) root = CommonAppDataRoot();
  return UnitOver(displayName, programPath, root, ServerStateFolder(root), ServiceAccountName(),
                  std::move(environment));
}

// The root and account are fixed, not read from the environment. The empty environment makes
// UnitOver add HOURLOOM_APPDATA=/var/lib, and the state folder becomes
// StateDirectory=HourloomServer.
std::vector<UnitFile> ShippedUnits(const std::string& programFolder) {
  const std::string root = "/var/lib";
  const std::string state = root + "/HourloomServer";
  const std::string account = kDefaultServiceAccount;
  auto unit = [&](const char* displayName, const char* program) {
    return UnitFileText(UnitOver(displayName, programFolder + "/" + ExeFileName(program), root, state, account, {}));
  };
  return {
      {ServerUnitName(), unit(product::kServerDisplayName, product::kServerProgram)},
      {std::string(product::kMonitorService) + ".service",
       unit(product::kMonitorDisplayName, product::kMonitorServiceProgram)},
  };
}

std::string ServerUnitName() { return std::string(product::kServerService) + ".service"; }

// Each mark is replaced everywhere. The search resumes after the inserted value, so a value that
// contains a mark is not replaced again.
std::string ServerControlRuleText(const std::string& account) {
  std::string rule = R"(// The Hourloom monitor service (account "@ACCOUNT@") keeps the database server running:
// it may start, stop and restart that one unit.
polkit.addRule(function(action, subject) {
    if (action.id == "org.freedesktop.systemd1.manage-units" &&
        subject.user == "@ACCOUNT@" &&
        action.lookup("unit") == "@UNIT@") {
        var verb = action.lookup("verb");
        if (verb == "start" || verb == "stop" || verb == "restart")
            return polkit.Result.YES;
    }
});
)";
  using Mark = std::pair<std::string, std::string>;
  for (const auto& [mark, value] : {Mark{"@ACCOUNT@", account}, Mark{"@UNIT@", ServerUnitName()}})
    for (size_t at = rule.find(mark); at != std::string::npos; at = rule.find(mark, at + value.size()))
      rule.replace(at, mark.size(), value);
  return rule;
}

std::string SysusersFileText(const std::string& account) {
  return "# The account the Hourloom database server and monitor service run as.\n" + SysusersLine(account) + "\n";
}

namespace {

// Writes a file of ours into a folder of the system's configuration, unless the installation put
// one of the same name into `installedFolder` or one is there already (an administrator's is kept).
// Nothing happens where `folder`'s parent does not exist (the tool that would read it is missing).
void WriteSystemFile(const std::string& folder, const std::string& installedFolder, const std::string& name,
                     const std::string& text) {
  // Example: "/etc/polkit-1/rules.d" gives "/etc/polkit-1", so nothing is written where polkit has
  // no configuration folder.
  const std::string parent = folder.substr(0, folder.rfind('/'));
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // lstat, so a symbolic link of that name also counts as installed.
  if (::lstat((installedFolder + "/" + name).c_str(), &st) == 0) return;
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return;
  const std::string file = folder + "/" + name;
  // O_EXCL keeps a file that already exists. O_NOFOLLOW refuses a link in its place.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // A short write or a failed close removes the file, so no partial file is left behind.
  if (::close(fd) != 0 || !written) ::unlink(file.c_str());
}

}  // namespace

bool PrepareServiceUnits(std::string& error) {
  // The account is made first so the files name an existing account. The result is true even when
  // a file was not written.
  if (!EnsureServiceAccount(error)) return false;
  const std::string account = ServiceAccountName();
  // Declared, so that systemd makes the account again where /etc does not keep it.
  WriteSystemFile("/etc/sysusers.d", "/usr/lib/sysusers.d", account + ".conf", SysusersFileText(account));
  // Where polkit is installed: the monitor service may start the server's unit.
  WriteSystemFile("/etc/polkit-1/rules.d", "/usr/share/polkit-1/rules.d", kServerControlRuleName,
                  ServerControlRuleText(account));
  return true;
}

}  // namespace hl::platform
