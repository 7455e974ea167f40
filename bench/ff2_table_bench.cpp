// FF2 table engine benchmark: insert rate, full scan rate and rebuild rate on a table of at least
// --mb megabytes (200 by default), each printed beside the rate of `cat` reading the same file in
// the same run, as a ratio (of the elapsed times), and with the processor time the step took (all
// threads), which tells more than the elapsed time on a busy machine. Not a test: it never fails on
// a time.
//
//   ff2_table_bench [--mb N] [--folder DIR] [--block-size B] [--keep FILE] [--rebuild-only FILE]
//                   [--scan-only FILE] [--repeat N] [--insert-only 1] [--batch N]
//
// --keep FILE saves the table as it was before the rebuild; --rebuild-only FILE times only the
// rebuild of a copy of such a saved table, and --scan-only FILE only the full scan of such a copy
// (for profiling either step by itself); --insert-only 1 stops after the insert (for profiling the
// insert by itself). --repeat N scans N times, each time opened afresh (a single scan takes a few
// hundredths of a second, and other work on the machine shows in it). --batch N inserts N records
// per batch (one commit each; 20000 by default).
#include "bench/bench_options.h"
#include "ff2/rebuild.h"
#include "ff2/table.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Processor time of this process so far, all threads.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double MB(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Seconds that `cat FILE > /dev/null` takes.
double CatSeconds(const std::string& path) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execlp("cat", "cat", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::cerr << "cat failed on " << path << "\n";
  return Seconds(start);
}

void Report(const char* what, uint64_t bytes, double seconds, double cpu, int64_t records, const std::string& path) {
  double cat = CatSeconds(path);
  double rate = MB(bytes) / seconds;
  double catRate = MB(std::filesystem::file_size(path)) / cat;
  std::printf("%-8s %9.1f MB in %7.3f s (cpu %6.3f s) = %8.1f MB/s, %10.0f records/s | cat %8.1f MB/s | ratio %.3f\n",
              what, MB(bytes), seconds, cpu, rate, records / seconds, catRate, rate / catRate);
}

hlff2::Dictionary PunchDictionary(uint32_t blockSize) {
  hlff2::Dictionary d(blockSize);
  d.AddField("PunchID", hlff2::FieldType::AutoInc)
      .AddField("EmployeeID", hlff2::FieldType::Int32, 0, true)
      .AddField("PunchIn", hlff2::FieldType::DateTime, 0, true)
      .AddField("PunchOut", hlff2::FieldType::DateTime)
      .AddField("Hours", hlff2::FieldType::Double)
      .AddField("Job", hlff2::FieldType::Text, 20)
      .AddField("Note", hlff2::FieldType::Text, 60)
      .AddField("Signature", hlff2::FieldType::BlobGraphic);
  d.AddIndex("PunchKey", {"PunchID"}, false);
  d.AddIndex("ByEmployee", {"EmployeeID", "PunchIn"}, true);
  d.Finish();
  return d;
}

// Full scan in chain order, BLOBs included, of a table opened afresh.
void ScanTimed(const std::string& path) {
  hlff2::Table t;
  t.Open(path);
  auto start = Clock::now();
  double cpu = CpuSeconds();
  int64_t n = 0;
  t.Scan([&](hlff2::RefNum, const hlff2::Record&) {
    ++n;
    return true;
  });
  double s = Seconds(start);
  cpu = CpuSeconds() - cpu;
  t.Close();
  Report("scan", std::filesystem::file_size(path), s, cpu, n, path);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t megabytes = 200;
  int blockSize = 4096;
  std::string folder = std::filesystem::temp_directory_path().string();
  std::string keep, rebuildOnly, scanOnly;
  int repeat = 1;
  int insertOnly = 0;
  int batch = 20000;
  hlbench::Options options("ff2_table_bench",
                           "insert, full scan and rebuild (pack) of a table, each beside cat of the same file");
  options.Add("--mb", megabytes, "N", "table size in MB")
      .Add("--folder", folder, "DIR", "folder for the table")
      .Add("--block-size", blockSize, "B", "block size of the table in bytes")
      .Add("--keep", keep, "FILE", "save the table as it was before the rebuild", "none")
      .Add("--rebuild-only", rebuildOnly, "FILE", "time only the rebuild of a copy of a saved table", "none")
      .Add("--scan-only", scanOnly, "FILE", "time only the full scan of a copy of a saved table", "none")
      .Add("--repeat", repeat, "N", "scans, each of the table opened afresh")
      .Add("--insert-only", insertOnly, "1", "stop after the insert when 1")
      .Add("--batch", batch, "N", "records per batch, one commit each");
  options.Parse(argc, argv);
  if (megabytes < 1) megabytes = 1;
  if (repeat < 1) repeat = 1;
  if (batch < 1) batch = 1;
  options.PrintHead();
  const std::string path = folder + "/ff2_bench_" + std::to_string(getpid()) + ".ff2";
  const uint64_t target = static_cast<uint64_t>(megabytes) * 1024 * 1024;
  std::printf("FF2 table benchmark: %lld MB table, %d-byte blocks, batches of %d records, %s\n",
              static_cast<long long>(megabytes), blockSize, batch, path.c_str());
  try {
    int64_t records = 0;
    if (!scanOnly.empty()) {
      std::filesystem::copy_file(scanOnly, path, std::filesystem::copy_options::overwrite_existing);
      for (int i = 0; i < repeat; ++i) ScanTimed(path);
      std::filesystem::remove(path);
      return 0;
    }
    if (!rebuildOnly.empty()) {
      std::filesystem::copy_file(rebuildOnly, path, std::filesystem::copy_options::overwrite_existing);
      hlff2::Table t;
      t.Open(path);
      records = t.RecordCount();
    } else {
      // Insert until the file reaches the size, in batches.
      {
        hlff2::Table t;
        t.Create(path, PunchDictionary(static_cast<uint32_t>(blockSize)), hlff2::CreateOptions{21500, true});
        auto start = Clock::now();
        double cpu = CpuSeconds();
        uint64_t seed = 88172645463325252ull;
        const std::string job = "Line 1", note(40, 'n');
        const hlff2::Bytes signature(600, 0x5A);
        // One record filled again for each insert, as a bulk load does (every field is set or
        // made null each time; PunchID stays null and is numbered by the insert).
        hlff2::Record r = t.NewRecord();
        while (t.Cache().FileSize() < target) {
          t.BeginBatch();
          for (int i = 0; i < batch; ++i, ++records) {
            seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
            int64_t in = 1767600000000 + records * 60000;
            r.Set(1, static_cast<int64_t>(seed % 5000))
                .Set(2, hlff2::DateTime{in})
                .Set(3, hlff2::DateTime{in + 28800000});
            r.Set(4, 8.0).Set(5, job).Set(6, note);
            if (records % 50 == 0) r.Set(7, signature);
            else r.SetNull(7);
            t.Insert(r);
          }
          t.EndBatch();
        }
        t.Cache().Sync();
        double s = Seconds(start);
        cpu = CpuSeconds() - cpu;
        uint64_t size = t.Cache().FileSize();
        t.Close();
        Report("insert", size, s, cpu, records, path);
      }
      if (insertOnly) {
        std::filesystem::remove(path);
        return 0;
      }
      for (int i = 0; i < repeat; ++i) ScanTimed(path);
      if (!keep.empty()) std::filesystem::copy_file(path, keep, std::filesystem::copy_options::overwrite_existing);
    }
    // Rebuild into version 21000.
    {
      uint64_t size = std::filesystem::file_size(path);
      auto start = Clock::now();
      double cpu = CpuSeconds();
      hlff2::RebuildTable(path, 21000);
      double s = Seconds(start);
      cpu = CpuSeconds() - cpu;
      Report("rebuild", size, s, cpu, records, path);
    }
  } catch (const std::exception& e) {
    std::cerr << "benchmark failed: " << e.what() << "\n";
    std::filesystem::remove(path);
    return 1;
  }
  std::filesystem::remove(path);
  return 0;
}
