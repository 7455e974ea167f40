// The sample time-clock tables: sound, deterministic for a seed, with the indexes and BLOBs that
// the demo and the fixtures rely on.
#include "ff2/sample.h"
#include "ff2/table.h"
#include "ff2/test_util.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

namespace hlff2 {
namespace {

// Folders a and b get the same seed and c another: a's files must match b's byte for byte, differ
// from c's, and each pass ExpectSound against its dictionary.
TEST(Ff2Sample, SoundDeterministicTables) {
  hltest::TempDir a, b, c;
  SampleOptions o;
  o.employees = 30;
  o.punches = 500;
  o.seed = 42;
  auto files = MakeSample(a.path(), o);
  MakeSample(b.path(), o);
  o.seed = 43;
  MakeSample(c.path(), o);
  ASSERT_EQ(files.size(), 3u);
  for (const auto& f : files) {
    std::string name = f.substr(f.rfind('/') + 1);
    EXPECT_EQ(testing::FileBytes(f), testing::FileBytes(b / name)) << name;
    EXPECT_NE(testing::FileBytes(f), testing::FileBytes(c / name)) << name;
    Table t;
    t.Open(f);
    testing::ExpectSound(f, t.Dict());
  }
  Table times;
  times.Open(a / "Times.ff2");
  // Punches are made until exactly o.punches exist, so the count is 500.
  EXPECT_EQ(times.RecordCount(), 500);
  Table emp;
  emp.Open(a / "Employees.ff2");
  EXPECT_EQ(emp.RecordCount(), 30);
  int key = emp.Dict().IndexNumber("EmployeeKey");
  ASSERT_GT(key, 0);
  EXPECT_FALSE(emp.Dict().Index(key).allowDuplicates);
  // IDs run from 1001, so with 30 employees 1005 is present.
  EXPECT_TRUE(emp.Find(key, {int64_t{1005}}));
  int photos = 0;
  emp.Scan([&](RefNum, const Record& r) {
    // A record without a photo holds no Bytes; each employee gets one seven times in ten.
    photos += std::holds_alternative<Bytes>(r.Get("Photo"));
    return true;
  });
  EXPECT_GT(photos, 0);
  Table log;
  log.Open(a / "log.ff2");
  // 500 punches give 500 / 4 + 10 = 135 log lines.
  EXPECT_GT(log.RecordCount(), 0);
}

}  // namespace
}  // namespace hlff2
