#pragma once
// The account our services run as.
//
// The database server and the monitor service run as a system account of their own ("hourloom",
// or $HOURLOOM_SERVICE_ACCOUNT; tests name an existing unprivileged account such as "nobody").
// Under systemd the units name it (User=); under the local service manager a program that root
// starts becomes the account before it runs (svcctl_local.cpp), and keeps root's rights only where
// the account does not exist, which it then says in its log.
//
// The folders the services write (the monitor's folder under the app-data root, with the data,
// backup and sample folders in it, and the server's state folder) belong to the account; whatever
// root creates or writes there is handed to it.
//
// Everything here is a no-op for a process that does not run as root, and for an account that is
// root itself.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace hl::platform {

inline constexpr const char* kServiceAccountVariable = "HOURLOOM_SERVICE_ACCOUNT";
inline constexpr const char* kDefaultServiceAccount = "hourloom";

// $HOURLOOM_SERVICE_ACCOUNT when set, else "hourloom".
std::string ServiceAccountName();

// A name useradd accepts: a lower-case letter or "_" first, then letters, digits, "_" or "-",
// at most 32 characters.
bool ValidAccountName(const std::string& name);

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::vector<gid_t> groups;  // every group it is a member of, its own group included
};

// The account of that name; nothing when there is none (or the name is not valid).
std::optional<Account> FindAccount(const std::string& name);

// The service account when this process runs as root and the account exists and is not root: the
// account a service this process starts must become. Nothing otherwise.
std::optional<Account> AccountToDropTo();

// Whether this process runs as the service account (its real user), which is not root.
bool RunningAsServiceAccount();

// Becomes the account for good: its groups, then its group and user as real, effective and saved
// ids. Only system calls, so a child may call it between fork and exec. 0, or the errno of the
// step that failed (the process must not go on then).
int BecomeAccount(const Account& account) noexcept;

// What a service started as root says in its log when it keeps root's rights because the service
// account does not exist; empty when it does not run as root or the account exists.
std::string RootServiceNotice();

// Makes a file or folder the service account's (owner and group) without following a symbolic
// link. Only when this process runs as root and the account exists; anything else is left as it is.
void GiveToServiceAccount(const std::string& path);
void GiveToServiceAccount(int fd);
// The same for a folder and everything below it; symbolic links are not followed, and only
// entries of this file system are visited.
void GiveTreeToServiceAccount(const std::string& folder);

// Creates the folders the services write when they are missing (the monitor's folder under the
// app-data root and the server's state folder) and hands them, with everything in them, to the
// service account. For a process running as root before it starts a service.
void PrepareServiceFolders();

// The account as a line of a sysusers.d file: a system user with a group of its own, no home, no
// login shell.
std::string SysusersLine(const std::string& account);

// Creates the service account so when it does not exist (with systemd-sysusers, else useradd).
// For a process running as root; false with the reason when it could not be made.
bool EnsureServiceAccount(std::string& error);

}  // namespace hl::platform
