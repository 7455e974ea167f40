// Who the database server lets in: a server started as root, as the service runs, and hloomctl
// run by an unprivileged user (setpriv). Only a client that can read the server's key file is
// served: a user in the key's group is; any other user, or one with the wrong key, is refused
// with the server's reason, and an address that keeps guessing is refused for a while.

#include "tests/server_process.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

struct CtlRun {
  int code = -1;
  std::string out;
  std::string err;
};

class ConnectionKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the server and run clients as another user";
    if (!::getpwnam("nobody") || !::getgrnam("nogroup") || !::getgrnam("daemon"))
      GTEST_SKIP() << "needs the accounts nobody and daemon";
    // The server's app-data root: open to others on the way to the key, as /var/lib is.
    fs::permissions(root_.path(), fs::perms(0755));
    // A client's own app-data root, where hloomctl keeps its settings and log.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_EQ(::chown(clientRoot_.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    if (AsNobody({}, {"--help"}).code != 0) GTEST_SKIP() << "nobody cannot run the programs of this build";

    fs::create_directories(root_ / "Hourloom/Data");
    ASSERT_EQ(std::system(("'" + hltest::BinFolder() + "/hloomctl' make-sample '" + root_ / "Hourloom/Data" +
                           "' >/dev/null 2>&1").c_str()),
              0);
    server_ = std::make_unique<hltest::ServerProcess>(port_, state_);
    hltest::RawConnection admin(port_);
    ASSERT_TRUE(admin.HelloWithOurKey());
    hlproto::AddAliasRequest alias{"Current", root_ / "Hourloom/Data"};
    admin.Send(hlproto::EncodeFrame(hlproto::kAddAlias, 2, hlproto::EncodeBody(alias)));
    auto added = admin.Reply();
    ASSERT_TRUE(added && added->kind == hlproto::kOk) << hltest::ErrorText(added);
  }

  // hloomctl ARGS as nobody with the groups given (none: no group beyond nogroup), finding the
  // server's key in keyFolder (the server's state folder unless given).
  CtlRun AsNobody(const QStringList& groups, const QStringList& args, const std::string& keyFolder = {}) {
    QStringList command{"--reuid", "nobody", "--regid", "nogroup"};
    if (groups.isEmpty()) command << "--clear-groups";
    else command << "--groups" << groups.join(',');
    command << QString::fromStdString(hltest::BinFolder() + "/hloomctl") << args;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOURLOOM_APPDATA", QString::fromStdString(clientRoot_.path()));
    env.insert("HOURLOOM_SERVER_STATE", QString::fromStdString(keyFolder.empty() ? state_ : keyFolder));
    env.insert("HOURLOOM_PORT", QString::number(port_));
    process.setProcessEnvironment(env);
    process.start("setpriv", command);
    process.waitForFinished(60000);
    CtlRun run;
    run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    return run;
  }

  CtlRun Tables(const QStringList& groups, const std::string& keyFolder = {}) {
    return AsNobody(groups, {"tables"}, keyFolder);
  }

  hltest::TempDir root_;
  hltest::TempDir clientRoot_;
  const std::string state_ = root_ / "HourloomServer";
  const int port_ = hltest::FreePort();
  // The service account whose group may read the key: daemon here, so that nobody is in it only
  // when a test says so.
  hltest::ScopedEnv account_{"HOURLOOM_SERVICE_ACCOUNT", "daemon"};
  hltest::ScopedEnv appData_{"HOURLOOM_APPDATA", root_.path()};
  std::unique_ptr<hltest::ServerProcess> server_;
};

TEST_F(ConnectionKeyTest, OnlyAClientThatCanReadTheKeyIsServed) {
  struct stat st {};
  ASSERT_EQ(::stat((state_ + "/ffsrvice.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, ::getpwnam("daemon")->pw_uid) << "the service account's";
  EXPECT_EQ(st.st_gid, ::getgrnam("daemon")->gr_gid) << "and its group's";

  // An administrator: a member of the account's group.
  CtlRun admin = Tables({"daemon"});
  EXPECT_EQ(admin.code, 0) << admin.err;
  EXPECT_NE(admin.out.find("Times\n"), std::string::npos) << admin.out;

  // Anyone else cannot read the key, and hears both why the server refuses and why they have no key.
  CtlRun stranger = Tables({});
  EXPECT_EQ(stranger.code, 1);
  EXPECT_EQ(stranger.out, "");
  EXPECT_NE(stranger.err.find("Unable to connect to server HourloomServer@127.0.0.1: The server refuses the "
                              "connection: the client gave no proof of the server key. Unable to read the server "
                              "key file " + state_ + "/ffsrvice.key: Permission denied."),
            std::string::npos)
      << stranger.err;

  // A key of one's own is no help.
  hltest::TempDir forged;
  fs::permissions(forged.path(), fs::perms(0755));
  hltest::WriteFile(forged / "ffsrvice.key", std::string(32, 'f'));
  fs::permissions(forged / "ffsrvice.key", fs::perms(0644));
  CtlRun guesser = Tables({}, forged.path());
  EXPECT_EQ(guesser.code, 1);
  EXPECT_NE(guesser.err.find("The server refuses the connection: the client's proof of the server key is wrong."),
            std::string::npos)
      << guesser.err;
  EXPECT_EQ(Tables({}).code, 1) << "still nothing without the key";
  EXPECT_EQ(Tables({"daemon"}).code, 0) << "the administrator is still served";
}

TEST_F(ConnectionKeyTest, AnAddressThatKeepsGuessingIsRefusedForAWhile) {
  hltest::TempDir forged;
  fs::permissions(forged.path(), fs::perms(0755));
  hltest::WriteFile(forged / "ffsrvice.key", std::string(32, 'g'));
  fs::permissions(forged / "ffsrvice.key", fs::perms(0644));
  const std::string blocked =
      "The server refuses the connection: too many failed proofs of the server key from 127.0.0.1; try again in ";
  // Five wrong proofs run the address dry; the next try is refused before any proof. A machine so
  // busy that a refill falls between two guesses needs a guess or two more (the limiter's own test
  // counts them exactly).
  int guesses = 0;
  bool refused = false;
  while (!refused && guesses < 30) {
    CtlRun run = Tables({}, forged.path());
    ++guesses;
    refused = run.err.find(blocked) != std::string::npos;
    if (!refused) {
      EXPECT_NE(run.err.find("proof of the server key is wrong."), std::string::npos) << guesses << ": " << run.err;
    }
  }
  EXPECT_TRUE(refused) << "still guessing after " << guesses << " tries";
  EXPECT_GE(guesses, 6);
  // Now even the right key is refused from this address, before any proof.
  CtlRun admin = Tables({"daemon"});
  EXPECT_EQ(admin.code, 1);
  EXPECT_NE(admin.err.find(blocked), std::string::npos) << admin.err;
}

}  // namespace
