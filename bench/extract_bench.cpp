// Extraction of a backup archive into a data folder (staged, checked, then put in place) beside
// `unzip -o` of the same archive into an empty folder, measured in the same run.
//
//   extract_bench [--mb N]     size of the tables in the archive in MB (default 1024)
//
// Prints both times and their ratio. Never fails on a time.

#include "backup/archive.h"
#include "bench/server_bench.h"
#include "core/shared_state.h"
#include "ff2/sample.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double FolderMegabytes(const QString& folder) {
  double bytes = 0;
  for (const QFileInfo& info : QDir(folder).entryInfoList({"*.ff2"}, QDir::Files)) bytes += info.size();
  return bytes / (1024.0 * 1024.0);
}

bool Run(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", command.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int megabytes = 1024;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--mb") == 0) megabytes = std::atoi(argv[++i]);

  hltest::ScopedAppData appData;
  hl::InitSharedState(hl::ProgramForm::Monitor, {});

  // Time-clock tables of the size asked for: two small probes tell the size of a punch.
  const std::string data = hl::DataFolder.toStdString();
  hlff2::MakeSample(data, {200, 0, 1, 4096});
  const double fixedMb = FolderMegabytes(hl::DataFolder);
  hlff2::MakeSample(data, {200, 20000, 1, 4096});
  const double perPunchMb = std::max((FolderMegabytes(hl::DataFolder) - fixedMb) / 20000.0, 1e-6);
  const int punches = static_cast<int>(std::max(megabytes - fixedMb, 1.0) / perPunchMb);
  hlff2::MakeSample(data, {200, punches, 1, 4096});
  const double sizeMb = FolderMegabytes(hl::DataFolder);
  const QString archive = hl::BackupFolder + "HLBackup bench.zip";
  if (!hl::ZipFiles(hl::DataFolder + "*.ff2", archive)) return 1;
  std::printf("tables: %.1f MB, archive %.1f MB\n", sizeMb, QFileInfo(archive).size() / (1024.0 * 1024.0));

  hltest::TempDir scratch;
  const std::string unzipped = scratch.path() + "/unzipped";
  const QString restored = QString::fromStdString(scratch.path() + "/restored/");
  QDir().mkpath(restored);
  Run("sync");
  auto unzipStart = std::chrono::steady_clock::now();
  if (!Run("unzip -qq -o '" + archive.toStdString() + "' -d '" + unzipped + "'")) return 1;
  const double unzip = hlbench::Seconds(unzipStart);
  Run("sync");

  auto extractStart = std::chrono::steady_clock::now();
  const int result = hl::ExtractArchive(archive, restored);
  const double extract = hlbench::Seconds(extractStart);
  if (result != 0 || !Run("cmp -s '" + unzipped + "/Times.ff2' '" + restored.toStdString() + "Times.ff2'")) {
    std::fprintf(stderr, "the extraction failed or differs\n");
    return 1;
  }
  std::printf("unzip -o:       %.2f s (%.1f MB/s)\n", unzip, sizeMb / unzip);
  std::printf("ExtractArchive: %.2f s (%.1f MB/s)\n", extract, sizeMb / extract);
  std::printf("ratio ExtractArchive / unzip: %.2f\n", extract / unzip);
  return 0;
}
