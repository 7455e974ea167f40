/*
 * Tests the key file's life cycle, each case in its own TempDir. It checks first creation with its
 * mode and size, reuse on a second start, and a separate key per folder. It also checks the
 * replacement of an exposed or damaged file together with the exact notice, the client's error
 * messages, and which file a client picks. When run as root, it checks that ownership is handed to
 * the service account.
 */
#include "platform/server_key.h"

#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace hl::platform {
namespace {

namespace fs = std::filesystem;

// lstat reports a link as a link rather than its target; a failure marks the test failed and
// returns a zeroed stat.
struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(ServerKey, MadeOnceAt0640AndReadBackTheSame) {
  hltest::TempDir dir;
  const std::string path = ServerKeyFile(dir / "state");
  EXPECT_EQ(path, dir / "state/ffsrvice.key");
  // Under umask 077 a mode taken from file creation would lose the group's read bit, so 0640 can
  // only come from an explicit chmod.
  const mode_t oldMask = ::umask(077);  // a strict umask must not take the group's read right
  std::string notice;
  const ServerKey key = LoadOrCreateServerKey(path, notice);
  ::umask(oldMask);
  EXPECT_EQ(notice, "");
  struct stat st = Stat(path);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_NE(key, ServerKey{}) << "random bytes, not zeros";

  // The second start finds a sound file and must return its bytes unchanged, with no notice.
  EXPECT_EQ(LoadOrCreateServerKey(path, notice), key) << "a second start keeps the key";
  EXPECT_EQ(notice, "");
  EXPECT_EQ(ReadServerKey(path), key);
  // The first entry of the folder being the key file shows that the temporary ".new-" file was
  // removed.
  EXPECT_EQ(fs::directory_iterator(dir / "state")->path().filename(), "ffsrvice.key") << "no temporary file left";

  std::string otherNotice;
  // A different folder gets a key of its own.
  EXPECT_NE(LoadOrCreateServerKey(ServerKeyFile(dir / "other"), otherNotice), key) << "each server its own key";
}

// A key that others could read, or a file that is no key, is replaced by a new key; a link is
// replaced itself, and what it pointed to is left alone.
TEST(ServerKey, AnExposedOrDamagedKeyFileIsReplaced) {
  // A null reason marks a case in which loading must throw instead of replacing the file.
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& elsewhere)> damage;
    const char* reason;
  };
  // Each damage turns a sound key file into exactly one of the Problem cases, whose text is then
  // expected in the notice.
  const std::vector<Case> cases = {
      {"readable by all", [](const std::string& path, const std::string&) { fs::permissions(path, fs::perms(0644)); },
       "every user could read or change it"},
      {"cut short", [](const std::string& path, const std::string&) { fs::resize_file(path, 31); },
       "it does not hold a key of 32 bytes"},
      {"a link", [](const std::string& path, const std::string& elsewhere) {
         fs::remove(path);
         // The link points at a 32-byte file that would pass every other check if it were
         // followed.
         fs::create_symlink(elsewhere, path);
       }, "it is a symbolic link"},
      {"a folder", [](const std::string& path, const std::string&) {
         fs::remove(path);
         // A folder is not a regular file, yet rename cannot replace it, so loading fails.
         fs::create_directory(path);
       }, nullptr},
  };
  for (const Case& c : cases) {
    hltest::TempDir dir;
    const std::string path = ServerKeyFile(dir.path());
    const std::string elsewhere = dir / "elsewhere";
    // The 32 'k' bytes are checked again at the end to show that the link's target was left
    // untouched.
    hltest::WriteFile(elsewhere, std::string(32, 'k'));
    std::string notice;
    // The first load makes a sound key, which the damage then spoils.
    const ServerKey old = LoadOrCreateServerKey(path, notice);
    c.damage(path, elsewhere);
    if (!c.reason) {
      EXPECT_THROW(LoadOrCreateServerKey(path, notice), ServerKeyError) << c.what << ": a folder is not replaced";
      continue;
    }
    const ServerKey fresh = LoadOrCreateServerKey(path, notice);
    EXPECT_NE(fresh, old) << c.what;
    // The notice quotes the path and the reason Problem gave.
    EXPECT_EQ(notice, "The server key file " + path + " was replaced by a new key: " + c.reason + ".") << c.what;
    struct stat st = Stat(path);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.what;
    EXPECT_EQ(ReadServerKey(path), fresh) << c.what;
    EXPECT_EQ(hltest::ReadFile(elsewhere), std::string(32, 'k')) << c.what;
  }
}

TEST(ServerKey, AClientSaysWhyItCannotReadTheKey) {
  hltest::TempDir dir;
  const std::string path = dir / "ffsrvice.key";
  auto why = [&]() -> std::string {
    try {
      ReadServerKey(path);
      return "read";
    } catch (const ServerKeyError& e) {
      return e.what();
    }
  };
  // A missing file reports the system's text for ENOENT.
  EXPECT_EQ(why(), "Unable to read the server key file " + path + ": No such file or directory.");
  hltest::WriteFile(path, "short");
  // Five bytes fail the size check, which the client reports rather than repairing.
  EXPECT_EQ(why(), "Unable to read the server key file " + path + ": it does not hold a key of 32 bytes.");
  fs::remove(path);
  hltest::WriteFile(dir / "real", std::string(32, 'x'));
  fs::create_symlink(dir / "real", path);
  // ELOOP from O_NOFOLLOW is reported as a symbolic link.
  EXPECT_EQ(why(), "Unable to read the server key file " + path + ": it is a symbolic link.");
}

TEST(ServerKey, ClientsFindTheKeyOfTheServerStateFolder) {
  hltest::ScopedAppData appData;
  {
    // An empty HOURLOOM_SERVER_STATE counts as unset, so the file under the application-data root
    // is chosen.
    hltest::ScopedEnv none("HOURLOOM_SERVER_STATE", "");
    EXPECT_EQ(ClientServerKeyFile(), appData.root() + "/HourloomServer/ffsrvice.key");
  }
  hltest::ScopedEnv state("HOURLOOM_SERVER_STATE", "/srv/state");
  // A set state folder is used as it is, whether or not it exists.
  EXPECT_EQ(ClientServerKeyFile(), "/srv/state/ffsrvice.key");
}

// Run as root, the key belongs to the service account where it exists, so that the services and
// the account's group can read it; with no such account it stays root's.
TEST(ServerKey, RootHandsTheKeyToTheServiceAccount) {
  // Only root can chown files to another account.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody";
  hltest::TempDir dir;
  std::string notice;
  {
    hltest::ScopedEnv account("HOURLOOM_SERVICE_ACCOUNT", "nobody");
    // With an existing account, the new file gets both its uid and its primary gid.
    LoadOrCreateServerKey(dir / "a/ffsrvice.key", notice);
    struct stat st = Stat(dir / "a/ffsrvice.key");
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_gid, nobody->pw_gid);
  }
  {
    // With an unknown account the load still succeeds, and the file stays root's.
    hltest::ScopedEnv account("HOURLOOM_SERVICE_ACCOUNT", "hltest-no-such-account");
    LoadOrCreateServerKey(dir / "b/ffsrvice.key", notice);
    struct stat st = Stat(dir / "b/ffsrvice.key");
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    // The account made later: the next start hands the key over.
    ::setenv("HOURLOOM_SERVICE_ACCOUNT", "nobody", 1);
    // This start reads the sound file and hands it over, because ownership is checked on every
    // load.
    LoadOrCreateServerKey(dir / "b/ffsrvice.key", notice);
    EXPECT_EQ(Stat(dir / "b/ffsrvice.key").st_uid, nobody->pw_uid);
  }
}

}  // namespace
}  // namespace hl::platform
