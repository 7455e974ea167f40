// hloomctl verify and repair as a user runs them: a separate program over a folder of damaged
// sample tables, with its own app-data root, the local service manager and a port of its own.
#include "repair/repair_test_util.h"
#include "testing/test_env.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

// Handed whole to posix_spawn, so the child runs with this process's environment as it stands at
// the spawn.
extern char** environ;

namespace hlrepair {
namespace {

namespace fs = std::filesystem;
namespace fmt = hlff2::format;
using testing::TableBytes;
using testing::ZipEntry;

// The outcome of one run: code stays -1 unless the child exited normally, and killed is set only
// by Child::Kill.
struct CtlRun {
  int code = -1;
  bool killed = false;
  std::vector<std::string> out;  // stdout lines
  std::string err;
};

// Standard output of a run with --json: one JSON document, and nothing besides.
QJsonObject Document(const CtlRun& run) {
  // NextLine strips each line's end, so the lines are joined again with "\n" before parsing. A
  // parse error fails the test but still returns the document's object, so the caller's checks go
  // on.
  std::string text;
  for (const std::string& line : run.out) text += line + "\n";
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
  return document.object();
}

// hloomctl as a child process with stdout and stderr on pipes and no terminal on stdin.
class Child {
 public:
  // The binary's path becomes argv[0]; stdout and stderr go to two pipes whose read ends this
  // object keeps.
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), hltest::BinFolder() + "/hloomctl");
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin comes from /dev/null, so the child sees no terminal, and a repair without --yes is
    // answered No.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn reports failure by its return value, not errno; any nonzero result ends the
    // constructor with an exception.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must be closed: otherwise getline and read would never see end of
    // file once the child exits, and Finish would block.
    close(out[1]);
    close(err[1]);
    out_ = fdopen(out[0], "r");
    errFd_ = err[0];
  }
  // Finish runs only while pid_ is positive; after Finish, or after Exited has reaped the child,
  // pid_ is -1.
  ~Child() {
    if (pid_ > 0) Finish();
  }
  // The next stdout line without its end; false at the end of output.
  bool NextLine(std::string& line) {
    char* buf = nullptr;
    size_t size = 0;
    // getline allocates buf itself; it is freed after every call, whether or not a line was read.
    ssize_t n = getline(&buf, &size, out_);
    if (n >= 0) {
      line.assign(buf, static_cast<size_t>(n));
      if (!line.empty() && line.back() == '\n') line.pop_back();
      // Every line read is also kept in run_.out, so Finish's result holds the lines a caller
      // already consumed.
      run_.out.push_back(line);
    }
    free(buf);
    return n >= 0;
  }
  void Kill() {
    // SIGKILL gives the child no chance to clean up, which is what the kill tests need.
    kill(pid_, SIGKILL);
    run_.killed = true;
  }
  bool Exited() {
    int status = 0;
    // With WNOHANG the call returns 0 while the child runs; only a return equal to pid_ counts as
    // an exit, and its status is kept for Finish.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = status;
    pid_ = -1;
    return true;
  }
  CtlRun Finish() {
    std::string line;
    // Stdout is drained before the wait, so a child blocked on a full pipe cannot hang the wait.
    while (NextLine(line)) {
    }
    char buf[4096];
    for (ssize_t n; (n = read(errFd_, buf, sizeof buf)) > 0;) run_.err.append(buf, static_cast<size_t>(n));
    // A child already reaped by Exited is not waited for again.
    if (pid_ > 0) {
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    fclose(out_);
    close(errFd_);
    out_ = nullptr;
    // Only a normal exit yields a code; a child ended by a signal, such as after Kill, gives -1.
    run_.code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    return run_;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int errFd_ = -1;
  int status_ = 0;
  CtlRun run_;
};

class RepairCliTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder of sample tables; their original bytes are kept in original_ for
  // comparison with archive entries.
  RepairCliTest()
      : scm_("HOURLOOM_SCM", "local"), port_("HOURLOOM_PORT", std::to_string(hltest::FreePort())) {
    hlff2::MakeSample(data_.path(), {25, 2000, 1, 4096});
    for (const char* t : {"Employees", "Times", "log"}) original_[t] = hltest::ReadFile(Table(t));
  }

  std::string Table(const std::string& name) const { return data_ / (name + ".ff2"); }
  std::string BackupFolder() const { return appData_.root() + "/Hourloom/Backup"; }
  // The temporary Child is run to its end: all output read and the child reaped.
  CtlRun Hloomctl(std::vector<std::string> args) { return Child(std::move(args)).Finish(); }

  // Times: one data block with a wrong record count (mended in place) and one whose next link
  // names an index page (a pack).
  void DamageTimes(const std::string& path) {
    // The chain must hold at least three blocks, or at() throws.
    TableBytes t(path);
    auto chain = t.DataChain();
    // The third block of the chain is given a record count of 4.
    t.Set(chain.at(2), fmt::data::RecordCount, 4);
    // The block halfway along the chain gets a next link naming index 0's first leaf page; with a
    // chain of 10 blocks, that is chain.at(5).
    t.Set(chain.at(chain.size() / 2), fmt::data::NextDataBlock, static_cast<int32_t>(t.FirstLeaf(0)));
    t.Save();
  }

  std::vector<std::string> Archives() const {
    std::vector<std::string> out;
    // A missing folder means no archive yet. The paths are sorted by name, the order the tests
    // index them in.
    if (fs::exists(BackupFolder()))
      for (const auto& e : fs::directory_iterator(BackupFolder())) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    for (const auto& e : fs::directory_iterator(appData_.root() + "/Hourloom")) {
      // rfind with position 0 is a prefix test: only files whose names start with "hlLog " are
      // read.
      if (e.path().filename().string().rfind("hlLog ", 0) != 0) continue;
      std::string text = hltest::ReadFile(e.path().string());
      // Lines are split at "\r\n", and at skips the two separator bytes. Example: "a\r\nb" gives
      // "a" and "b"; a text ending in "\r\n" gives no empty last line.
      for (size_t at = 0, end; at < text.size(); at = end + 2) {
        end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        auto tag = line.find("hlMonitorGUI: ");
        // Everything up to and including "hlMonitorGUI: " (14 characters) is dropped, so log lines
        // compare equal to report lines.
        lines.push_back(tag == std::string::npos ? line : line.substr(tag + 14));
      }
    }
    return lines;
  }

  hltest::ScopedAppData appData_;
  hltest::ScopedEnv scm_, port_;
  hltest::TempDir data_;
  std::map<std::string, std::string> original_;
};

TEST_F(RepairCliTest, VerifyPrintsTheReportAndChangesNothing) {
  CtlRun run = Hloomctl({"verify", data_.path()});
  EXPECT_EQ(run.code, 0) << run.err;
  // Three clean tables give the no-errors line three times and exit code 0.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), "Verification complete. No errors were found."), 3);
  EXPECT_EQ(run.out.back(), "FINISHED PROCESSING ALL FILES");

  DamageTimes(Table("Times"));
  const std::string damaged = hltest::ReadFile(Table("Times"));
  run = Hloomctl({"verify", Table("Times")});
  // A damaged table makes verify exit with 1.
  EXPECT_EQ(run.code, 1);
  ASSERT_GE(run.out.size(), 4u);
  EXPECT_EQ(run.out[0], "Working on " + Table("Times"));
  // The summary's parts are separated by blank lines.
  const std::vector<std::string> tail(run.out.end() - 6, run.out.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Verification complete. Found 3 errors.", "",
                      "Some of the errors can be manually repaired but other errors require the file to be packed.", "",
                      "Allow this utility to repair and restructure the file.", "FINISHED PROCESSING ALL FILES"}));
  // Verify leaves the damaged bytes as they were and makes no archive.
  EXPECT_EQ(hltest::ReadFile(Table("Times")), damaged);
  EXPECT_TRUE(Archives().empty());

  run = Hloomctl({"verify", Table("Times"), "--json"});
  EXPECT_EQ(run.code, 1);
  const QJsonObject document = Document(run);
  EXPECT_FALSE(document["ok"].toBool());
  ASSERT_EQ(document["tables"].toArray().size(), 1);
  QJsonObject o = document["tables"].toArray()[0].toObject();
  EXPECT_EQ(o["path"].toString().toStdString(), Table("Times"));
  EXPECT_EQ(o["outcome"].toString(), "damaged");
  EXPECT_EQ(o["highestSeverity"].toInt(), 2);
  EXPECT_FALSE(o["errorLimitReached"].toBool());
  EXPECT_FALSE(o["packed"].toBool());
  QJsonArray errors = o["errors"].toArray();
  ASSERT_EQ(errors.size(), 3);
  EXPECT_EQ(errors[0].toObject()["code"].toInt(), 30);
  EXPECT_EQ(errors[0].toObject()["severity"].toInt(), 1);
  EXPECT_EQ(errors[2].toObject()["line"].toString(), "Error 43: There are breaks in the chain of used data blocks");
  // The chain-break error names no block, so its block value is JSON null.
  EXPECT_TRUE(errors[2].toObject()["block"].isNull());
}

TEST_F(RepairCliTest, UsageAndMissingPaths) {
  // A command without a path is a usage error, exit code 2.
  EXPECT_EQ(Hloomctl({"verify"}).code, 2);
  CtlRun run = Hloomctl({"verify", data_ / "nothing"});
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(run.out.empty());
  // A missing path is reported on stderr only; stdout stays empty.
  EXPECT_EQ(run.err, "File " + (data_ / "nothing") + " does not exist.\n");
  run = Hloomctl({"repair", "--yes", data_ / "nothing"});
  EXPECT_EQ(run.code, 1);
  // Repair fails on a missing path before it archives anything.
  EXPECT_TRUE(Archives().empty());
}

// Without a terminal and without --yes the question is answered No: nothing is archived or changed.
TEST_F(RepairCliTest, RepairAsksFirst) {
  DamageTimes(Table("Times"));
  const std::string damaged = hltest::ReadFile(Table("Times"));
  CtlRun run = Hloomctl({"repair", data_.path()});
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(run.out.empty());
  EXPECT_EQ(run.err, "Not repaired.\n");
  EXPECT_EQ(hltest::ReadFile(Table("Times")), damaged);
  EXPECT_TRUE(Archives().empty());
}

TEST_F(RepairCliTest, RepairArchivesFirstAndLogsTheReport) {
  DamageTimes(Table("Times"));
  const std::string damaged = hltest::ReadFile(Table("Times"));
  // An oversized log table is deleted (its content stays in the archive).
  fs::resize_file(Table("log"), kLogTableLimit + 1);
  const std::string bigLog = hltest::ReadFile(Table("log"));

  CtlRun run = Hloomctl({"repair", "--yes", data_.path()});
  EXPECT_EQ(run.code, 0) << run.err;
  ASSERT_EQ(Archives().size(), 1u);
  const std::string archive = Archives()[0];
  ASSERT_FALSE(run.out.empty());
  // The archive line comes first in the output.
  EXPECT_EQ(run.out[0], "Backup to " + archive + " complete.");
  EXPECT_EQ(ZipEntry(archive, "Times.ff2"), damaged);
  EXPECT_EQ(ZipEntry(archive, "log.ff2"), bigLog);
  EXPECT_EQ(ZipEntry(archive, "Employees.ff2"), original_["Employees"]);
  EXPECT_FALSE(fs::exists(Table("log")));
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), "Log.ff2 file backed up and reset."), 1);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), "The packed table holds 2000 records."), 1);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(),
                       "Repair complete. Found 3 errors and repaired 2 errors. The table was packed."),
            1);
  EXPECT_EQ(run.out.back(), "FINISHED PROCESSING ALL FILES");
  // The packed table still holds all 2000 records, and the testing format reader returns 0 for it.
  EXPECT_EQ(testing::EngineRecordCount(Table("Times")), 2000);
  EXPECT_EQ(testing::FormatReaderResult(Table("Times")), 0);

  // Every report line is in the event log, except the archive line, which is the report's only.
  std::vector<std::string> log = LogLines();
  // Blank lines and the archive line are skipped; every other report line must appear in the event
  // log.
  for (const std::string& line : run.out) {
    if (line.empty() || line.rfind("Backup to ", 0) == 0) continue;
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  }
  EXPECT_EQ(std::find(log.begin(), log.end(), run.out[0]), log.end());

  run = Hloomctl({"repair", "--yes", data_.path(), "--json"});
  EXPECT_EQ(run.code, 0);
  const QJsonArray tables = Document(run)["tables"].toArray();
  // Only two tables remain, since the oversized log table was deleted, and both are clean now.
  ASSERT_EQ(tables.size(), 2);
  for (const QJsonValue& table : tables) EXPECT_EQ(table.toObject()["outcome"].toString(), "clean");
  EXPECT_EQ(Archives().size(), 2u) << "a second repair makes an archive of its own";
}

// A repair killed at any point, then run again, ends with a sound table holding every record.
TEST_F(RepairCliTest, KilledRepairRunAgain) {
  hltest::TempDir big;
  // A bigger sample, so the pack runs long enough to be caught while writing its new file.
  hlff2::MakeSample(big.path(), {40, 30000, 3, 4096});
  DamageTimes(big / "Times.ff2");
  const std::string damaged = hltest::ReadFile(big / "Times.ff2");
  struct KillPoint {
    std::string name;
    std::function<bool(const std::string& line)> atLine;  // nullptr: when the pack's new file appears
  };
  const KillPoint points[] = {
      {"after the archive", [](const std::string& l) { return l.rfind("Backup to ", 0) == 0; }},
      {"after the first fix", [](const std::string& l) { return l.rfind("..", 0) == 0; }},
      {"during the pack", nullptr},
  };
  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.name);
    hltest::TempDir folder;
    const std::string table = folder / "Times.ff2";
    hltest::WriteFile(table, damaged);
    // The watch is set up before the child starts, so the creation of the new file cannot be
    // missed. IN_NONBLOCK keeps read from blocking.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    inotify_add_watch(watch, folder.path().c_str(), IN_CREATE);
    {
      Child child({"repair", "--yes", folder.path()});
      if (point.atLine) {
        for (std::string line; child.NextLine(line);) {
          if (point.atLine(line)) {
            child.Kill();
            break;
          }
        }
      } else {
        // The pack writes "<table>.rebuild" beside the table and renames it at its end.
        bool seen = false;
        // Polls in 20 ms steps until the new file is seen or the child has exited on its own.
        while (!seen && !child.Exited()) {
          pollfd p{watch, POLLIN, 0};
          if (poll(&p, 1, 20) <= 0) continue;
          char buf[4096];
          // inotify events vary in length: a fixed header plus len name bytes, and at moves past
          // both. A failed read (n < 0) runs no step.
          for (ssize_t n = read(watch, buf, sizeof buf), at = 0; at < n;) {
            auto* e = reinterpret_cast<inotify_event*>(buf + at);
            if (e->len && std::string(e->name) == "Times.ff2.rebuild") seen = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          }
        }
        // The child is killed only once the new file was seen; otherwise the expectation below
        // fails.
        if (seen) child.Kill();
        EXPECT_TRUE(seen) << "the pack was not seen";
      }
      // Finish drains what the killed child wrote and reaps it.
      CtlRun run = child.Finish();
      EXPECT_TRUE(run.killed);
    }
    close(watch);
    if (!point.atLine) {
      // A kill during the pack leaves the partial new file behind; the next run has to deal with
      // it.
      EXPECT_TRUE(fs::exists(table + ".rebuild")) << "killed before the new file was renamed";
    }

    // The run after a kill must succeed, remove any leftover new file, keep all 30000 records and
    // leave a table that verifies clean.
    CtlRun again = Hloomctl({"repair", "--yes", folder.path()});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_FALSE(fs::exists(table + ".rebuild"));
    EXPECT_EQ(testing::EngineRecordCount(table), 30000);
    EXPECT_EQ(testing::FormatReaderResult(table), 0);
    CtlRun verify = Hloomctl({"verify", folder.path()});
    EXPECT_EQ(verify.code, 0);
  }
  // Every run archived the table as it found it; the first archive holds the damaged table.
  const std::vector<std::string> archives = Archives();
  // Each of the three kill points kills after the archive is made, and each rerun archives again:
  // 3 + 3 = 6.
  ASSERT_EQ(archives.size(), 6u);
  EXPECT_EQ(ZipEntry(archives[0], "Times.ff2"), damaged);
}

// The server is stopped while the tables are repaired and started again afterwards.
TEST_F(RepairCliTest, RepairStopsAndRestartsARunningServer) {
  ASSERT_EQ(Hloomctl({"start"}).code, 0);
  // The service status command exits with 0 for the started server.
  ASSERT_EQ(Hloomctl({"service", "status", "FF2Service"}).code, 0);
  DamageTimes(Table("Times"));
  CtlRun run = Hloomctl({"repair", "--yes", data_.path()});
  EXPECT_EQ(run.code, 0) << run.err;
  CtlRun status = Hloomctl({"service", "status", "FF2Service"});
  EXPECT_EQ(status.code, 0);
  ASSERT_FALSE(status.out.empty());
  EXPECT_NE(status.out[0].find(": Running "), std::string::npos) << status.out[0];
  std::vector<std::string> log = LogLines();
  // Finds the last occurrence of a line: the reverse iterator's base() points one past it, so the
  // value is its index plus one. A line not found gives 0.
  auto at = [&](const std::string& line) { return std::find(log.rbegin(), log.rend(), line).base() - log.begin(); };
  // The server is stopped before the table is worked on and started again after it.
  EXPECT_LT(at("Stopping server."), at("Working on " + Table("Times")));
  EXPECT_LT(at("Working on " + Table("Times")), at("Starting server."));
  // The server is stopped so no service outlives the test.
  Hloomctl({"stop", "--yes"});
}

// A server that was running and does not run again after the repair fails the command, though
// the tables were repaired.
TEST_F(RepairCliTest, RepairFailsWhenTheServerDoesNotStartAgain) {
  ASSERT_EQ(Hloomctl({"start"}).code, 0);
  // The server's registration now names a daemon that runs as a service but serves no tables.
  hltest::TempDir programs;
  hltest::RegisterServerStandIn(appData_.root(), programs.path());

  DamageTimes(Table("Times"));
  CtlRun run = Hloomctl({"repair", "--yes", data_.path()});
  // The command fails with exit code 1 even though the repair itself finished.
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("The server could not be started again after the repair."), std::string::npos) << run.err;
  EXPECT_EQ(run.out.back(), "FINISHED PROCESSING ALL FILES");
  // The table was repaired regardless: a later verify exits with 0.
  EXPECT_EQ(Hloomctl({"verify", Table("Times")}).code, 0);
  Hloomctl({"stop", "--yes"});
}

}  // namespace
}  // namespace hlrepair
