/*
 * Locates, reads and makes the server's 32-byte key file. LoadOrCreateServerKey opens the path
 * without following links and vets it with Problem and ReadAll. A sound key is returned; a missing
 * or unsound one goes to MakeKeyFile, which writes fresh bytes into a temporary file and links it
 * into place when the file is new or renames it over the old one when replacing.
 * HandKeyToServiceAccount runs on both paths, so ownership is corrected on every start.
 * ReadServerKey is the client's reader: it only reports problems and never replaces, and
 * ClientServerKeyFile chooses which file a client reads.
 */
#include "platform/server_key.h"

#include "platform/app_data.h"
#include "platform/write_all.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace hl::platform {

namespace {

constexpr const char* kSystemAppDataRoot = "/var/lib";
constexpr const char* kStateFolderName = "/HourloomServer";
// Owner read and write, group read, nothing for others; it is applied by fchmod, so the umask
// cannot narrow it.
constexpr mode_t kKeyFileMode = 0640;

std::string Unreadable(const std::string& path, const std::string& why) {
  return "Unable to read the server key file " + path + ": " + why + ".";
}

// What is wrong with a key file as the server finds it; empty when nothing is.
std::string Problem(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_size != static_cast<off_t>(kServerKeySize)) return "it does not hold a key of 32 bytes";
  // Any of the other-users bits counts, e.g. mode 0644 has 04 set and is refused.
  if (st.st_mode & S_IRWXO) return "every user could read or change it";
  return {};
}

// Loops over short reads and retries on EINTR; an end of file before `size` bytes returns false,
// so a file that shrinks after fstat still fails.
bool ReadAll(int fd, uint8_t* out, size_t size) {
  size_t have = 0;
  while (have < size) {
    ssize_t n = ::read(fd, out + have, size - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

// Run as root, the key file belongs to the service account (and its group) when the account
// exists and is not root itself; otherwise it stays as it is. 0, or the errno of a failed chown.
int HandKeyToServiceAccount(int fd) {
  // Only root can chown to another account, so other callers keep the file as it is.
  if (::geteuid() != 0) return 0;
  const char* name = std::getenv("HOURLOOM_SERVICE_ACCOUNT");
  if (!name || !*name) name = "hourloom";
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A failed lookup, a missing account or an account with uid 0 is not an error: the file simply
  // stays with its current owner.
  if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || found->pw_uid == 0) return 0;
  struct stat st {};
  // Skips the chown when the owner and group already match, as they do on every start after the
  // first.
  if (::fstat(fd, &st) == 0 && st.st_uid == found->pw_uid && st.st_gid == found->pw_gid) return 0;
  return ::fchown(fd, found->pw_uid, found->pw_gid) == 0 ? 0 : errno;
}

// Syncs the folder so that a new name made by link or rename survives a crash; an empty parent
// means the current folder, and failures are ignored.
void SyncFolderOf(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes a fresh key beside `path` and puts it in place: linked to the name when the file is
// new (so two servers starting at once agree on one key), renamed over the old file when it
// replaces one. Answers false when another process made the file first.
bool MakeKeyFile(const std::string& path, bool replace, ServerKey& key) {
  auto fail = [&](const std::string& why) {
    throw ServerKeyError("Unable to make the server key file " + path + ": " + why + ".");
  };
  RandomBytes(key.data(), key.size());
  std::string temporary = path + ".new-XXXXXX";
  // mkostemp fills in the XXXXXX of `temporary` in place and creates the file exclusively.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600 until it is complete
  if (fd < 0) fail(std::strerror(errno));
  int err = 0;
  // Falls back to EIO so that a failed write always leaves a non-zero error.
  if (!WriteAll(fd, key.data(), key.size())) err = errno ? errno : EIO;
  if (!err && ::fchmod(fd, kKeyFileMode) != 0) err = errno;
  if (!err) err = HandKeyToServiceAccount(fd);
  // The data is on disk before any name points at it, so a reader never sees a partial key.
  if (!err && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (!err && replace && ::rename(temporary.c_str(), path.c_str()) != 0) err = errno;
  bool madeHere = true;
  // Unlike rename, link never overwrites. When two servers start at once, the second gets EEXIST
  // and reads the first one's key instead.
  if (!err && !replace && ::link(temporary.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) madeHere = false;
    else err = errno;
  }
  // After a link the temporary name is redundant; after a successful rename it no longer exists;
  // after an error it is leftover.
  if (err || !replace) ::unlink(temporary.c_str());
  if (err) fail(std::strerror(err));
  SyncFolderOf(path);
  return madeHere;
}

}  // namespace

// getrandom may return fewer bytes than asked for, so the loop continues until `size` bytes are
// filled.
void RandomBytes(uint8_t* out, size_t size) {
  size_t have = 0;
  while (have < size) {
    ssize_t n = ::getrandom(out + have, size - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ServerKeyError(std::string("The system's random source failed: ") + std::strerror(errno) + ".");
    have += static_cast<size_t>(n);
  }
}

std::string ServerKeyFile(const std::string& stateFolder) { return stateFolder + "/" + kServerKeyFileName; }

std::string ClientServerKeyFile() {
  // A non-empty HOURLOOM_SERVER_STATE overrides every other rule.
  if (const char* state = std::getenv("HOURLOOM_SERVER_STATE"); state && *state) return ServerKeyFile(state);
  const std::string root = CommonAppDataRoot();
  const std::string own = ServerKeyFile(root + kStateFolderName);
  const char* chosenRoot = std::getenv("HOURLOOM_APPDATA");
  // An explicitly chosen root, or the system root itself, always means the client's own file,
  // whether or not it exists.
  if ((chosenRoot && *chosenRoot) || root == kSystemAppDataRoot) return own;
  struct stat st {};
  // Any lstat result other than a clean ENOENT keeps the client's own file, for example an
  // existing link or EACCES; only a plain absence falls back to /var/lib.
  if (::lstat(own.c_str(), &st) == 0 || errno != ENOENT) return own;
  return ServerKeyFile(std::string(kSystemAppDataRoot) + kStateFolderName);
}

ServerKey ReadServerKey(const std::string& path) {
  // O_NOFOLLOW makes opening a link fail with ELOOP, and O_NONBLOCK keeps the open from hanging on
  // a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw ServerKeyError(Unreadable(path, errno == ELOOP ? "it is a symbolic link" : std::strerror(errno)));
  struct stat st {};
  std::string problem;
  ServerKey key{};
  if (::fstat(fd, &st) != 0) problem = std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) problem = "it is not a regular file";
  else if (st.st_size != static_cast<off_t>(kServerKeySize) || !ReadAll(fd, key.data(), key.size()))
    problem = "it does not hold a key of 32 bytes";
  ::close(fd);
  if (!problem.empty()) throw ServerKeyError(Unreadable(path, problem));
  return key;
}

ServerKey LoadOrCreateServerKey(const std::string& path, std::string& notice) {
  notice.clear();
  std::error_code ec;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // Errors are ignored here, because a failing open below reports the path.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  // Each extra attempt follows a lost link race; three losses in a row end at the throw below.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ServerKey key{};
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
      if (MakeKeyFile(path, false, key)) return key;
      continue;  // another server made it a moment ago: read that one
    }
    // ELOOP falls through as a problem: rename then replaces the link itself and leaves its target
    // alone.
    if (fd < 0 && errno != ELOOP) throw ServerKeyError(Unreadable(path, std::strerror(errno)));
    std::string problem = "it is a symbolic link";
    if (fd >= 0) {
      struct stat st {};
      problem = ::fstat(fd, &st) != 0 ? std::strerror(errno) : Problem(st);
      if (problem.empty() && !ReadAll(fd, key.data(), key.size())) problem = "it does not hold a key of 32 bytes";
      // Handing the file over on every load lets an account created later take ownership at the
      // next start.
      int err = problem.empty() ? HandKeyToServiceAccount(fd) : 0;
      ::close(fd);
      if (err) throw ServerKeyError("Unable to hand the server key file " + path + " to the service account: " +
                                    std::strerror(err) + ".");
      if (problem.empty()) return key;
    }
    // A folder at the path passes the open but makes rename fail, so the call throws rather than
    // replacing it.
    MakeKeyFile(path, true, key);
    notice = "The server key file " + path + " was replaced by a new key: " + problem + ".";
    return key;
  }
  throw ServerKeyError(Unreadable(path, "it keeps changing"));
}

}  // namespace hl::platform
