// Endurance of the table server and of the copies made beside it, each bounded in count:
//   - many clients with mixed requests against one ffsrvice, beside a client that sends garbage and
//     one that is killed in the middle of a copy: every answer right, the server still answering,
//     no file descriptor or thread left behind in it, and every table sound afterwards;
//   - the server killed at many moments of a copy (into a new table, as the backup makes it, and
//     into a table with records) and of a pack, and a Find Data copy killed at many moments: the
//     old tables intact, nothing half written under a table's name, and the next run succeeds;
//   - a file system that fills during a copy or a pack: an error, and the tables as they were.

#include "client/components.h"
#include "ff2/sample.h"
#include "ff2/table.h"
#include "ff2/table_invariants.h"
#include "locate/find_data.h"
#include "protocol/frame.h"
#include "testing/client_connection.h"
#include "tests/server_process.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using hlclient::ClientError;

// ---------------------------------------------------------------------------------------------
// A client process that the load test kills in the middle of a copy: the test binary started
// again with HL_ENDURANCE_COPIER=<port> <folder>. It opens Big and BigCopy of the folder, says
// "copying" on its standard output, and copies. Runs before main, so it never reaches the tests.

struct Connection : hltest::ClientConnection {
  Connection(int port, const std::string& name) : ClientConnection(port, name, 60000) {}
};

const bool kCopierRan = [] {
  const char* role = std::getenv("HL_ENDURANCE_COPIER");
  if (!role) return false;
  try {
    Connection c(std::atoi(role), "copier");
    auto source = c.TableOn("Current", "Big", true);
    auto destination = c.TableOn("Current", "BigCopy");
    std::printf("copying\n");
    std::fflush(stdout);
    destination->CopyRecords(*source, true);
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
  }
  std::fflush(stdout);
  ::_exit(0);
}();

// ---------------------------------------------------------------------------------------------
// Helpers

size_t EntriesIn(const std::string& folder) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}
size_t OpenFiles(pid_t pid) { return EntriesIn("/proc/" + std::to_string(pid) + "/fd"); }
size_t Threads(pid_t pid) { return EntriesIn("/proc/" + std::to_string(pid) + "/task"); }

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The problems the engine's own checker finds in a table file, one line; empty when sound.
std::string Findings(const std::string& path) {
  hlff2::Table t;
  t.Open(path, hlff2::OpenMode::kReadOnly);
  std::vector<hlff2::testing::BlobFieldAt> blobs;
  const hlff2::Dictionary& d = t.Dict();
  for (int i = 0; i < d.FieldCount(); ++i)
    if (hlff2::IsBlobType(d.Field(i).type)) blobs.push_back({static_cast<uint32_t>(i), d.Field(i).offset});
  t.Close();
  std::string all;
  const std::vector<std::string> findings = hlff2::testing::CheckTableFile(path, blobs);
  for (size_t i = 0; i < findings.size() && i < 3; ++i) all += findings[i] + "; ";
  if (findings.size() > 3) all += "and " + std::to_string(findings.size() - 3) + " more";
  return all;
}

int64_t RecordsIn(const std::string& path) {
  hlff2::Table t;
  t.Open(path, hlff2::OpenMode::kReadOnly);
  return t.RecordCount();
}

hlff2::Dictionary BlobDict() {
  hlff2::Dictionary dict;
  dict.AddField("Id", hlff2::FieldType::Int32).AddField("Data", hlff2::FieldType::Blob);
  dict.Finish();
  return dict;
}

// A table of `records` BLOBs of `blobBytes` each that do not compress.
void MakeBlobTable(const std::string& path, int records, size_t blobBytes) {
  hlff2::Table t;
  t.Create(path, BlobDict());
  t.BeginBatch();
  std::mt19937 random(static_cast<unsigned>(records));
  hlff2::Bytes blob(blobBytes);
  for (int i = 0; i < records; ++i) {
    for (auto& b : blob) b = static_cast<uint8_t>(random());
    t.Insert(t.NewRecord().Set(0, int64_t{i}).Set(1, blob));
  }
  t.EndBatch();
}

int ConnectRaw(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A tmpfs of `kilobytes` mounted on `folder` (made here) while the object lives; not mounted where
// this process may not mount.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& folder, int kilobytes) : folder_(folder) {
    fs::create_directories(folder);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + std::to_string(kilobytes) + "k").c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

// A new table of `name` in `alias` with `source`'s fields, opened.
std::unique_ptr<hlclient::Table> NewTable(Connection& c, const std::string& alias, const std::string& name,
                                                 const hlff2::Dictionary& dict) {
  hlclient::Database db;
  db.SetSessionName(c.session.SessionName());
  db.SetDatabaseName("new");
  db.SetAliasName(alias);
  db.Open();
  db.CreateTable(true, name, dict);
  return c.TableOn(alias, name);
}

class EnduranceTest : public ::testing::Test {
 protected:
  // HOURLOOM_SERVER_STATE names the state folder, so clients find the server's key there.
  EnduranceTest()
      : port_(hltest::FreePort()),
        loopbackOnly_("HOURLOOM_DISCOVERY_INTERFACES", ""),
        stateEnv_("HOURLOOM_SERVER_STATE", state_.path()) {
    fs::create_directories(current_);
    fs::create_directories(backup_);
  }

  void StartServer() {
    if (server_) return server_->Start();
    // The test's data folder is the server's data root: aliases may name what is below it.
    hltest::WriteFile(state_ / "ffsrvice.ini", "[Server]\nDataRoots=" + data_.path() + "\n");
    server_ = std::make_unique<hltest::ServerProcess>(port_, state_.path());
  }

  // A connection with the fixture's aliases.
  std::unique_ptr<Connection> Connect(const std::string& name) {
    auto c = std::make_unique<Connection>(port_, name);
    if (!c->session.IsAlias("Current")) {
      c->session.AddAlias("Current", current_);
      c->session.AddAlias("Backup", backup_);
    }
    return c;
  }

  int port_;
  hltest::ScopedEnv loopbackOnly_;
  hltest::TempDir state_;
  hltest::ScopedEnv stateEnv_;
  hltest::TempDir data_;
  const std::string current_ = data_ / "current";
  const std::string backup_ = data_ / "backup";
  std::unique_ptr<hltest::ServerProcess> server_;
};

// ---------------------------------------------------------------------------------------------
// Load

TEST_F(EnduranceTest, FiftyClientsGetEveryAnswerBesideGarbageAndAKilledClient) {
  constexpr int kClients = 50;
  constexpr int kRequests = 1000;
  hlff2::SampleOptions options;
  options.punches = 3000;
  hlff2::MakeSample(current_, options);
  MakeBlobTable(current_ + "/Big.ff2", 300, 100 * 1024);  // some 30 MB for the killed client's copy
  const std::string timesBytes = Bytes(current_ + "/Times.ff2");
  StartServer();

  auto main = Connect("main");
  std::vector<hlclient::Row> timesRows;
  int64_t employees = 0;
  {
    auto times = main->TableOn("Current", "Times", true);
    timesRows = times->ReadRows(0, 1 << 30);
    employees = main->TableOn("Current", "Employees", true)->RecordCount();
    auto big = main->TableOn("Current", "Big", true);
    hlclient::Database db;
    db.SetSessionName(main->session.SessionName());
    db.SetDatabaseName("db");
    db.SetAliasName("Current");
    db.Open();
    db.CreateTable(true, "BigCopy", big->Dictionary());
    // A record first, so the copy goes record by record and lasts.
    main->TableOn("Current", "BigCopy")->Insert({int64_t{-1}, hlff2::Bytes{1, 2}});
  }
  ASSERT_EQ(timesRows.size(), 3000u);
  main->session.CloseInactiveTables();
  const pid_t pid = server_->Pid();
  const size_t filesBefore = OpenFiles(pid), threadsBefore = Threads(pid);

  // The client that is killed mid-copy: this binary again, in the copier's role.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string role = "HL_ENDURANCE_COPIER=" + std::to_string(port_);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(role.c_str()));
  env.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};
  pid_t copier = -1;
  ASSERT_EQ(posix_spawn(&copier, self.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  std::atomic<int> wrong{0};
  std::mutex firstMutex;
  std::string first;
  auto fail = [&](const std::string& what) {
    if (wrong++ == 0) {
      std::lock_guard lock(firstMutex);
      first = what;
    }
  };
  std::vector<int> inserted(kClients, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i));
      const std::string name = "load" + std::to_string(i);
      try {
        Connection c(port_, name);
        hlclient::Database db;
        db.SetSessionName(c.session.SessionName());
        db.SetDatabaseName(name + "-db");
        db.SetAliasName("Current");
        db.Open();
        auto times = c.TableOn(db.DatabaseName(), "Times", true);
        auto emp = c.TableOn(db.DatabaseName(), "Employees", true);
        db.CreateTable(true, "Scratch" + std::to_string(i), BlobDict());
        db.CreateTable(true, "EmpCopy" + std::to_string(i), emp->Dictionary());
        auto scratch = c.TableOn(db.DatabaseName(), "Scratch" + std::to_string(i));
        auto empCopy = c.TableOn(db.DatabaseName(), "EmpCopy" + std::to_string(i));
        for (int r = 0; r < kRequests; ++r) {
          const std::string at = name + " request " + std::to_string(r) + ": ";
          const unsigned kind = r % 100 == 99 ? 99 : random() % 10;
          if (kind == 99) {  // the backup's steps: a new table, and the copy
            empCopy->Close();
            db.CreateTable(true, empCopy->TableName(), emp->Dictionary());
            empCopy->Open();
            const int64_t n = empCopy->CopyRecords(*emp, true);
            if (n != employees) fail(at + "copied " + std::to_string(n));
          } else if (kind < 3) {
            hlff2::DateTime t;
            if (c.session.GetServerDateTime(t) != 0) fail(at + "probe unanswered");
          } else if (kind < 5) {
            if (times->RecordCount() != 3000) fail(at + "wrong record count");
          } else if (kind < 7) {
            const int start = static_cast<int>(random() % 3000);
            const auto rows = times->ReadRows(start, 7);
            const size_t expect = std::min<size_t>(7, 3000 - static_cast<size_t>(start));
            if (rows.size() != expect) fail(at + "wrong window size");
            for (size_t k = 0; k < rows.size() && k < expect; ++k)
              if (rows[k].ref != timesRows[start + k].ref || rows[k].values != timesRows[start + k].values)
                fail(at + "wrong row at " + std::to_string(start + k));
          } else if (kind < 9) {
            scratch->Insert({int64_t{r}, hlff2::Bytes(static_cast<size_t>(r % 50), static_cast<uint8_t>(i))});
            ++inserted[i];
          } else {
            if (scratch->RecordCount() != inserted[i]) fail(at + "wrong count of its own table");
          }
        }
      } catch (const std::exception& e) {
        fail(name + ": " + e.what());
      }
    });
  }

  // Garbage on connections of their own, each closed by the server.
  std::thread garbage([&] {
    std::mt19937 random(99);
    for (int n = 0; n < 200; ++n) {
      int fd = ConnectRaw(port_);
      if (fd < 0) {
        fail("garbage: no connection");
        continue;
      }
      std::vector<uint8_t> bytes(1 + random() % 300);
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      if (n % 3 == 0) {  // a frame's start, then nonsense
        const auto frame = hlproto::EncodeFrame(static_cast<uint16_t>(random() % 60), 1, bytes);
        bytes.assign(frame.begin(), frame.begin() + static_cast<long>(frame.size() / 2));
        bytes.push_back(0xff);
      }
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
      char buf[256];
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }
      close(fd);
    }
  });

  // The copier is killed once its copy has started.
  {
    char line[64] = {};
    FILE* from = fdopen(out[0], "r");
    ASSERT_NE(fgets(line, sizeof line, from), nullptr);
    EXPECT_STREQ(line, "copying\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    kill(copier, SIGKILL);
    int status = 0;
    waitpid(copier, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the copy ended before the kill";
    fclose(from);
  }
  garbage.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << first;

  // Still answering, and nothing left behind once the connections are gone.
  hlff2::DateTime t;
  EXPECT_EQ(main->session.GetServerDateTime(t), 0);
  EXPECT_TRUE(hltest::WaitUntil([&] {
    main->session.CloseInactiveTables();
    return OpenFiles(pid) <= filesBefore && Threads(pid) <= threadsBefore;
  })) << "open files " << filesBefore << " -> " << OpenFiles(pid) << ", threads " << threadsBefore << " -> " << Threads(pid);
  EXPECT_EQ(main->engine.GetServerStatistics().clients, 1u);
  main.reset();
  server_->Stop();
  EXPECT_EQ(server_->ExitStatus(), 0);

  // Every table sound, with the records its clients gave it.
  for (const auto& entry : fs::directory_iterator(current_)) {
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(Findings(entry.path()), "");
  }
  EXPECT_EQ(Bytes(current_ + "/Times.ff2"), timesBytes);
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(RecordsIn(current_ + "/Scratch" + std::to_string(i) + ".ff2"), inserted[i]) << i;
    EXPECT_EQ(RecordsIn(current_ + "/EmpCopy" + std::to_string(i) + ".ff2"), employees) << i;
  }
  // The killed client's copy was carried out whole or not at all.
  const int64_t copied = RecordsIn(current_ + "/BigCopy.ff2");
  EXPECT_TRUE(copied == 1 || copied == 301) << copied;
}

// ---------------------------------------------------------------------------------------------
// Kills

// The files of a folder other than those named.
std::vector<std::string> OthersIn(const std::string& folder, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (std::find(names.begin(), names.end(), name) == names.end()) out.push_back(name);
  }
  return out;
}

// Whether the journal at `path` holds a change under way: its head begins with the journal's mark
// while a commit writes over the table's blocks, and is cleared when the commit is whole.
bool JournalArmed(const std::string& path) {
  char head[8] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
  ::close(fd);
  return read && std::memcmp(head, "FF2JRNL", 7) == 0;
}

// One operation on the server for KillServerAtMoments: prepare (not timed, not killed) and run.
struct ServerOperation {
  std::function<void(Connection&)> prepare;
  std::function<void(Connection&)> run;  // throws ClientError when it fails
  std::function<void()> release = [] {};  // drops what prepare kept, before its connection goes
};

class ServerKillTest : public EnduranceTest {
 protected:
  // Runs the operation once whole and timed, then `runs` times with the server killed at a random
  // moment within about that time, each followed by `check` with the server stopped. Every run
  // starts a fresh server on what the runs before left; one that ends before its kill must succeed.
  // With `moment`, every other run is killed as soon as it answers true instead (a short stretch a
  // random kill may miss), or not at all when the run ends first.
  void KillServerAtMoments(int runs, const ServerOperation& op, const std::function<void(int run)>& check,
                           const std::function<bool()>& moment = {}) {
    std::mt19937 random(7);
    int64_t whole = 0;
    for (int run = -1; run < runs; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      StartServer();
      std::string error;
      std::atomic<bool> done{false};
      {
        auto c = Connect("killer");
        op.prepare(*c);
        const auto start = std::chrono::steady_clock::now();
        std::thread worker([&] {
          try {
            op.run(*c);
          } catch (const std::exception& e) {
            error = e.what();
          }
          done = true;
        });
        if (run < 0) {
          worker.join();
          whole = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::steady_clock::now() - start).count());
          op.release();
          ASSERT_EQ(error, "");
          server_->Stop();
          continue;
        }
        const auto wait = std::chrono::microseconds(static_cast<int64_t>(random() % (whole * 6 / 5 + 1)));
        if (moment && run % 2 == 1) {
          while (!done && !moment()) std::this_thread::yield();
        } else {
          std::this_thread::sleep_for(wait);
        }
        const bool finishedFirst = done;
        server_->Kill();
        worker.join();
        if (finishedFirst) {
          EXPECT_EQ(error, "") << "a run that was not killed failed";
        }
        op.release();
      }
      check(run);
    }
    // Once more, whole: nothing the killed runs left stands in its way.
    StartServer();
    {
      auto c = Connect("last");
      op.prepare(*c);
      EXPECT_NO_THROW(op.run(*c));
      op.release();
    }
    server_->Stop();
    check(runs);
  }
};

// The backup's copy: into a table just created in the backup folder, which becomes a copy of the
// source's file. Whatever moment the server dies at, the source is as it was and the copy's
// name holds an empty table or the whole copy.
TEST_F(ServerKillTest, AServerKilledDuringABackupCopyLeavesTheSourceAndNoHalfCopy) {
  MakeBlobTable(current_ + "/Big.ff2", 200, 100 * 1024);
  const std::string before = Bytes(current_ + "/Big.ff2");
  std::unique_ptr<hlclient::Table> source, destination;
  int whole = 0, empty = 0;
  KillServerAtMoments(
      20,
      {[&](Connection& c) {
         source = c.TableOn("Current", "Big", true);
         destination = NewTable(c, "Backup", "Big", source->Dictionary());
       },
       [&](Connection&) { destination->CopyRecords(*source, true); },
       [&] {
         source.reset();
         destination.reset();
       }},
      [&](int run) {
        EXPECT_EQ(Bytes(current_ + "/Big.ff2"), before);
        const std::string copy = backup_ + "/Big.ff2";
        EXPECT_EQ(Findings(copy), "");
        const int64_t n = RecordsIn(copy);
        EXPECT_TRUE(n == 0 || n == 200) << n;
        (n == 0 ? empty : whole)++;
        // A killed copy may leave its copy file, which the next copy writes over; the last leaves none.
        const std::vector<std::string> others = OthersIn(backup_, {"Big.ff2", run < 20 ? "Big.ff2.copy" : ""});
        EXPECT_EQ(others, std::vector<std::string>{});
      });
  EXPECT_GT(empty, 0) << "no kill came during the copy";
}

// A copy into a table with records goes record by record, in one transaction, which the block
// cache's journal takes back when the server dies before the commit is whole. The commit writes
// over the table's own blocks for a short stretch at the end, which random kills may all miss:
// every other kill comes as soon as the journal says a commit has begun writing.
TEST_F(ServerKillTest, AServerKilledDuringARecordCopyLeavesTheTableWholeOrUnchanged) {
  MakeBlobTable(current_ + "/Big.ff2", 200, 100 * 1024);
  const std::string before = Bytes(current_ + "/Big.ff2");
  std::unique_ptr<hlclient::Table> source, destination;
  bool created = false;
  int64_t expected = 0;
  int left = 0;  // runs whose kill left the table in the middle of the copy
  KillServerAtMoments(
      20,
      {[&](Connection& c) {
         source = c.TableOn("Current", "Big", true);
         if (!created) {
           destination = NewTable(c, "Current", "Into", source->Dictionary());
           destination->Insert({int64_t{-1}, hlff2::Bytes{7}});
           created = true;
         } else {
           destination = c.TableOn("Current", "Into");
         }
         expected = destination->RecordCount();
       },
       [&](Connection&) { destination->CopyRecords(*source, true); },
       [&] {
         source.reset();
         destination.reset();
       }},
      [&](int) {
        EXPECT_EQ(Bytes(current_ + "/Big.ff2"), before);
        const std::string into = current_ + "/Into.ff2";
        // A read-only open refuses a table left half-written rather than read it; the server takes
        // the change back when it starts, before anyone opens the table.
        try {
          hlff2::Table peek;
          peek.Open(into, hlff2::OpenMode::kReadOnly);
        } catch (const hlff2::Error&) {
          ++left;
        }
        StartServer();
        server_->Stop();
        EXPECT_EQ(Findings(into), "");
        const int64_t n = RecordsIn(into);
        EXPECT_TRUE(n == expected || n == expected + 200) << n << " records, " << expected << " before";
        EXPECT_EQ(OthersIn(current_, {"Big.ff2", "Into.ff2"}), std::vector<std::string>{});
      },
      [&] { return JournalArmed(current_ + "/Into.ff2.journal"); });
  EXPECT_GT(left, 0) << "no kill left the table in the middle of the copy";
}

// A pack writes the packed table beside the old one and puts it in its place at the end.
TEST_F(ServerKillTest, AServerKilledDuringAPackLeavesTheOldTable) {
  hlff2::SampleOptions options;
  options.punches = 40000;
  hlff2::MakeSample(current_, options);
  const std::string times = current_ + "/Times.ff2";
  int64_t records = 0;
  {
    hlff2::Table t;
    t.Open(times);
    std::vector<hlff2::RefNum> refs;
    t.Scan([&](hlff2::RefNum ref, const hlff2::Record&) {
      refs.push_back(ref);
      return true;
    });
    for (size_t i = 0; i < refs.size(); i += 2) t.Delete(refs[i]);
    records = t.RecordCount();
  }
  const std::string unpacked = Bytes(times);
  int kept = 0, packed = 0;
  KillServerAtMoments(
      20,
      {[&](Connection&) { hltest::WriteFile(times, unpacked); },
       [&](Connection& c) {
         hlclient::Database db;
         db.SetSessionName(c.session.SessionName());
         db.SetDatabaseName("db");
         db.SetAliasName("Current");
         db.Open();
         hlclient::RebuildStatus status;
         const uint32_t id = db.PackTable("Times");
         while (!(status = c.session.GetRebuildStatus(id)).finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
         if (status.errorCode != 0) throw std::runtime_error(status.errorMessage);
       }},
      [&](int) {
        EXPECT_EQ(Findings(times), "");
        EXPECT_EQ(RecordsIn(times), records);
        (Bytes(times) == unpacked ? kept : packed)++;
      });
  EXPECT_GT(kept, 0) << "no kill came during the pack";
  EXPECT_EQ(OthersIn(current_, {"Times.ff2", "Employees.ff2", "log.ff2"}), std::vector<std::string>{});
}

// Find Data's copy of a folder's tables over the data folder, killed at random moments: every
// table of the data folder is the old one or the new one whole, and the next copy succeeds.
TEST(FindDataKillTest, AKilledCopyLeavesEveryTableOldOrNewAndDoesNotBlockTheNext) {
  hltest::TempDir root;
  const std::string from = root / "found", data = root / "data";
  fs::create_directories(from);
  fs::create_directories(data);
  hlff2::SampleOptions options;
  options.punches = 30000;
  hlff2::MakeSample(from, options);
  options.punches = 500;
  options.seed = 2;
  hlff2::MakeSample(data, options);
  std::map<std::string, std::string> oldBytes, newBytes;
  QStringList sources;
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    newBytes[name] = Bytes(entry.path());
    oldBytes[name] = Bytes(data + "/" + name);
    sources << QString::fromStdString(entry.path().string());
  }
  std::mt19937 random(5);
  int64_t whole = 0;
  for (int run = -1; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    for (const auto& [name, bytes] : oldBytes) hltest::WriteFile(data + "/" + name, bytes);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(hl::CopyTableFiles(sources, QString::fromStdString(data)).isEmpty() ? 0 : 1);
    int status = 0;
    if (run < 0) {
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      whole = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - start).count());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(random() % (whole * 6 / 5 + 1))));
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    for (const auto& [name, bytes] : oldBytes) {
      const std::string now = Bytes(data + "/" + name);
      EXPECT_TRUE(now == bytes || now == newBytes[name]) << name << " is half written";
    }
  }
  EXPECT_EQ(hl::CopyTableFiles(sources, QString::fromStdString(data)), "");
  for (const auto& [name, bytes] : newBytes) EXPECT_EQ(Bytes(data + "/" + name), bytes) << name;
  std::vector<std::string> names;
  for (const auto& [name, bytes] : newBytes) names.push_back(name);
  EXPECT_EQ(OthersIn(data, names), std::vector<std::string>{}) << "temporary files left behind";
}

// ---------------------------------------------------------------------------------------------
// Full disks

// Copies and a pack into a file system too small for them: each fails with the system's reason,
// and every table is as it was.
class FullDiskTest : public EnduranceTest {
 protected:
  void FillTheFileSystem();
  bool recordCopy_ = false;
};

TEST_F(FullDiskTest, ABackupCopyAndAPackThatFillTheFileSystemFailAndKeepTheTables) { FillTheFileSystem(); }

void FullDiskTest::FillTheFileSystem() {
  const std::string small = data_ / "small";
  SmallFileSystem mount(small, 4096);
  if (!mount.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  MakeBlobTable(current_ + "/Big.ff2", 200, 30 * 1024);  // some 6 MB
  MakeBlobTable(small + "/Packed.ff2", 80, 30 * 1024);   // some 2.4 MB: its packed copy does not fit
  const std::string packedBytes = Bytes(small + "/Packed.ff2");
  StartServer();
  {
    auto c = Connect("full");
    c->session.AddAlias("Small", small);
    auto source = c->TableOn("Current", "Big", true);
    auto expectNoSpace = [&](hlclient::Table& destination, int64_t records) {
      try {
        destination.CopyRecords(*source, true);
        ADD_FAILURE() << destination.TableName() << ": the copy succeeded";
      } catch (const ClientError& e) {
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
      }
      EXPECT_EQ(destination.RecordCount(), records);
    };
    auto fresh = NewTable(*c, "Small", "Big", source->Dictionary());
    expectNoSpace(*fresh, 0);
    fresh.reset();
    if (recordCopy_) {
      auto into = NewTable(*c, "Small", "Into", source->Dictionary());
      into->Insert({int64_t{-1}, hlff2::Bytes{3}});
      expectNoSpace(*into, 1);
    }

    hlclient::Database db;
    db.SetSessionName(c->session.SessionName());
    db.SetDatabaseName("db");
    db.SetAliasName("Small");
    db.Open();
    hlclient::RebuildStatus status;
    const uint32_t id = db.PackTable("Packed");
    hltest::WaitUntil([&] { return (status = c->session.GetRebuildStatus(id)).finished; }, std::chrono::minutes(5));
    EXPECT_TRUE(status.finished);
    EXPECT_NE(status.errorCode, 0);
    EXPECT_NE(status.errorMessage.find("No space left on device"), std::string::npos) << status.errorMessage;
    hlff2::DateTime t;
    EXPECT_EQ(c->session.GetServerDateTime(t), 0);
  }
  server_->Stop();
  EXPECT_EQ(Bytes(small + "/Packed.ff2"), packedBytes);
  std::vector<std::string> tables{"Big.ff2", "Packed.ff2"};
  if (recordCopy_) tables.push_back("Into.ff2");
  for (const std::string& name : tables) EXPECT_EQ(Findings(small + "/" + name), "") << name;
  EXPECT_EQ(RecordsIn(small + "/Big.ff2"), 0);
  if (recordCopy_) {
    EXPECT_EQ(RecordsIn(small + "/Into.ff2"), 1);
  }
  EXPECT_EQ(OthersIn(small, tables), std::vector<std::string>{});
}

// The same with a copy into a table with records, record by record: its commit meets the full
// disk after it has written over blocks the file held, and is taken back.
TEST_F(FullDiskTest, ARecordCopyThatFillsTheFileSystemKeepsTheTable) {
  recordCopy_ = true;
  FillTheFileSystem();
}

}  // namespace
