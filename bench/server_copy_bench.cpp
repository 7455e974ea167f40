// Server-side copy of a table (the backup's CopyRecords) beside copying the same file with `cp`.
//
//   server_copy_bench [--mb N]     table size in MB (default 200)
//
// Builds a time-clock-like table with a BLOB per record in a temp folder, starts ffsrvice, and
// times in three rounds: `cp` of the table file (baseline), then create-with-dictionary +
// CopyRecords through the server. Prints the median of each kind's times (and the rates from
// them) and the median of the rounds' ratios. Never fails on a time.

#include "bench/bench_options.h"
#include "bench/server_bench.h"
#include "ff2/table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <unistd.h>

int main(int argc, char** argv) {
  int megabytes = 200;
  hlbench::Options options("server_copy_bench",
                           "the server's copy of a table (CopyRecords, the backup's copy) beside cp of the file");
  options.Add("--mb", megabytes, "N", "table size in MB");
  options.Parse(argc, argv);
  options.PrintHead();

  hltest::TempDir dir;
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "copy");
  const std::string source = dir / "data/Punches.ff2";

  // Records of a few ordinary fields and a 16 KB BLOB, up to the size asked for.
  {
    hlff2::Dictionary dict;
    dict.AddField("PunchID", hlff2::FieldType::AutoInc)
        .AddField("EmployeeID", hlff2::FieldType::Int32, 0, true)
        .AddField("PunchIn", hlff2::FieldType::DateTime)
        .AddField("Hours", hlff2::FieldType::Double)
        .AddField("Note", hlff2::FieldType::Text, 60)
        .AddField("Scan", hlff2::FieldType::Blob);
    dict.AddIndex("ByEmployee", {"EmployeeID"}, true);
    dict.Finish();
    hlff2::Table table;
    table.Create(source, dict);
    table.BeginBatch();
    hlff2::Bytes blob(16 * 1024);
    const int records = megabytes * 1024 / 16;
    for (int i = 0; i < records; ++i) {
      for (size_t k = 0; k < blob.size(); k += 512) blob[k] = static_cast<uint8_t>(i * 31 + k);
      hlff2::Record r = table.NewRecord();
      r.Set(1, int64_t{i % 250});
      r.Set(2, hlff2::MakeDateTime(2016, 3, 1 + i % 28, 8, i % 60));
      r.Set(3, 8.0 + (i % 7) * 0.25);
      r.Set(4, std::string("punch ") + std::to_string(i));
      r.Set(5, blob);
      table.Insert(r);
    }
    table.EndBatch();
  }
  const double sizeMb = static_cast<double>(std::filesystem::file_size(source)) / (1024.0 * 1024.0);

  int port = hltest::FreePort();
  hlbench::Server server(port, dir / "state", {dir.path()});
  hlbench::Connection c(port, "copier");
  c.session.AddAlias("Current", dir / "data/");
  c.session.AddAlias("Backup", dir / "copy/");

  // Three rounds, each a `cp` of the file (baseline) and then the server's copy (create with the
  // dictionary + CopyRecords) into a table of a new name. Before each copy the written data of the
  // ones before is put on disk (sync), so neither copy waits for the other's writing (the kernel
  // holds back a writer once much is waiting to be written); the source stays in the page cache.
  std::vector<double> cpTimes, copyTimes, ratios;
  int64_t copied = 0;
  for (int round = 1; round <= 3; ++round) {
    ::sync();
    auto cpStart = std::chrono::steady_clock::now();
    std::string cp = "cp '" + source + "' '" + (dir / ("copy/plain" + std::to_string(round) + ".ff2")) + "'";
    if (std::system(cp.c_str()) != 0) {
      std::cerr << "cp failed\n";
      return 1;
    }
    cpTimes.push_back(hlbench::Seconds(cpStart));

    hlclient::Database db, outdb;
    db.SetSessionName(c.session.SessionName());
    db.SetDatabaseName("db");
    db.SetAliasName("current");
    outdb.SetSessionName(c.session.SessionName());
    outdb.SetDatabaseName("outdb");
    outdb.SetAliasName("backup");
    hlclient::Table from, to;
    from.SetSessionName(c.session.SessionName());
    from.SetDatabaseName("db");
    from.SetTableName("Punches");
    from.SetReadOnly(true);
    to.SetSessionName(c.session.SessionName());
    to.SetDatabaseName("outdb");
    to.SetTableName("Punches" + std::to_string(round));

    ::sync();
    auto copyStart = std::chrono::steady_clock::now();
    from.Open();
    outdb.Open();
    outdb.CreateTable(true, to.TableName(), from.Dictionary());
    to.Open();
    copied = to.CopyRecords(from, true);
    copyTimes.push_back(hlbench::Seconds(copyStart));
    ratios.push_back(copyTimes.back() / cpTimes.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double cpSeconds = median(cpTimes), copySeconds = median(copyTimes);

  std::printf("table: %.1f MB, %lld records; 3 rounds, the median of each\n", sizeMb, static_cast<long long>(copied));
  std::printf("cp of the file:        %8.3f s  %8.1f MB/s  (baseline)\n", cpSeconds, sizeMb / cpSeconds);
  std::printf("server CopyRecords:    %8.3f s  %8.1f MB/s\n", copySeconds, sizeMb / copySeconds);
  std::printf("ratio server/cp time:  %8.2f  (rounds %.2f %.2f %.2f)\n", median(ratios), ratios[0], ratios[1], ratios[2]);
  return 0;
}
