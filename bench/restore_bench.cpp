// Restore Data of a backup archive of about 1 GB of tables into a data folder that holds tables of
// the same size, with real services under the local service manager, beside `unzip -o` of the same
// archive over a folder holding the same files, measured in the same run. The restore is shown
// whole and in its parts: stopping the server, the safety archive of the data folder, the
// extraction, and starting the server again.
//
//   restore_bench [--mb N]     size of the tables in the archive in MB (default 1024)
//
// Prints the times and ratios. Never fails on a time.

#include "backup/archive.h"
#include "backup/restore_data.h"
#include "bench/bench_options.h"
#include "bench/sample_tables.h"
#include "bench/server_bench.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "ff2/sample.h"
#include "server/server_control.h"
#include "server/service_control.h"
#include "testing/service_test_util.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

using Clock = std::chrono::steady_clock;

class Yes : public hl::Dialogs {
 public:
  bool AskYesNo(const QString&, bool) override { return true; }
  void ShowTimedMessage(const QString& message, hl::MessageKind, int) override {
    std::fprintf(stderr, "%s\n", message.toUtf8().constData());
  }
  bool ChooseFile(const QString&, QString&, const QString&) override { return false; }
};

// The real server control, with its stop and start timed.
class TimedControl : public hl::ServerControl {
 public:
  bool SessionActive() const override { return real.SessionActive(); }
  void StartAndConnect() override {
    const auto start = Clock::now();
    real.StartAndConnect();
    startSeconds = hlbench::Seconds(start);
  }
  void StopServer() override {
    const auto start = Clock::now();
    real.StopServer();
    stopSeconds = hlbench::Seconds(start);
    stopped = Clock::now();
  }
  hl::ServerConnection real;
  double stopSeconds = 0, startSeconds = 0;
  Clock::time_point stopped;
};

// Notes when the safety archive is complete: its log line.
class SafetyArchiveClock final : public hl::LogViewTarget {
 public:
  void AppendLine(const QString& line) override {
    if (line.contains(": Backup ") && line.contains(" complete.")) archived = Clock::now();
    if (line.contains("Error")) std::fprintf(stderr, "%s\n", line.toUtf8().constData());
  }
  void ReplaceLines(const QStringList&) override {}
  Clock::time_point archived;
};

}  // namespace

int main(int argc, char** argv) {
  int megabytes = 1024;
  hlbench::Options options("restore_bench",
                           "a whole \"Restore Data\" of a backup archive, and its parts, beside unzip -o of the\n"
                           "same archive over a folder holding the same files");
  options.Add("--mb", megabytes, "N", "size of the tables in the archive in MB");
  options.Parse(argc, argv);
  options.PrintHead();

  hltest::ScopedAppData appData;
  hltest::ScopedEnv scm("HOURLOOM_SCM", "local");
  hltest::ScopedEnv port("HOURLOOM_PORT", std::to_string(hltest::FreePort()));
  hltest::ScopedEnv loopbackOnly("HOURLOOM_DISCOVERY_INTERFACES", "");
  hl::InitSharedState(hl::ProgramForm::Monitor, {});
  hl::ProgramFolder = QString::fromStdString(hltest::BinFolder().empty()
                                                 ? std::filesystem::path(hlbench::ServerProgram()).parent_path().string()
                                                 : hltest::BinFolder()) +
                      "/";
  Yes yes;
  hl::SetDialogs(&yes);
  SafetyArchiveClock clock;
  hl::LogView = &clock;

  // Time-clock tables of the size asked for (two small probes tell the size of a punch), zipped
  // into the archive to restore; the data folder holds tables of another seed of the same size.
  hltest::TempDir source;
  const QString tablesFolder = QString::fromStdString(source.path()) + "/tables/";
  QDir().mkpath(tablesFolder);
  const hlbench::SampleSize sample = hlbench::MakeSampleOfSize(tablesFolder, megabytes);
  const int punches = sample.punches;
  const double sizeMb = sample.megabytes;
  const QString archive = QString::fromStdString(source.path()) + "/backup.zip";
  if (!hl::ZipFiles(tablesFolder + "*.ff2", archive)) return 1;
  QDir().mkpath(hl::DataFolder);
  hlff2::MakeSample(hl::DataFolder.toStdString(), {200, punches, 2, 4096});
  std::printf("tables: %.1f MB, archive %.1f MB\n", sizeMb, QFileInfo(archive).size() / (1024.0 * 1024.0));

  // Baseline: unzip over a folder that holds the same files.
  const std::string unzipped = source.path() + "/unzipped";
  QDir().mkpath(QString::fromStdString(unzipped));
  hlbench::Run("cp " + hl::DataFolder.toStdString() + "*.ff2 '" + unzipped + "/'");
  hlbench::Run("sync");
  const auto unzipStart = Clock::now();
  if (!hlbench::Run("unzip -qq -o '" + archive.toStdString() + "' -d '" + unzipped + "'")) return 1;
  const double unzip = hlbench::Seconds(unzipStart);

  TimedControl control;
  control.StartAndConnect();
  if (!control.SessionActive()) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  hlbench::Run("sync");
  const auto restoreStart = Clock::now();
  const hl::RestoreOutcome outcome = hl::RestoreFromArchive(control, archive);
  const double restore = hlbench::Seconds(restoreStart);
  const auto restored = Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(control.startSeconds));
  if (outcome != hl::RestoreOutcome::Restored || !hlbench::Run("cmp -s '" + unzipped + "/Times.ff2' '" +
                                                      hl::DataFolder.toStdString() + "Times.ff2'")) {
    std::fprintf(stderr, "the restore failed or differs\n");
    return 1;
  }
  const double safety = std::chrono::duration<double>(clock.archived - control.stopped).count();
  const double extract = std::chrono::duration<double>(restored - clock.archived).count();
  hltest::StopMonitorServicesLeftRunning();
  hl::SetDialogs(nullptr);
  hl::LogView = nullptr;

  std::printf("unzip -o:                  %6.2f s (%.1f MB/s)\n", unzip, sizeMb / unzip);
  std::printf("Restore Data, whole:       %6.2f s  ratio to unzip %.2f\n", restore, restore / unzip);
  std::printf("  stop server:             %6.2f s\n", control.stopSeconds);
  std::printf("  safety archive:          %6.2f s\n", safety);
  std::printf("  extraction:              %6.2f s  ratio to unzip %.2f\n", extract, extract / unzip);
  std::printf("  start server:            %6.2f s\n", control.startSeconds);
  return 0;
}
