// Tables through a real ffsrvice: table names, create with a dictionary and copy with BLOBs
// (the backup's steps), record counts, the row window, insert/delete, pack with its rebuild
// status, and liveness probes answered while a large copy runs.

#include "client/components.h"
#include "ff2/sample.h"
#include "ff2/table.h"
#include "tests/server_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using hlclient::ClientError;

class ServerTablesTest : public hltest::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    std::filesystem::create_directories(data_ / "current");
    std::filesystem::create_directories(data_ / "backup");
    Connect();
    session_.AddAlias("Current", data_ / "current/");
    session_.AddAlias("Backup", data_ / "backup/");
    db_.SetSessionName("aSession");
    db_.SetDatabaseName("myDatabase");
    db_.SetAliasName("Current");
  }

  // A table component on a database or alias of the fixture's session.
  std::unique_ptr<hlclient::Table> TableOn(const std::string& database, const std::string& name) {
    auto t = std::make_unique<hlclient::Table>();
    t->SetSessionName("asession");
    t->SetDatabaseName(database);
    t->SetTableName(name);
    return t;
  }

  hlclient::Database db_;
};

// Every record of both tables, in order, with BLOB contents.
std::vector<std::vector<hlff2::Value>> AllRecords(hlclient::Table& t) {
  std::vector<std::vector<hlff2::Value>> out;
  for (const auto& row : t.ReadRows(0, 1 << 30)) out.push_back(t.ReadRecord(row.ref));
  return out;
}

TEST_F(ServerTablesTest, BackupStepsCreateAndCopyEveryTableWithBlobs) {
  hlff2::SampleOptions options;
  options.punches = 300;
  hlff2::MakeSample(data_ / "current", options);
  hltest::WriteFile(data_ / "current/readme.txt", "not a table");
  hltest::WriteFile(data_ / "current/.hidden.ff2", "system");

  std::vector<std::string> names{"stale"};
  session_.GetTableNames("CURRENT", names);
  EXPECT_EQ(names, (std::vector<std::string>{"Employees", "log", "Times"}));
  std::vector<std::string> cleared{"stale"};
  EXPECT_THROW(session_.GetTableNames("nosuch", cleared), ClientError);
  EXPECT_TRUE(cleared.empty());

  db_.Open();
  std::vector<std::string> dbNames;
  db_.GetTableNames(dbNames);
  EXPECT_EQ(dbNames, names);

  hlclient::Database outdb;
  outdb.SetSessionName("aSession");
  outdb.SetDatabaseName("outdb");
  outdb.SetAliasName("backup");
  outdb.Open();
  auto source = TableOn("myDatabase", "");
  auto destination = TableOn("outdb", "");
  // An empty table is created too.
  hlff2::Dictionary emptyDict;
  emptyDict.AddField("Id", hlff2::FieldType::Int32).AddField("Data", hlff2::FieldType::Blob);
  emptyDict.Finish();
  db_.CreateTable(true, "Empty", emptyDict);
  db_.GetTableNames(names);

  for (const auto& name : names) {
    SCOPED_TRACE(name);
    source->SetTableName(name);
    source->Open();
    outdb.CreateTable(true, name, source->Dictionary());
    destination->SetTableName(name);
    destination->Open();
    EXPECT_EQ(destination->RecordCount(), 0);
    EXPECT_TRUE(destination->Dictionary() == source->Dictionary());
    if (source->RecordCount() > 0) {
      EXPECT_EQ(destination->CopyRecords(*source, true), source->RecordCount());
    }
    EXPECT_EQ(destination->RecordCount(), source->RecordCount());
    EXPECT_EQ(AllRecords(*destination), AllRecords(*source));
    destination->Close();
    source->Close();
  }
  // Without BLOBs the records arrive with their BLOB fields empty.
  source->SetTableName("Employees");
  source->Open();
  outdb.CreateTable(true, "NoBlobs", source->Dictionary());
  destination->SetTableName("NoBlobs");
  destination->Open();
  EXPECT_EQ(destination->CopyRecords(*source, false), source->RecordCount());
  auto withoutBlobs = destination->ReadRows(0, 1000);
  auto withBlobs = source->ReadRows(0, 1000);
  ASSERT_EQ(withoutBlobs.size(), withBlobs.size());
  const int photo = source->Dictionary().FieldNumber("Photo");
  EXPECT_EQ(withoutBlobs[0].values[0], withBlobs[0].values[0]);
  EXPECT_NE(withBlobs[0].values[photo], "");
  EXPECT_EQ(withoutBlobs[0].values[photo], "");
  destination->Close();
  source->Close();

  EXPECT_GT(session_.CloseInactiveTables(), 0);
  EXPECT_EQ(engine_.GetServerStatistics().openTables, 0u);

  // The copies are sound tables for the engine itself, BLOBs included.
  hlff2::Table copy;
  copy.Open(data_ / "backup/Employees.ff2", hlff2::OpenMode::kReadOnly);
  hlff2::Table noBlobs;
  noBlobs.Open(data_ / "backup/NoBlobs.ff2", hlff2::OpenMode::kReadOnly);
  EXPECT_EQ(noBlobs.RecordCount(), copy.RecordCount());
  hlff2::Table original;
  original.Open(data_ / "current/Employees.ff2", hlff2::OpenMode::kReadOnly);
  EXPECT_EQ(copy.RecordCount(), original.RecordCount());
  const int photoField = copy.Dict().FieldNumber("Photo");
  std::vector<hlff2::Bytes> a, b;
  copy.Scan([&](hlff2::RefNum ref, const hlff2::Record&) { a.push_back(copy.ReadBlob(ref, photoField)); return true; });
  original.Scan([&](hlff2::RefNum ref, const hlff2::Record&) { b.push_back(original.ReadBlob(ref, photoField)); return true; });
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.empty());
}

TEST_F(ServerTablesTest, CreateCopyAndWriteAreRefusedWhereTheyWouldHarm) {
  hlff2::MakeSample(data_ / "current");
  db_.Open();
  auto times = TableOn("myDatabase", "Times");
  times->Open();
  // Create without overwrite on an existing table (names are found without regard to case, as
  // on the server's home platform), and with overwrite while it is open.
  EXPECT_THROW(db_.CreateTable(false, "Log", times->Dictionary()), ClientError);
  try {
    db_.CreateTable(true, "Times", times->Dictionary());
    FAIL() << "an open table was overwritten";
  } catch (const ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
  EXPECT_GT(times->RecordCount(), 0);
  EXPECT_THROW(times->CopyRecords(*times), ClientError);
  EXPECT_THROW(db_.CreateTable(true, std::string(256, 't'), times->Dictionary()), ClientError);

  // Fields that do not match are refused with the engine's message, with or without BLOBs, and
  // nothing is copied.
  auto employees = TableOn("myDatabase", "Employees");
  employees->Open();
  const int64_t timesBefore = times->RecordCount();
  EXPECT_THROW(times->CopyRecords(*employees), ClientError);
  EXPECT_THROW(times->CopyRecords(*employees, false), ClientError);
  EXPECT_EQ(times->RecordCount(), timesBefore);

  // The same folder under another alias is the same table: still in use there.
  session_.AddAlias("CurrentAgain", data_ / "current/.");
  hlclient::Database again;
  again.SetSessionName("aSession");
  again.SetDatabaseName("again");
  again.SetAliasName("CurrentAgain");
  again.Open();
  EXPECT_THROW(again.DeleteTable("Times"), ClientError);
  EXPECT_THROW(again.CreateTable(true, "Times", times->Dictionary()), ClientError);
  EXPECT_TRUE(std::filesystem::exists(data_ / "current/Times.ff2"));

  // A read-only table takes no changes.
  auto viewer = TableOn("Current", "Times");  // opened on the alias, as the viewer does
  viewer->SetReadOnly(true);
  viewer->Open();
  EXPECT_EQ(viewer->RecordCount(), times->RecordCount());
  EXPECT_THROW(viewer->Delete(viewer->ReadRows(0, 1).at(0).ref), ClientError);
  EXPECT_THROW(viewer->Insert(std::vector<hlff2::Value>(viewer->FieldNames().size())), ClientError);
  EXPECT_THROW(TableOn("Current", "NoSuchTable")->Open(), ClientError);
}

TEST_F(ServerTablesTest, RowWindowInsertDeleteAndPack) {
  hlff2::SampleOptions options;
  options.punches = 500;
  hlff2::MakeSample(data_ / "current", options);
  db_.Open();
  auto times = TableOn("myDatabase", "Times");
  times->Open();
  EXPECT_EQ(times->FieldNames().front(), "PunchID");
  EXPECT_EQ(times->FieldTypeNames().size(), times->FieldNames().size());

  auto all = times->ReadRows(0, 100000);
  ASSERT_EQ(static_cast<int64_t>(all.size()), times->RecordCount());
  // Windows agree with the whole, and stop at the end.
  auto window = times->ReadRows(100, 50);
  ASSERT_EQ(window.size(), 50u);
  EXPECT_EQ(window.front().ref, all[100].ref);
  EXPECT_EQ(window.back().values, all[149].values);
  EXPECT_EQ(times->ReadRows(static_cast<int64_t>(all.size()) - 3, 10).size(), 3u);
  EXPECT_TRUE(times->ReadRows(static_cast<int64_t>(all.size()), 10).empty());
  EXPECT_THROW(times->ReadRows(-1, 10), ClientError);

  // Delete every second record, insert one.
  for (size_t i = 0; i < all.size(); i += 2) times->Delete(all[i].ref);
  EXPECT_THROW(times->Delete(all[0].ref), ClientError) << "deleted twice";
  std::vector<hlff2::Value> values(times->FieldNames().size());
  values[1] = int64_t{4242};
  values[2] = hlff2::MakeDateTime(2016, 3, 15, 8, 0, 0);
  values[5] = std::string("inserted");
  uint64_t ref = times->Insert(values);
  int64_t expected = static_cast<int64_t>(all.size() / 2) + 1;
  EXPECT_EQ(times->RecordCount(), expected);
  EXPECT_EQ(std::get<std::string>(times->ReadRecord(ref)[5]), "inserted");

  // A table in use is not packed; closed, it is, and the status is polled to the end.
  EXPECT_THROW(db_.PackTable("Times"), ClientError);
  times->Close();
  uint64_t sizeBefore = std::filesystem::file_size(data_ / "current/Times.ff2");
  uint32_t id = db_.PackTable("Times");
  hlclient::RebuildStatus status;
  hltest::WaitUntil([&] {
    status = session_.GetRebuildStatus(id);
    return status.finished;
  }, std::chrono::minutes(10), std::chrono::milliseconds(100));
  ASSERT_TRUE(status.finished);
  EXPECT_EQ(status.errorCode, 0) << status.errorMessage;
  EXPECT_EQ(status.percent, 100);
  EXPECT_LE(std::filesystem::file_size(data_ / "current/Times.ff2"), sizeBefore);
  times->Open();
  EXPECT_EQ(times->RecordCount(), expected);
  EXPECT_THROW(session_.GetRebuildStatus(id + 100), ClientError);
  EXPECT_THROW(db_.PackTable("NoSuchTable"), ClientError);

  // A file that is no table: the pack finishes with an error code and the engine's message,
  // and the file is left as it was.
  const std::string junk(8192, 'j');
  hltest::WriteFile(data_ / "current/Broken.ff2", junk);
  uint32_t broken = db_.PackTable("Broken");
  hlclient::RebuildStatus failed;
  hltest::WaitUntil([&] {
    failed = session_.GetRebuildStatus(broken);
    return failed.finished;
  }, std::chrono::minutes(10), std::chrono::milliseconds(100));
  ASSERT_TRUE(failed.finished);
  EXPECT_NE(failed.errorCode, 0);
  EXPECT_FALSE(failed.errorMessage.empty());
  EXPECT_EQ(hltest::ReadFile(data_ / "current/Broken.ff2"), junk);

  // A table that is not in use can be deleted.
  times->Close();
  db_.DeleteTable("times");
  std::vector<std::string> names;
  db_.GetTableNames(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Times"), 0);
}

TEST_F(ServerTablesTest, ProbesAreAnsweredWhileALargeCopyRuns) {
  // About 40 MB of BLOBs.
  {
    hlff2::Dictionary dict;
    dict.AddField("Id", hlff2::FieldType::Int32).AddField("Data", hlff2::FieldType::Blob);
    dict.Finish();
    hlff2::Table big;
    big.Create(data_ / "current/Big.ff2", dict);
    big.BeginBatch();
    hlff2::Bytes blob(100 * 1024);
    for (int i = 0; i < 400; ++i) {
      for (size_t k = 0; k < blob.size(); k += 4096) blob[k] = static_cast<uint8_t>(i + k);
      hlff2::Record r = big.NewRecord();
      r.Set(0, int64_t{i});
      r.Set(1, blob);
      big.Insert(r);
    }
    big.EndBatch();
  }
  db_.Open();
  auto source = TableOn("myDatabase", "Big");
  source->Open();
  db_.CreateTable(true, "BigCopy", source->Dictionary());
  auto destination = TableOn("myDatabase", "BigCopy");
  destination->Open();
  // A record in the destination first: the copy goes record by record, not as a file copy.
  destination->Insert({int64_t{-1}, hlff2::Bytes{1}});

  // A second client probes while the first one's copy runs.
  hlclient::Client prober;
  prober.SetClientName("prober");
  prober.SetServerEngine(&engine_);
  hlclient::Session probeSession;
  probeSession.SetClientName("prober");
  probeSession.SetSessionName("probeSession");
  probeSession.Open();

  std::atomic<bool> copying{true};
  int64_t copied = -1;
  std::string copyError;
  std::thread copy([&] {
    try {
      copied = destination->CopyRecords(*source, true);
    } catch (const ClientError& e) {
      copyError = e.what();
    }
    copying = false;
  });
  int answeredDuringCopy = 0, failed = 0;
  while (copying) {
    hlff2::DateTime t;
    int code = probeSession.GetServerDateTime(t);
    if (code != 0) ++failed;
    else if (copying) ++answeredDuringCopy;
  }
  copy.join();
  EXPECT_EQ(copyError, "");
  EXPECT_EQ(copied, 400);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(answeredDuringCopy, 0);
  EXPECT_EQ(destination->RecordCount(), 401);
}

// The fields and indexes of `d` with duplicates allowed in every index, so that records can be
// copied back and forth between two such tables.
hlff2::Dictionary WithDuplicates(const hlff2::Dictionary& d) {
  hlff2::Dictionary out(d.BlockSize());
  for (const hlff2::FieldDef& field : d.Fields()) out.AddField(field.name, field.type, field.size, field.required);
  for (int i = 1; i < d.IndexCount(); ++i) {
    std::vector<std::string> names;
    for (uint16_t field : d.Index(i).fields) names.push_back(d.Field(field).name);
    out.AddIndex(d.Index(i).name, names, true);
  }
  out.Finish();
  return out;
}

// A server that beats ten times a second while a request runs.
class ServerHeartbeatTest : public ServerTablesTest {
 protected:
  std::string MoreSettings() const override { return "HeartbeatMs=100\n"; }
};

TEST_F(ServerHeartbeatTest, ACopyLongerThanTheTimeOutIsKeptAliveByTheServer) {
  // The first beat comes 100 ms in, so a call that saw eleven beats lasted longer than the client
  // waits for any one frame; the time-out leaves each beat 900 ms to arrive on a loaded machine. A
  // server that beat once a second, as it does without the setting, would lose the client within
  // the first copy that long. How long a copy takes depends on the machine: the punches go into
  // one table, then back and forth between it and a second one, each copy about as long as the
  // two before, until one lasts that long.
  constexpr int kTimeOutMs = 1000;
  constexpr int kBeats = 11;
  hlff2::SampleOptions options;
  options.punches = 200000;
  hlff2::MakeSample(data_ / "current", options);
  client_.SetTimeOut(kTimeOutMs);
  db_.Open();
  auto source = TableOn("myDatabase", "Times");
  source->Open();
  std::unique_ptr<hlclient::Table> copies[2];
  int64_t counts[2] = {};
  for (int i = 0; i < 2; ++i) {
    const std::string name = "TimesCopy" + std::to_string(i);
    db_.CreateTable(true, name, WithDuplicates(source->Dictionary()));
    copies[i] = TableOn("myDatabase", name);
    copies[i]->Open();
    // A record in each first: the copy goes record by record, not as a file copy.
    std::vector<hlff2::Value> values(copies[i]->FieldNames().size());
    values[0] = int64_t{10000000};
    values[1] = int64_t{1};
    values[2] = hlff2::MakeDateTime(2016, 3, 15, 8, 0, 0);
    copies[i]->Insert(values);
    counts[i] = 1;
  }

  hlclient::Table* from = source.get();
  int64_t fromCount = options.punches;
  int beats = 0;
  for (int copy = 0; beats < kBeats; ++copy) {
    ASSERT_LT(copy, 10) << "no copy saw " << kBeats << " beats";
    const int into = copy % 2;
    beats = 0;
    ASSERT_EQ(copies[into]->CopyRecords(*from, true, [&beats](int64_t, int64_t) { ++beats; }), fromCount);
    counts[into] += fromCount;
    ASSERT_EQ(copies[into]->RecordCount(), counts[into]);
    from = copies[into].get();
    fromCount = counts[into];
  }
  EXPECT_EQ(lostEvents_, 0);
}

// A copy that stops part-way, at a record whose BLOB cannot be read, leaves the destination as it
// was and reports the failure.
TEST_F(ServerTablesTest, AFailedCopyLeavesTheDestinationAsItWas) {
  hlff2::Dictionary dict;
  dict.AddField("Id", hlff2::FieldType::Int32).AddField("Data", hlff2::FieldType::Blob);
  dict.Finish();
  const std::string path = data_ / "current/Scans.ff2";
  uint64_t blobNum = 0;
  {
    hlff2::Table t;
    t.Create(path, dict);
    t.BeginBatch();
    for (int i = 0; i < 2000; ++i) t.Insert(t.NewRecord().Set(0, int64_t{i}).Set(1, hlff2::Bytes(300, static_cast<uint8_t>(i))));
    t.EndBatch();
    // The BLOB of record 1500: its header segment's mark made unreadable.
    const hlff2::RefNum ref = t.ReadWindow(1500, 1)[0].first;
    const int32_t log2 = t.Cache().Log2BlockSize();
    hlff2::BlockRef b = t.Cache().Read(static_cast<uint32_t>(ref >> log2));
    hlff2::Value v;
    ASSERT_FALSE(dict.GetField(b.data() + (ref & ((1u << log2) - 1)) + 1, 1, v));
    blobNum = static_cast<uint64_t>(std::get<int64_t>(v));
  }
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(blobNum));
    f.put('X');
  }
  db_.Open();
  auto source = TableOn("myDatabase", "Scans");
  source->Open();
  db_.CreateTable(true, "ScansCopy", source->Dictionary());
  auto destination = TableOn("myDatabase", "ScansCopy");
  destination->Open();
  destination->Insert({int64_t{-1}, hlff2::Bytes{1, 2, 3}});
  EXPECT_THROW(destination->CopyRecords(*source, true), ClientError);
  EXPECT_EQ(destination->RecordCount(), 1);
  // Without BLOBs the copy has nothing to stumble over.
  EXPECT_EQ(destination->CopyRecords(*source, false), 2000);
  EXPECT_EQ(destination->RecordCount(), 2001);
}


// A pack killed before its new file took the table's name leaves that file beside the table; the
// server's next start removes it, unless another program holds the table (as a pack running
// elsewhere does until its rename).
TEST_F(ServerTablesTest, AStartRemovesTheNewFileOfAPackThatDidNotFinish) {
  hlff2::MakeSample(data_ / "current");
  const std::filesystem::path current = data_ / "current";
  hltest::WriteFile(current / "Times.ff2.rebuild", "the first blocks of a packed table");
  hltest::WriteFile(current / "log.ff2.rebuild", "a pack at work");
  int64_t records = 0;
  {
    hlff2::Table t;
    t.Open(current / "Times.ff2", hlff2::OpenMode::kReadOnly);
    records = t.RecordCount();
  }
  const int held = ::open((current / "log.ff2").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  server_->Stop();
  server_->Start();
  EXPECT_FALSE(std::filesystem::exists(current / "Times.ff2.rebuild"));
  EXPECT_TRUE(std::filesystem::exists(current / "log.ff2.rebuild"));
  ::close(held);
  hlff2::Table t;
  t.Open(current / "Times.ff2", hlff2::OpenMode::kReadOnly);
  EXPECT_EQ(t.RecordCount(), records);
}

// A table whose last cursor closes stays open in the server, with its file descriptor, until a
// client asks for inactive tables to be closed. A server that runs out of descriptors so hands
// theirs back for the next clients, instead of leaving every new connection unanswered.
TEST_F(ServerTablesTest, TablesLeftOpenDoNotShutOutTheNextClients) {
  constexpr int kDescriptors = 48;
  server_->Stop();
  server_ = std::make_unique<hltest::ServerProcess>(
      port_, state_.path(), std::vector<std::string>{},
      std::vector<std::string>{"sh", "-c", "ulimit -n " + std::to_string(kDescriptors) + " && exec \"$0\" \"$@\""});
  ASSERT_TRUE(hltest::WaitUntil([&] { return hltest::PortAccepts(port_); }));
  hlff2::DateTime now;
  EXPECT_NE(session_.GetServerDateTime(now), 0) << "the old connection ended with the old server";
  session_.Open();
  db_.Open();
  hlff2::Dictionary dict;
  dict.AddField("Id", hlff2::FieldType::Int32);
  dict.Finish();
  auto table = TableOn("myDatabase", "");
  int opened = 0;
  try {
    for (; opened < kDescriptors; ++opened) {
      const std::string name = "t" + std::to_string(opened);
      db_.CreateTable(true, name, dict);
      table->SetTableName(name);
      table->Open();
      table->Close();
    }
  } catch (const ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("Too many open files"), std::string::npos) << e.what();
  }
  ASSERT_LT(opened, kDescriptors) << "the server never ran out of descriptors";

  // Clients that stay: each shows the key, so the server keeps them however long the test takes.
  std::vector<std::unique_ptr<hltest::RawConnection>> held;
  for (int client = 0; client < 3; ++client) {
    std::unique_ptr<hltest::RawConnection> connection;
    // Asked a second at a time: a server that leaves the connection in its backlog fails the test
    // instead of hanging it.
    const bool served = hltest::WaitUntil([&] {
      connection = std::make_unique<hltest::RawConnection>(port_);
      return connection->Connected() && connection->Readable(1000);
    });
    ASSERT_TRUE(served) << "new connection " << client << " is not served while the tables of " << opened
                        << " closed cursors stay open";
    ASSERT_TRUE(connection->HelloWithOurKey()) << "connection " << client;
    held.push_back(std::move(connection));
  }
  table->SetTableName("t0");
  EXPECT_NO_THROW(table->Open());
  table->Close();
}

// The soft limit on descriptors that a service is started with (1024, usually) would run out with
// a few hundred tables open, long before the limit the system sets for the process.
TEST_F(ServerTablesTest, TheServerTakesAllTheDescriptorsItIsAllowed) {
  server_->Stop();
  server_ = std::make_unique<hltest::ServerProcess>(
      port_, state_.path(), std::vector<std::string>{},
      std::vector<std::string>{"sh", "-c", "ulimit -S -n 64 && exec \"$0\" \"$@\""});
  ASSERT_TRUE(hltest::WaitUntil([&] { return hltest::PortAccepts(port_); }));
  std::ifstream limits("/proc/" + std::to_string(server_->Pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  ASSERT_FALSE(hard.empty()) << "no descriptor limit in /proc";
  EXPECT_EQ(soft, hard);
}

// A copy into an empty table writes the copy into a new file beside it first; a link planted
// under that file's name must not lead the server to write a file elsewhere, nor become the table.
TEST_F(ServerTablesTest, ACopyDoesNotWriteThroughALinkInPlaceOfItsNewFile) {
  hlff2::MakeSample(data_ / "current");
  hltest::TempDir elsewhere;
  const std::string kept = elsewhere / "kept";
  hltest::WriteFile(kept, "someone's file");
  db_.Open();
  hlclient::Database outdb;
  outdb.SetSessionName("aSession");
  outdb.SetDatabaseName("outdb");
  outdb.SetAliasName("Backup");
  outdb.Open();
  auto source = TableOn("myDatabase", "Times");
  source->Open();
  outdb.CreateTable(true, "Times", source->Dictionary());
  std::filesystem::create_symlink(kept, data_ / "backup/Times.ff2.copy");
  auto destination = TableOn("outdb", "Times");
  destination->Open();

  EXPECT_EQ(destination->CopyRecords(*source, true), source->RecordCount());
  EXPECT_EQ(destination->RecordCount(), source->RecordCount());
  std::ifstream in(kept);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == "someone's file") << "the copy wrote into it";
  EXPECT_FALSE(std::filesystem::is_symlink(data_ / "backup/Times.ff2"));
}

}  // namespace
