// Pack Database with real services under the local service manager: a backup first, then every
// table of the served data packed by ffsrvice in turn, one that cannot be packed reported and
// passed over, and the tables afterwards sound and holding the records they held.

#include "backup/pack_database.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "ff2/table.h"
#include "platform/service_account.h"
#include "server/server_control.h"
#include "server/service_control.h"
#include "testing/local_services_fixture.h"
#include "testing/service_test_util.h"
#include "testing/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <functional>

namespace {

using hltest::AnsweringDialogs;
using hltest::Read;

// Every record of a table file as "Id|Name", in the table's order.
QStringList Records(const QString& path) {
  hlff2::Table table;
  table.Open(path.toStdString());
  QStringList records;
  table.Scan([&](hlff2::RefNum, const hlff2::Record& r) {
    records << QString::number(std::get<int64_t>(r.Get(0))) + "|" + QString::fromStdString(r.Text(1));
    return true;
  });
  return records;
}

// The project's own reader of the table format: exit code 0 when it finds nothing wrong.
int CheckTableFile(const QString& path, QString* output) {
  QProcess check;
  check.start("python3", {HL_FF2_CHECK_SCRIPT, path});
  check.waitForFinished(-1);
  *output = QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
  return check.exitStatus() == QProcess::NormalExit ? check.exitCode() : -1;
}

class PackDatabaseSystemTest : public hltest::LocalServicesTest<hl::ServerConnection> {
 protected:
  void SetUp() override {
    LocalServicesTest::SetUp();
    hl::SetDialogs(&dialogs_);
    QDir().mkpath(hl::DataFolder);
  }

  // A table of `records` records of which every third is deleted again, so a pack has room to
  // gain.
  void MakeTable(const QString& name, int records) {
    hlff2::Dictionary dict;
    dict.AddField("Id", hlff2::FieldType::Int32).AddField("Name", hlff2::FieldType::Text, 24);
    dict.Finish();
    hlff2::Table table;
    table.Create((hl::DataFolder + name + ".ff2").toStdString(), dict);
    std::vector<hlff2::RefNum> refs;
    for (int i = 0; i < records; ++i) {
      hlff2::Record r = table.NewRecord();
      r.Set(0, hlff2::Value(int64_t{i}));
      r.Set(1, hlff2::Value(name.toStdString() + " " + std::to_string(i)));
      refs.push_back(table.Insert(r));
    }
    for (size_t i = 0; i < refs.size(); i += 3) table.Delete(refs[i]);
    // Tables put into the data folder while the services run are handed to the service account
    // they run as, as an administrator copying them in would (the services do it only at start).
    hl::platform::GiveTreeToServiceAccount(hl::DataFolder.toStdString());
  }

  AnsweringDialogs dialogs_;
  hltest::LogCapture log_;
};

TEST_F(PackDatabaseSystemTest, NoDoesNothing) {
  MakeTable("A", 10);
  connection_->StartAndConnect();
  ASSERT_TRUE(connection_->SessionActive());
  const QByteArray before = Read(hl::DataFolder + "A.ff2");
  log_.Take();
  dialogs_.answer = false;
  EXPECT_EQ(hl::PackDatabaseCommand(*connection_, connection_->Database()), hl::PackOutcome::Declined);
  EXPECT_EQ(dialogs_.asked, QStringList({"Pack Database requires closing all Hourloom clients connected to this "
                                         "server.  Continue?"}));
  EXPECT_TRUE(log_.Take().isEmpty());
  EXPECT_TRUE(Archives().isEmpty()) << "no backup is made";
  EXPECT_EQ(Read(hl::DataFolder + "A.ff2"), before);
}

// Three tables of which the second cannot be packed, for each way a table fails: the lines in
// their order, the other two packed, every table sound and holding its records afterwards.
TEST_F(PackDatabaseSystemTest, ATableThatCannotBePackedIsReportedAndTheOthersArePacked) {
  struct Case {
    const char* what;
    std::function<void(PackDatabaseSystemTest&)> spoil;  // makes table B fail to pack
    bool bSound;                                         // B is still a sound table afterwards
    bool backedUp;                                       // the backup before the pack succeeds
    QString error;                                       // what B's error line holds
  };
  hlclient::Table holder;
  const Case cases[] = {
      {"in use by a client",
       [&holder](PackDatabaseSystemTest&) {
         holder.SetSessionName("mySession");
         holder.SetDatabaseName("Current");
         holder.SetTableName("B");
         holder.SetReadOnly(true);
         holder.Open();
       },
       true, true, "The table \"B\" is in use."},
      {"damaged",
       [](PackDatabaseSystemTest&) {
         QFile file(hl::DataFolder + "B.ff2");
         ASSERT_TRUE(file.open(QIODevice::ReadWrite));
         file.write("XXXX");  // the file header's signature
       },
       false, false, "is not an FF2 table"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QDir(hl::DataFolder).removeRecursively();
    QDir().mkpath(hl::DataFolder);
    MakeTable("A", 600);
    MakeTable("B", 300);
    MakeTable("C", 450);
    connection_->StartAndConnect();
    ASSERT_TRUE(connection_->SessionActive());
    c.spoil(*this);
    const QStringList recordsA = Records(hl::DataFolder + "A.ff2"), recordsC = Records(hl::DataFolder + "C.ff2");
    const qint64 sizeA = QFileInfo(hl::DataFolder + "A.ff2").size();
    const QByteArray b = Read(hl::DataFolder + "B.ff2");
    const int archivesBefore = static_cast<int>(Archives().size());
    log_.Take();

    QStringList listed;
    EXPECT_EQ(hl::PackDatabaseCommand(*connection_, connection_->Database(),
                                      [&listed](const QStringList& names) { listed = names; }),
              hl::PackOutcome::TablesFailed);
    holder.Close();
    connection_->Session().CloseInactiveTables();  // the next case replaces the files
    EXPECT_EQ(listed, QStringList({"A", "B", "C"}));

    const QStringList lines = log_.Take();
    const QString all = lines.join("\n");
    const int begin = static_cast<int>(lines.indexOf("Begin database pack."));
    ASSERT_GE(begin, 0) << all.toStdString();
    ASSERT_GE(lines.size(), begin + 6) << all.toStdString();
    EXPECT_EQ(lines[begin + 1], "Packing " + hl::DataFolder + "A.ff2");
    EXPECT_EQ(lines[begin + 2], "Packing " + hl::DataFolder + "B.ff2");
    EXPECT_TRUE(lines[begin + 3].startsWith("Error. ") && lines[begin + 3].contains(c.error)) << all.toStdString();
    EXPECT_EQ(lines[begin + 4], "Packing " + hl::DataFolder + "C.ff2");
    EXPECT_EQ(lines[begin + 5], "Pack complete.");
    EXPECT_TRUE(lines.indexOf(QRegularExpression("^Begin backup from .*")) < begin) << "the backup comes first";
    EXPECT_EQ(lines.mid(begin + 6).indexOf("Starting server."), 0) << all.toStdString();
    // The backup copies a table as the server holds it: a header spoiled on disk while the server still
    // has the table open is not seen until the server reads it again, so then the backup may succeed.
    const int archives = static_cast<int>(Archives().size());
    if (c.backedUp)
      EXPECT_EQ(archives, archivesBefore + 1) << all.toStdString();
    else
      EXPECT_LE(archives, archivesBefore + 1) << all.toStdString();
    EXPECT_TRUE(connection_->SessionActive());

    // A and C were packed: smaller, sound, the same records in the same order. B is as it was.
    EXPECT_LT(QFileInfo(hl::DataFolder + "A.ff2").size(), sizeA);
    for (const QString name : {"A", "B", "C"}) {
      if (name == "B" && !c.bSound) continue;
      QString output;
      EXPECT_EQ(CheckTableFile(hl::DataFolder + name + ".ff2", &output), 0) << name.toStdString() << ": "
                                                                             << output.toStdString();
    }
    EXPECT_EQ(Records(hl::DataFolder + "A.ff2"), recordsA);
    EXPECT_EQ(Records(hl::DataFolder + "C.ff2"), recordsC);
    EXPECT_EQ(Read(hl::DataFolder + "B.ff2"), b);
    EXPECT_TRUE(QDir(hl::DataFolder).entryList({"*.rebuild"}, QDir::Files | QDir::Hidden).isEmpty());
  }
}

TEST_F(PackDatabaseSystemTest, HloomctlPacksWithTheSameLines) {
  MakeTable("A", 90);
  MakeTable("B", 30);
  const QString hloomctl = QString::fromStdString(hltest::BinFolder()) + "/hloomctl";

  // Without a terminal to ask and without --yes, the answer is No.
  QProcess declined;
  declined.start(hloomctl, {"pack"});
  ASSERT_TRUE(declined.waitForFinished(-1));
  EXPECT_EQ(declined.exitCode(), 1);
  EXPECT_TRUE(declined.readAllStandardError().contains("Nothing packed."));
  EXPECT_TRUE(Archives().isEmpty());

  QProcess pack;
  pack.start(hloomctl, {"pack", "--yes"});
  ASSERT_TRUE(pack.waitForFinished(-1));
  const QString out = QString::fromUtf8(pack.readAllStandardOutput());
  EXPECT_EQ(pack.exitCode(), 0) << out.toStdString() << pack.readAllStandardError().toStdString();
  const QString lines = "Begin database pack.\n.* Packing " + QRegularExpression::escape(hl::DataFolder + "A.ff2") +
                        "\n.* Packing " + QRegularExpression::escape(hl::DataFolder + "B.ff2") + "\n.* Pack complete.\n";
  EXPECT_TRUE(QRegularExpression(lines).match(out).hasMatch()) << out.toStdString();
  EXPECT_EQ(Archives().size(), 1);
  QString output;
  EXPECT_EQ(CheckTableFile(hl::DataFolder + "A.ff2", &output), 0) << output.toStdString();

  // A backup that fails does not stop the pack, but the command does not end as a success.
  const std::string folder = QFile::encodeName(hl::BackupFolder).toStdString();
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4k,mode=1777") != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  QProcess failedBackup;
  failedBackup.start(hloomctl, {"pack", "--yes"});
  const bool ended = failedBackup.waitForFinished(-1);
  ::umount2(folder.c_str(), MNT_DETACH);
  ASSERT_TRUE(ended);
  const QString failedOut = QString::fromUtf8(failedBackup.readAllStandardOutput());
  EXPECT_EQ(failedBackup.exitCode(), 1) << failedOut.toStdString();
  EXPECT_TRUE(failedOut.contains("Backup problem ")) << failedOut.toStdString();
  EXPECT_TRUE(failedOut.contains("Pack complete.")) << failedOut.toStdString();
  EXPECT_TRUE(failedBackup.readAllStandardError().contains("Every table was packed, but the backup before the pack failed."));
}

}  // namespace
