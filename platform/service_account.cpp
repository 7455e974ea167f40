#include "platform/service_account.h"

#include "platform/app_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace hl::platform {

namespace {

namespace fs = std::filesystem;

bool RunningAsRoot() { return ::geteuid() == 0; }

// The account to hand files to: the service account when we run as root and it exists.
std::optional<Account> Receiver() {
  if (!RunningAsRoot()) return std::nullopt;
  std::optional<Account> account = FindAccount(ServiceAccountName());
  if (!account || account->uid == 0) return std::nullopt;
  return account;
}

bool OwnedBy(const struct stat& st, const Account& account) {
  return st.st_uid == account.uid && st.st_gid == account.gid;
}

constexpr int kMaxDepth = 32;

// Gives everything in an open folder to the account, walking down through folder descriptors, so
// a folder swapped for a symbolic link meanwhile is not followed. Symbolic links themselves, other
// file systems, and files with more than one name (one of them may be outside) are left alone.
void GiveFolderContents(int folderFd, dev_t device, const Account& account, int depth) {
  int listFd = ::dup(folderFd);
  if (listFd < 0) return;
  DIR* folder = ::fdopendir(listFd);
  if (!folder) {
    ::close(listFd);
    return;
  }
  while (dirent* entry = ::readdir(folder)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode) || st.st_dev != device)
      continue;
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) continue;
    if (!OwnedBy(st, account)) (void)!::fchownat(folderFd, name, account.uid, account.gid, AT_SYMLINK_NOFOLLOW);
    if (!S_ISDIR(st.st_mode) || depth >= kMaxDepth) continue;
    int child = ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    GiveFolderContents(child, device, account, depth + 1);
    ::close(child);
  }
  ::closedir(folder);
}

void MakeFolderChain(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
}

}  // namespace

std::string ServiceAccountName() {
  const char* name = std::getenv(kServiceAccountVariable);
  return name && *name ? name : kDefaultServiceAccount;
}

bool ValidAccountName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

std::optional<Account> FindAccount(const std::string& name) {
  if (!ValidAccountName(name)) return std::nullopt;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int err;
  while ((err = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (err != 0 || !found) return std::nullopt;

  Account account;
  account.name = found->pw_name;
  account.uid = found->pw_uid;
  account.gid = found->pw_gid;
  account.home = found->pw_dir ? found->pw_dir : "/";
  int count = 16;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the list is longer, getgrouplist says how long it is.
  while (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0)
    groups.resize(static_cast<size_t>(count));
  groups.resize(static_cast<size_t>(count));
  account.groups = std::move(groups);
  return account;
}

std::optional<Account> AccountToDropTo() { return Receiver(); }

bool RunningAsServiceAccount() {
  const uid_t self = ::getuid();
  if (self == 0) return false;
  std::optional<Account> account = FindAccount(ServiceAccountName());
  return account && account->uid == self;
}

int BecomeAccount(const Account& account) noexcept {
  // Raw system calls: they change this thread's credentials only, which in a child between fork
  // and exec is the whole process, and they are safe to call there.
  if (::syscall(SYS_setgroups, account.groups.size(), account.groups.data()) != 0) return errno;
  if (::syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0) return errno;
  if (::syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0) return errno;
  // There is no way back.
  if (account.uid != 0 && ::syscall(SYS_setresuid, 0, 0, 0) == 0) return EPERM;
  return 0;
}

std::string RootServiceNotice() {
  if (!RunningAsRoot()) return {};
  const std::string name = ServiceAccountName();
  std::optional<Account> account = FindAccount(name);
  if (account && account->uid != 0) return {};
  if (account) return "Running as root: the service account \"" + name + "\" is root.";
  return "Running as root: the service account \"" + name + "\" does not exist.";
}

void GiveToServiceAccount(const std::string& path) {
  std::optional<Account> account = Receiver();
  if (!account) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || OwnedBy(st, *account)) return;
  (void)!::lchown(path.c_str(), account->uid, account->gid);
}

void GiveToServiceAccount(int fd) {
  std::optional<Account> account = Receiver();
  if (!account || fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || OwnedBy(st, *account)) return;
  (void)!::fchown(fd, account->uid, account->gid);
}

void GiveTreeToServiceAccount(const std::string& folder) {
  std::optional<Account> account = Receiver();
  if (!account) return;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat top {};
  if (::fstat(fd, &top) == 0) {
    if (!OwnedBy(top, *account)) (void)!::fchown(fd, account->uid, account->gid);
    GiveFolderContents(fd, top.st_dev, *account, 0);
  }
  ::close(fd);
}

void PrepareServiceFolders() {
  if (!Receiver()) return;
  const std::string root = CommonAppDataRoot();
  for (const std::string& folder : {MonitorFolder(root), ServerStateFolder(root)}) {
    if (folder.empty()) continue;
    MakeFolderChain(folder);
    GiveTreeToServiceAccount(folder);
  }
}

std::string SysusersLine(const std::string& account) {
  return "u " + account + " - \"Hourloom services\" /nonexistent /usr/sbin/nologin";
}

namespace {

// Runs a program found on PATH with its output discarded; its exit code, -1 when it did not end
// normally, or 127 when it could not be started.
int RunQuietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 127;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool EnsureServiceAccount(std::string& error) {
  const std::string name = ServiceAccountName();
  if (!ValidAccountName(name)) {
    error = "\"" + name + "\" is not a valid account name.";
    return false;
  }
  if (FindAccount(name)) return true;
  if (!RunningAsRoot()) {
    error = "The service account \"" + name + "\" does not exist, and only root can create it.";
    return false;
  }
  // A system account with a group of its own, no home and no login, as an installation makes it:
  // by systemd's own tool where there is one, else by useradd.
  int result = RunQuietly({"systemd-sysusers", "--inline", SysusersLine(name)});
  if (!FindAccount(name))
    result = RunQuietly({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                         "--shell", "/usr/sbin/nologin", "--comment", "Hourloom services", name});
  if (FindAccount(name)) return true;
  error = "Unable to create the service account \"" + name + "\": " +
          (result == 127 ? std::string("neither systemd-sysusers nor useradd can be run.")
                         : "useradd ended with exit code " + std::to_string(result) + ".");
  return false;
}

}  // namespace hl::platform
