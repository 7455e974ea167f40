// The sample tables after deletes, reinserts and emptying, read back by scripts/ff2_check.py: a
// reader of the file format that shares no code with the engine. It covers what the plain sample
// does not hold: freed index pages on the free list, deleted BLOBs on the deleted-BLOB list, reused
// slots and free blocks, and an emptied table.
#include "ff2/sample.h"
#include "ff2/table.h"
#include "ff2/test_util.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace hlff2 {
namespace {

std::vector<RefNum> Refs(Table& t) {
  std::vector<RefNum> v;
  t.ScanIndex(0, [&](RefNum r) {
    v.push_back(r);
    return true;
  });
  return v;
}

TEST(Ff2FormatReader, ChangedSampleTablesReadBackClean) {
  if (!testing::HaveFormatReader()) GTEST_SKIP() << "python3 or the format reader is missing";
  hltest::TempDir dir;
  std::vector<std::string> snapshots;
  for (uint32_t blockSize : {4096u, 8192u}) {
    SampleOptions o;
    o.employees = 60;
    o.punches = 3000;
    o.blockSize = blockSize;
    std::string sub = dir / std::to_string(blockSize);
    std::filesystem::create_directories(sub);
    for (const auto& path : MakeSample(sub, o)) {
      auto snapshot = [&](Table& t, const std::string& step) {
        t.Close();
        std::string copy = path + "." + step + ".ff2";
        std::filesystem::copy_file(path, copy);
        snapshots.push_back(copy);
        t.Open(path);
      };
      Table t;
      t.Open(path);
      auto refs = Refs(t);
      std::vector<Record> kept;
      for (size_t i = 0; i < refs.size(); i += 3) {
        kept.push_back(t.Read(refs[i]));
        t.Delete(refs[i]);
      }
      refs = Refs(t);
      for (size_t i = 0; i < refs.size() * 3 / 4; ++i) t.Delete(refs[i]);  // empties whole index pages
      snapshot(t, "deleted");
      for (const auto& r : kept) t.Insert(r);  // reuses slots and freed pages
      snapshot(t, "reinserted");
      for (RefNum r : Refs(t)) t.Delete(r);
      snapshot(t, "emptied");
    }
  }
  std::string output;
  int rc = testing::RunFormatReader(snapshots, output);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_EQ(output.find("finding:"), std::string::npos) << output;
}

}  // namespace
}  // namespace hlff2
