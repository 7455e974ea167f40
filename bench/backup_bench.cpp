// A backup of a whole database, end to end (the server copies every table into the backup alias,
// the copies are zipped and deleted), beside copying the same tables with `cp` and zipping them
// with `zip -6 -j`, measured in the same run. The archive step alone (ZipFiles of the tables) is
// measured beside `zip -6 -j` alone, with both archives' sizes and a check by `unzip -t`.
//
//   backup_bench [--mb N]     database size in MB (default 200)
//
// Prints the times and their ratios. Never fails on a time.

#include "backup/archive.h"
#include "backup/backup_database.h"
#include "bench/bench_options.h"
#include "bench/sample_tables.h"
#include "bench/server_bench.h"
#include "core/shared_state.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

double Megabytes(const QString& path) { return QFileInfo(path).size() / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  int megabytes = 200;
  hlbench::Options options("backup_bench",
                           "a whole backup of a database beside cp + zip -6 -j of its tables, and the archive step\n"
                           "alone beside zip -6 -j alone (both archives' sizes, ours checked by unzip -t)");
  options.Add("--mb", megabytes, "N", "database size in MB");
  options.Parse(argc, argv);
  options.PrintHead();

  hltest::ScopedAppData appData;
  const int port = hltest::FreePort();
  hltest::ScopedEnv portEnv("HOURLOOM_PORT", std::to_string(port));
  hl::InitSharedState(hl::ProgramForm::Monitor, {});

  // A time-clock database of the size asked for: two small probes tell the size of a punch.
  const std::string data = hl::DataFolder.toStdString();
  const double sizeMb = hlbench::MakeSampleOfSize(hl::DataFolder, megabytes).megabytes;
  std::printf("database: %.1f MB in %s\n", sizeMb, data.c_str());

  // Baseline: cp of the tables, then zip -6 -j of the copies.
  hltest::TempDir scratch;
  const std::string copies = scratch.path() + "/copies/";
  if (!hlbench::Run("mkdir '" + copies + "'")) return 1;
  auto cpStart = std::chrono::steady_clock::now();
  if (!hlbench::Run("cp " + data + "*.ff2 '" + copies + "'")) return 1;
  const double cp = hlbench::Seconds(cpStart);
  auto zipStart = std::chrono::steady_clock::now();
  if (!hlbench::Run("cd '" + copies + "' && zip -q -6 -j ../baseline.zip *.ff2")) return 1;
  const double zip = hlbench::Seconds(zipStart);
  const double baseline = cp + zip;
  const double zipMb = Megabytes(QString::fromStdString(scratch.path() + "/baseline.zip"));

  // The archive step alone, on the same copies.
  const QString ours = QString::fromStdString(scratch.path() + "/ours.zip");
  auto oursStart = std::chrono::steady_clock::now();
  hl::ZipFiles(QString::fromStdString(copies) + "*.ff2", ours);
  const double archive = hlbench::Seconds(oursStart);
  const bool sound = hlbench::Run("unzip -qqt '" + ours.toStdString() + "'");

  hltest::TempDir state;
  hlbench::Server server(port, state.path());
  hlbench::Connection connection(port, "bench");
  connection.session.AddAlias("Current", data);
  connection.session.AddAlias("Backup", hl::BackupFolder.toStdString());
  hlclient::Database database;
  database.SetSessionName("bench-session");
  database.SetDatabaseName("benchDatabase");
  database.SetAliasName("Current");

  auto backupStart = std::chrono::steady_clock::now();
  hl::BackupDatabase(database);
  const double backup = hlbench::Seconds(backupStart);

  const QStringList archives = QDir(hl::BackupFolder).entryList({"HLBackup *.zip"});
  if (archives.size() != 1) {
    std::fprintf(stderr, "the backup made %lld archives\n", static_cast<long long>(archives.size()));
    return 1;
  }
  const double backupMb = Megabytes(hl::BackupFolder + archives[0]);
  std::printf("cp:             %.2f s\n", cp);
  std::printf("zip -6 -j:      %.2f s, %.2f MB\n", zip, zipMb);
  std::printf("ZipFiles:       %.2f s, %.2f MB, unzip -t %s\n", archive, Megabytes(ours), sound ? "ok" : "FAILED");
  std::printf("backup:         %.2f s (%.1f MB/s), archive %.2f MB\n", backup, sizeMb / backup, backupMb);
  std::printf("ratio ZipFiles / zip -6 -j: %.2f, size %.4f\n", archive / zip, Megabytes(ours) / zipMb);
  std::printf("ratio backup / (cp + zip): %.2f\n", backup / baseline);
  return sound ? 0 : 1;
}
