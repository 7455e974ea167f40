// The repair window with a long report, beside the report producer alone, measured in the same run:
// a repair of a table whose every data block has an unknown signature (some hundred thousand
// report lines), once into a sink that only collects the lines (what hloomctl does, without the
// terminal) and once through the repair window with the main window's log view behind it, as
// "Repair Database" shows it. The ratio is the window's time over the producer's, in wall time and
// in processor time (on a busy machine the latter); it stays small when the window and the log
// view keep up with the report (goal at most 10).
//
//   repair_window_bench [--punches N]   (default 60000)
//
// Runs on the offscreen platform unless a display is chosen. Prints the figures; never fails on a
// time.

#include "bench/bench_options.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "ff2/format.h"
#include "ff2/sample.h"
#include "gui/log_view.h"
#include "gui/repair_form.h"
#include "repair/repair_report.h"
#include "testing/test_env.h"

#include <QApplication>
#include <QPushButton>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace fmt = hlff2::format;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Processor time of the whole process (every thread), which a machine busy with other work
// leaves comparable.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Every data block gets a signature of no known kind: the repair reports each block and every
// index key that points into one.
void DamageEveryDataBlock(const std::string& path) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const uint32_t blockSize = fmt::DecodeFixed32(reinterpret_cast<const uint8_t*>(bytes.data()) + fmt::header::BlockSize.offset);
  for (size_t at = blockSize; at + blockSize <= bytes.size(); at += blockSize) {
    auto* block = reinterpret_cast<uint8_t*>(bytes.data()) + at;
    if (fmt::DecodeFixed32(block) == fmt::kSigData) fmt::EncodeFixed32(block, 0x58585858);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class CountingSink final : public hlrepair::ReportSink {
 public:
  void Line(const std::string&, bool) override { ++lines; }
  long lines = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int punches = 60000;
  hlbench::Options options("repair_window_bench",
                           "\"Repair Database\" in the repair window with a long report beside the report producer\n"
                           "alone");
  options.Add("--punches", punches, "N", "punches of the damaged sample table");
  options.Parse(argc, argv);
  options.PrintHead();
  if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);

  hltest::ScopedAppData appData;
  hl::InitSharedState(hl::ProgramForm::Monitor, {});
  hltest::TempDir work;
  const std::string damaged = work / "damaged";
  fs::create_directory(damaged);
  hlff2::MakeSample(damaged, {25, punches, 1, 4096});
  fs::remove(damaged + "/Employees.ff2");
  fs::remove(damaged + "/log.ff2");
  DamageEveryDataBlock(damaged + "/Times.ff2");
  auto fresh = [&](const std::string& name) {
    const std::string folder = work / name;
    fs::create_directory(folder);
    fs::copy_file(damaged + "/Times.ff2", folder + "/Times.ff2", fs::copy_options::overwrite_existing);
    return folder;
  };

  // The producer alone.
  const std::string plain = fresh("plain");
  CountingSink sink;
  auto start = Clock::now();
  double cpu = CpuSeconds();
  hlrepair::ProcessPath(plain, hlrepair::RunMode::Repair, sink);
  const double producer = Seconds(start), producerCpu = CpuSeconds() - cpu;

  // The window, its lines also in the log file and in the main window's log view.
  const std::string shown = fresh("window");
  hl::LogListView view;
  view.resize(800, 300);
  view.show();
  hl::LogView = &view;
  hl::TfrmMain window;
  window.showMessage = [](const QString& text) { std::fprintf(stderr, "message: %s\n", text.toUtf8().constData()); };
  window.fileSearchWindow = [&](const hl::FileSearchRequest&) {
    return hl::FileSearchAnswer{true, true, QString::fromStdString(shown + "/Times.FF2")};
  };
  window.SearchButClick();
  window.show();
  start = Clock::now();
  cpu = CpuSeconds();
  window.butRepair->click();
  while (window.State() != hl::TfrmMain::kIdle) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  QCoreApplication::processEvents();
  const double windowed = Seconds(start), windowedCpu = CpuSeconds() - cpu;
  hl::LogView = nullptr;

  std::printf("report lines: %ld (window memo: %lld, log view: %lld)\n", sink.lines,
              static_cast<long long>(window.ReportLines().size()), static_cast<long long>(view.Lines().size()));
  std::printf("producer alone: %.2f s, processor %.2f s\n", producer, producerCpu);
  std::printf("repair window:  %.2f s, processor %.2f s (with the archive made first)\n", windowed, windowedCpu);
  std::printf("ratio window/producer: %.2f, processor %.2f (goal at most 10)\n", windowed / producer,
              windowedCpu / producerCpu);
  return 0;
}
