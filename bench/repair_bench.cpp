// Verify and repair of large tables, each beside a baseline measured in the same run:
//
//   1. hloomctl verify of a table of at least 1 GB, against `cat` of the same file (throughput
//      ratio; goal at least 0.5), and the verify's peak memory (max RSS; goal at most 50 MB);
//   2. repair of the same table with 1% of its data blocks damaged, against `cat` (goal at least
//      0.2): once with damage mended in place, once with damage that needs a pack;
//   3. repair of a table of 100,000 data blocks whose chain runs in random block order, against
//      the verify of the same table with its chain in block order (goal at most 3).
//
//   repair_bench [--mb N] [--work DIR]
//     --mb    size of the large table in MB (default 1024)
//     --work  folder for the tables, kept between runs (default: a temporary folder)
//
// The files are read from the page cache (each is read once before it is timed). Prints the
// figures; never fails on a time.

#include "bench/bench_options.h"
#include "ff2/format.h"
#include "ff2/sample.h"
#include "repair/repair_report.h"
#include "testing/test_env.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace fmt = hlff2::format;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double CpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double OwnCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return CpuSeconds(u);
}

// Wall time, and the processor time (user and system) that the work took: on a busy machine the
// second is the steadier figure.
struct ChildRun {
  double seconds = 0;
  double cpu = 0;
  long maxRssKb = 0;
  int status = -1;
};

// Runs a program with stdout and stderr on /dev/null; its wall time and peak memory.
ChildRun Spawn(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ChildRun run;
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  rusage usage{};
  int status = 0;
  wait4(pid, &status, 0, &usage);
  run.seconds = Seconds(start);
  run.cpu = CpuSeconds(usage);
  run.maxRssKb = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The best of n runs (wall and processor time each at its best).
ChildRun Best(const std::vector<std::string>& args, int n) {
  ChildRun best;
  for (int i = 0; i < n; ++i) {
    ChildRun r = Spawn(args);
    if (i == 0) {
      best = r;
      continue;
    }
    best.seconds = std::min(best.seconds, r.seconds);
    best.cpu = std::min(best.cpu, r.cpu);
    best.maxRssKb = std::max(best.maxRssKb, r.maxRssKb);
  }
  return best;
}

// A table file changed in place through a few fields.
class TableFile {
 public:
  explicit TableFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    bs_ = static_cast<uint32_t>(Get(0, fmt::header::BlockSize));
  }
  ~TableFile() { ::close(fd_); }
  int32_t Get(uint32_t block, fmt::Field f) const {
    uint8_t b[4] = {};
    if (::pread(fd_, b, 4, static_cast<off_t>(static_cast<uint64_t>(block) * bs_ + f.offset)) != 4) return -1;
    return fmt::DecodeInt32(b);
  }
  void Set(uint32_t block, fmt::Field f, int32_t v) {
    uint8_t b[4];
    fmt::EncodeInt32(b, v);
    if (::pwrite(fd_, b, 4, static_cast<off_t>(static_cast<uint64_t>(block) * bs_ + f.offset)) != 4) std::abort();
  }
  std::vector<uint32_t> DataChain() const {
    std::vector<uint32_t> chain;
    for (int32_t n = Get(0, fmt::header::FirstDataBlock); n != fmt::kNoBlock; n = Get(static_cast<uint32_t>(n), fmt::data::NextDataBlock))
      chain.push_back(static_cast<uint32_t>(n));
    return chain;
  }
  void Link(const std::vector<uint32_t>& order) {
    for (size_t i = 0; i < order.size(); ++i) {
      Set(order[i], fmt::data::PrevDataBlock, i == 0 ? fmt::kNoBlock : static_cast<int32_t>(order[i - 1]));
      Set(order[i], fmt::data::NextDataBlock, i + 1 == order.size() ? fmt::kNoBlock : static_cast<int32_t>(order[i + 1]));
    }
    Set(0, fmt::header::FirstDataBlock, static_cast<int32_t>(order.front()));
    Set(0, fmt::header::LastDataBlock, static_cast<int32_t>(order.back()));
  }
  // Some index page: the first leaf of index 0.
  uint32_t AnIndexPage() const {
    const uint32_t header = static_cast<uint32_t>(Get(0, fmt::header::IndexHeaderBlockNum));
    uint8_t b[4];
    if (::pread(fd_, b, 4, static_cast<off_t>(static_cast<uint64_t>(header) * bs_ + fmt::index::kRowRootPage)) != 4)
      std::abort();
    return static_cast<uint32_t>(fmt::DecodeInt32(b));
  }

 private:
  int fd_ = -1;
  uint32_t bs_ = 0;
};

class Quiet final : public hlrepair::ReportSink {
 public:
  void Line(const std::string&, bool) override {}
};

// An engine run in this process: its time and what it found.
struct EngineRun {
  double seconds = 0;
  double cpu = 0;
  hlrepair::FileReport report;
};

EngineRun RunEngine(const std::string& path, hlrepair::RunMode mode) {
  Quiet quiet;
  const auto start = Clock::now();
  const double cpuStart = OwnCpuSeconds();
  hlrepair::ProcessResult r = hlrepair::ProcessPath(path, mode, quiet);
  EngineRun run;
  run.seconds = Seconds(start);
  run.cpu = OwnCpuSeconds() - cpuStart;
  if (!r.files.empty()) run.report = r.files.front();
  if (r.failed) std::fprintf(stderr, "run failed: %s\n", r.failure.c_str());
  return run;
}

double Megabytes(const std::string& path) { return static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0); }

// Makes (once) a Times table of at least `megabytes`, at about 181 bytes per punch.
std::string EnsureTable(const std::string& folder, double megabytes, int punches = 0) {
  const std::string path = folder + "/Times.ff2";
  if (punches == 0) punches = static_cast<int>(megabytes * 1024 * 1024 / 178.0);
  if (fs::exists(path) && (megabytes == 0 || Megabytes(path) >= megabytes)) return path;
  fs::create_directories(folder);
  std::printf("making %s (%d punches) ...\n", path.c_str(), punches);
  std::fflush(stdout);
  const auto start = Clock::now();
  hlff2::MakeSample(folder, {2000, punches, 1, 4096});
  std::printf("  made %.0f MB in %.1f s\n", Megabytes(path), Seconds(start));
  return path;
}

void Copy(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

int main(int argc, char** argv) {
  double megabytes = 1024;
  std::string work;
  hlbench::Options options("repair_bench",
                           "hloomctl verify and repair of a large table beside cat of the file, and the repair of\n"
                           "a table chained in random order beside the verify of the same table in block order");
  options.Add("--mb", megabytes, "N", "size of the large table in MB")
      .Add("--work", work, "DIR", "folder for the tables, kept between runs", "a temporary folder");
  options.Parse(argc, argv);
  std::unique_ptr<hltest::TempDir> temp;
  if (work.empty()) {
    temp = std::make_unique<hltest::TempDir>();
    work = temp->path();
  }
  options.PrintHead();
  hltest::ScopedAppData appData;
  // hloomctl beside this program's folder (build/bench and build/bin), or HOURLOOM_BIN's.
  std::string bin = hltest::BinFolder();
  if (bin.empty()) bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path().string() + "/bin";
  const std::string hloomctl = bin + "/hloomctl";

  // 1. Verify against cat.
  const std::string big = EnsureTable(work + "/big", megabytes);
  const double mb = Megabytes(big);
  Spawn({"cat", big});
  const ChildRun cat = Best({"cat", big}, 5);
  const ChildRun verify = Best({hloomctl, "verify", big}, 5);
  std::printf("\nverify of a %.0f MB table (hloomctl verify, best of 5)\n", mb);
  std::printf("  cat     %7.3f s (cpu %.3f s)  %7.0f MB/s\n", cat.seconds, cat.cpu, mb / cat.seconds);
  std::printf("  verify  %7.3f s (cpu %.3f s)  %7.0f MB/s  exit %d\n", verify.seconds, verify.cpu, mb / verify.seconds,
              verify.status);
  std::printf("  ratio verify/cat throughput: %.2f wall, %.2f cpu (goal >= 0.5)\n", cat.seconds / verify.seconds,
              cat.cpu / verify.cpu);
  std::printf("  verify max RSS: %.1f MB (goal <= 50)\n", verify.maxRssKb / 1024.0);

  // 2. Repair with 1% of the data blocks damaged.
  const std::string damaged = work + "/damaged.ff2";
  struct Kind {
    const char* name;
    bool pack;
  };
  for (Kind kind : {Kind{"record counts (mended in place)", false}, Kind{"next links to an index page (pack)", true}}) {
    Copy(big, damaged);
    int count = 0;
    {
      TableFile t(damaged);
      const std::vector<uint32_t> chain = t.DataChain();
      const uint32_t page = t.AnIndexPage();
      for (size_t i = 50; i < chain.size(); i += 100, ++count) {
        if (kind.pack) t.Set(chain[i], fmt::data::NextDataBlock, static_cast<int32_t>(page));
        else t.Set(chain[i], fmt::data::RecordCount, 3);
      }
    }
    Spawn({"cat", damaged});
    const ChildRun catDamaged = Best({"cat", damaged}, 5);
    EngineRun repair = RunEngine(damaged, hlrepair::RunMode::Repair);
    std::printf("\nrepair of the table with %d data blocks (1%%) damaged: %s\n", count, kind.name);
    std::printf("  cat     %7.3f s (cpu %.3f s)\n", catDamaged.seconds, catDamaged.cpu);
    std::printf("  repair  %7.3f s (cpu %.3f s)  (%zu errors, %zu fixes%s)\n", repair.seconds, repair.cpu,
                repair.report.errors.size(), repair.report.fixes.size(), repair.report.packed ? ", packed" : "");
    if (repair.report.packed) std::printf("  records of the packed table: %lld\n", static_cast<long long>(repair.report.records));
    std::printf("  ratio repair/cat throughput: %.2f wall, %.2f cpu (goal >= 0.2)\n", catDamaged.seconds / repair.seconds,
                catDamaged.cpu / repair.cpu);
    fs::remove(damaged);
  }

  // 3. A chain in random block order.
  const std::string ordered = EnsureTable(work + "/chain", 0, 100000 * 35);
  const std::string shuffled = work + "/shuffled.ff2";
  Copy(ordered, shuffled);
  size_t dataBlocks;
  {
    TableFile t(shuffled);
    std::vector<uint32_t> chain = t.DataChain();
    dataBlocks = chain.size();
    std::shuffle(chain.begin(), chain.end(), std::mt19937(1));
    t.Link(chain);
  }
  RunEngine(ordered, hlrepair::RunMode::Verify);
  double verifySound = 1e9, verifySoundCpu = 1e9;
  for (int i = 0; i < 3; ++i) {
    EngineRun r = RunEngine(ordered, hlrepair::RunMode::Verify);
    verifySound = std::min(verifySound, r.seconds);
    verifySoundCpu = std::min(verifySoundCpu, r.cpu);
  }
  RunEngine(shuffled, hlrepair::RunMode::Verify);
  EngineRun repairShuffled = RunEngine(shuffled, hlrepair::RunMode::Repair);
  std::printf("\nrepair of a table of %zu data blocks chained in random order\n", dataBlocks);
  std::printf("  verify, chain in block order   %7.3f s (cpu %.3f s)\n", verifySound, verifySoundCpu);
  std::printf("  repair, chain in random order  %7.3f s (cpu %.3f s)  (%zu errors, %zu fixes)\n",
              repairShuffled.seconds, repairShuffled.cpu, repairShuffled.report.errors.size(),
              repairShuffled.report.fixes.size());
  std::printf("  ratio repair/verify: %.2f wall, %.2f cpu (goal <= 3)\n", repairShuffled.seconds / verifySound,
              repairShuffled.cpu / verifySoundCpu);
  fs::remove(shuffled);
  return 0;
}
