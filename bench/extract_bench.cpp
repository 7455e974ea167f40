// Extraction of a backup archive into a data folder (staged, checked, then put in place) beside
// `unzip -o` of the same archive into an empty folder, measured in the same run.
//
//   extract_bench [--mb N]     size of the tables in the archive in MB (default 1024)
//
// Prints both times and their ratio. Never fails on a time.

#include "backup/archive.h"
#include "bench/bench_options.h"
#include "bench/sample_tables.h"
#include "bench/server_bench.h"
#include "core/shared_state.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  int megabytes = 1024;
  hlbench::Options options("extract_bench",
                           "extraction of a backup archive into a data folder beside unzip -o of the same archive");
  options.Add("--mb", megabytes, "N", "size of the tables in the archive in MB");
  options.Parse(argc, argv);
  options.PrintHead();

  hltest::ScopedAppData appData;
  hl::InitSharedState(hl::ProgramForm::Monitor, {});

  // Time-clock tables of the size asked for: two small probes tell the size of a punch.
  const double sizeMb = hlbench::MakeSampleOfSize(hl::DataFolder, megabytes).megabytes;
  const QString archive = hl::BackupFolder + "HLBackup bench.zip";
  if (!hl::ZipFiles(hl::DataFolder + "*.ff2", archive)) return 1;
  std::printf("tables: %.1f MB, archive %.1f MB\n", sizeMb, QFileInfo(archive).size() / (1024.0 * 1024.0));

  hltest::TempDir scratch;
  const std::string unzipped = scratch.path() + "/unzipped";
  const QString restored = QString::fromStdString(scratch.path() + "/restored/");
  QDir().mkpath(restored);
  hlbench::Run("sync");
  auto unzipStart = std::chrono::steady_clock::now();
  if (!hlbench::Run("unzip -qq -o '" + archive.toStdString() + "' -d '" + unzipped + "'")) return 1;
  const double unzip = hlbench::Seconds(unzipStart);
  hlbench::Run("sync");

  auto extractStart = std::chrono::steady_clock::now();
  const int result = hl::ExtractArchive(archive, restored);
  const double extract = hlbench::Seconds(extractStart);
  if (result != 0 || !hlbench::Run("cmp -s '" + unzipped + "/Times.ff2' '" + restored.toStdString() + "Times.ff2'")) {
    std::fprintf(stderr, "the extraction failed or differs\n");
    return 1;
  }
  std::printf("unzip -o:       %.2f s (%.1f MB/s)\n", unzip, sizeMb / unzip);
  std::printf("ExtractArchive: %.2f s (%.1f MB/s)\n", extract, sizeMb / extract);
  std::printf("ratio ExtractArchive / unzip: %.2f\n", extract / unzip);
  return 0;
}
