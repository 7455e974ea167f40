// Verify and repair of damaged tables: sample tables made by the engine, one field or one block
// changed through the offsets of ff2/format.h, then verified, repaired and verified again.
#include "repair/repair_engine.h"

#include "ff2/error.h"
#include "ff2/rebuild.h"
#include "repair/file_interface.h"
#include "repair/repair_test_util.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <vector>

namespace hlrepair {
namespace {

namespace fs = std::filesystem;
namespace fmt = hlff2::format;
namespace hdr = hlff2::format::header;
using testing::TableBytes;

constexpr int kAny = -1;  // a code reported at least once
constexpr int64_t kSame = -2;

// Codes with how often each is reported (kAny: at least once); no other code may appear.
using CodeCounts = std::vector<std::pair<int, int>>;

void ExpectCodes(const std::vector<int>& actual, const CodeCounts& expected, const std::string& what) {
  std::map<int, int> counts;
  for (int c : actual) ++counts[c];
  std::map<int, int> want(expected.begin(), expected.end());
  for (const auto& [code, n] : counts)
    EXPECT_TRUE(want.count(code)) << what << ": unexpected code " << code << " (" << n << " times)";
  for (const auto& [code, n] : want) {
    if (n == kAny) EXPECT_GT(counts[code], 0) << what << ": code " << code;
    else EXPECT_EQ(counts[code], n) << what << ": code " << code;
  }
}

// The sample: Employees (BLOBs, unique index), Times (no BLOB), log.
class Sample {
 public:
  Sample() { hlff2::MakeSample(dir_.path(), {25, 2000, 1, 4096}); }
  std::string Path(const std::string& table) const { return dir_ / (table + ".ff2"); }
  int64_t Records(const std::string& table) const { return testing::EngineRecordCount(Path(table)); }

 private:
  hltest::TempDir dir_;
};

struct Damage {
  std::string name;
  std::string table;
  // Changes the table; answers the records the repaired table holds (kSame: as before).
  std::function<int64_t(TableBytes&)> damage;
  CodeCounts verify;   // errors of the verify
  CodeCounts repair;   // errors of the repair, when they differ from the verify's (empty: the same)
  CodeCounts fixes;
  bool packs;
  bool repairable = true;  // a second verify finds nothing, and the format reader passes the table
};

std::vector<Damage> Damages() {
  using namespace hlff2::format;
  auto header = [](Field f, int32_t v) {
    return [f, v](TableBytes& t) {
      t.SetHeader(f, v);
      return kSame;
    };
  };
  auto dataBlock = [](size_t index, Field f, int32_t v) {
    return [index, f, v](TableBytes& t) {
      t.Set(t.DataChain().at(index), f, v);
      return kSame;
    };
  };
  auto blob = [](std::function<void(TableBytes&, const testing::BlobAt&)> change) {
    return [change](TableBytes& t) {
      t.Save();
      change(t, testing::FirstBlob(t.Path(), "Photo"));
      return kSame;
    };
  };
  auto segment = [](TableBytes& t, uint64_t num) { return t.Block(static_cast<uint32_t>(num >> 12)) + (num & 4095); };
  return {
      {"sequential index flag", "Times", header(header::HasSequentialIndex, 0), {{11, 1}}, {}, {{11, 1}}, false},
      {"used blocks", "Times", header(header::UsedBlocks, 7), {{16, 1}}, {}, {{16, 1}}, false},
      {"block size", "Times", header(header::BlockSize, 5000), {{5, 1}}, {}, {}, false, false},
      // With a block size that is none of the sizes, UsedBlocks goes unchecked; the scan still
      // covers every block of the file: a repair cuts no data block off the chain, and a verify
      // does not fail on blocks the file does not hold.
      {"block size and used blocks too few", "Times", [](TableBytes& t) {
         t.SetHeader(header::BlockSize, 5000);
         t.SetHeader(header::UsedBlocks, 30);
         return kSame;
       }, {{5, 1}}, {}, {}, false, false},
      {"block size and used blocks too many", "Times", [](TableBytes& t) {
         t.SetHeader(header::BlockSize, 5000);
         t.SetHeader(header::UsedBlocks, 200);
         return kSame;
       }, {{5, 1}}, {}, {}, false, false},
      {"log2 block size", "Times", header(header::Log2BlockSize, 13), {{15, 1}, {27, kAny}, {29, kAny}}, {}, {{15, 1}}, true},
      {"this block", "Times", dataBlock(3, block::ThisBlock, 77), {{4, 1}}, {}, {{4, 1}}, false},
      {"data record count", "Times", dataBlock(2, data::RecordCount, 9), {{30, 1}}, {}, {{30, 1}}, false},
      {"data record length", "Times", dataBlock(2, data::RecordLength, 9), {{31, 1}}, {}, {{31, 1}}, false},
      {"first data block none", "Times", header(header::FirstDataBlock, -1), {{8, 1}}, {}, {}, true},
      {"first data block an index page", "Times", [](TableBytes& t) {
         t.SetHeader(header::FirstDataBlock, static_cast<int32_t>(t.FirstLeaf(0)));
         return kSame;
       }, {{9, 1}}, {}, {}, true},
      {"last data block none", "Times", header(header::LastDataBlock, -1), {{13, 1}}, {}, {{14, 1}}, true},
      {"last data block beyond the file", "Times", header(header::LastDataBlock, 100000), {{14, 1}}, {}, {{14, 1}}, true},
      // The header names a data block of the chain that is not its end: the records before it would
      // be out of the engine's reach.
      {"first data block in the middle", "Times", [](TableBytes& t) {
         t.SetHeader(header::FirstDataBlock, static_cast<int32_t>(t.DataChain().at(5)));
         return kSame;
       }, {{43, 1}}, {}, {{43, 1}}, false},
      {"last data block in the middle", "Times", [](TableBytes& t) {
         t.SetHeader(header::LastDataBlock, static_cast<int32_t>(t.DataChain().at(5)));
         return kSame;
       }, {{43, 1}}, {}, {{43, 1}, {14, 1}}, false},
      {"chain cut in two", "Times", dataBlock(10, data::NextDataBlock, -1), {{43, 1}}, {}, {{43, 1}}, false},
      {"previous link wrong", "Times", [](TableBytes& t) {
         auto chain = t.DataChain();
         t.Set(chain.at(10), data::PrevDataBlock, static_cast<int32_t>(chain.at(3)));
         return kSame;
       }, {{43, 1}}, {}, {{43, 1}}, false},
      {"chain loops back", "Times", [](TableBytes& t) {
         auto chain = t.DataChain();
         t.Set(chain.back(), data::NextDataBlock, static_cast<int32_t>(chain.front()));
         return kSame;
       }, {{43, 1}}, {}, {{43, 1}, {2, 1}, {14, 1}}, false},
      {"next link to an index page", "Times", [](TableBytes& t) {
         t.Set(t.DataChain().at(10), data::NextDataBlock, static_cast<int32_t>(t.FirstLeaf(0)));
         return kSame;
       }, {{32, 1}, {43, 1}}, {}, {{43, 1}}, true},
      {"previous link to an index page", "Times", [](TableBytes& t) {
         t.Set(t.DataChain().at(10), data::PrevDataBlock, static_cast<int32_t>(t.FirstLeaf(0)));
         return kSame;
       }, {{33, 1}}, {}, {}, true},
      // A data block left out of the chain: its neighbours name each other.
      {"orphan data block", "Times", [](TableBytes& t) {
         auto chain = t.DataChain();
         const uint32_t orphan = chain.at(10);
         chain.erase(chain.begin() + 10);
         t.LinkDataChain(chain);
         t.Set(orphan, data::NextDataBlock, -1);
         t.Set(orphan, data::PrevDataBlock, -1);
         return kSame;
       }, {{42, 1}, {43, 1}}, {}, {{43, 1}, {42, 1}, {14, 1}}, false},
      {"data block of unknown kind", "Times", [](TableBytes& t) {
         const uint32_t b = t.DataChain().at(10);
         const int64_t lost = t.LiveSlots(b);
         t.SetSignature(b, 0x58585858);
         return static_cast<int64_t>(2000 - lost);
       }, {{1, 1}, {26, kAny}, {32, 1}, {33, 1}, {43, 1}}, {}, {{1, 1}, {43, 1}}, true},
      // The last data block lost: the one before it becomes the last, in the header too.
      {"last data block of unknown kind", "Times", [](TableBytes& t) {
         const uint32_t b = t.DataChain().back();
         const int64_t lost = t.LiveSlots(b);
         t.SetSignature(b, 0x58585858);
         return static_cast<int64_t>(2000 - lost);
       }, {{1, 1}, {14, 1}, {26, kAny}, {32, 1}}, {}, {{1, 1}}, true},
      {"index page of unknown kind", "Times", [](TableBytes& t) {
         t.SetSignature(t.FirstLeaf(1), 0x58585858);
         return kSame;
       }, {{1, 1}, {28, 1}}, {}, {{1, 1}}, true},
      {"index page previous page", "Times", [](TableBytes& t) {
         t.Set(t.FirstLeaf(0), index::PrevPageRef, static_cast<int32_t>(t.DataChain().front()));
         return kSame;
       }, {{24, 1}}, {}, {}, true},
      {"leaf key with an invalid RefNum", "Times", [](TableBytes& t) {
         uint8_t* key = t.Block(t.FirstLeaf(0)) + index::LeafRefOffset(0);
         EncodeFixed64(key, DecodeFixed64(key) + 1);
         return kSame;
       }, {{27, 1}}, {}, {}, true},
      {"leaf key beyond the file", "Times", [](TableBytes& t) {
         EncodeFixed64(t.Block(t.FirstLeaf(0)) + index::LeafRefOffset(1), uint64_t{900000} << 12);
         return kSame;
       }, {{26, 1}}, {}, {}, true},
      {"internal key child is a data block", "Times", [](TableBytes& t) {
         const uint32_t root = static_cast<uint32_t>(index::RowRootPage(t.Block(t.IndexHeader()), 0));
         EncodeInt32(t.Block(root) + index::InternalChildOffset(0), static_cast<int32_t>(t.DataChain().front()));
         return kSame;
       }, {{28, 1}}, {}, {}, true},
      {"index row key count", "Times", [](TableBytes& t) {
         index::SetRowKeyCount(t.Block(t.IndexHeader()), 1, 5);
         return kSame;
       }, {{19, 1}}, {}, {}, true},
      {"index row root page none", "Times", [](TableBytes& t) {
         index::SetRowRootPage(t.Block(t.IndexHeader()), 2, -1);
         return kSame;
       }, {{20, 1}}, {}, {}, true},
      {"index row 0 flags", "Times", [](TableBytes& t) {
         index::SetRowIndexFlags(t.Block(t.IndexHeader()), 0, 0);
         return kSame;
       }, {{22, 1}}, {}, {}, true},
      {"index row duplicates flag", "Times", [](TableBytes& t) {
         index::SetRowIndexFlags(t.Block(t.IndexHeader()), 2, 0);
         return kSame;
       }, {{23, 1}}, {}, {}, true},
      {"index row key length", "Times", [](TableBytes& t) {
         index::SetRowKeyLength(t.Block(t.IndexHeader()), 1, 3);
         return kSame;
       }, {{18, 1}}, {}, {}, true},
      {"index header names a data block", "Times", [](TableBytes& t) {
         t.SetHeader(header::IndexHeaderBlockNum, static_cast<int32_t>(t.DataChain().front()));
         return kSame;
       }, {{12, 1}}, {}, {}, true},
      {"record count", "Times", header(header::RecordCount, 1999), {{19, 3}}, {}, {}, true},
      // RecordsPerBlock has no check of its own: a wrong one is not written into the blocks when
      // that would drop their records or make slots that do not fit the block, and a pack reads
      // every slot the blocks hold.
      {"records per block below the blocks' records", "Times", header(header::RecordsPerBlock, 4), {{30, kAny}}, {},
       {}, false, false},
      {"records per block beyond the block", "Times", header(header::RecordsPerBlock, 36), {{30, kAny}}, {}, {},
       false, false},
      // Slots 8 bytes longer than the records': the BLOB check reads values out of the records'
      // places and must not write there; the pack reads the records where they are.
      {"record slot size", "Employees", [](TableBytes& t) {
         t.SetHeader(header::RecLenPlusTrailer, t.Get(0, header::RecLenPlusTrailer) + 8);
         return kSame;
       }, {{7, 1}, {27, kAny}, {37, kAny}}, {}, {}, true},
      // Slots with a trailer after each record, as the header's RecLenPlusTrailer allows and the
      // index keys confirm, and a damage that calls for a pack: the pack reads the records where
      // the slots are.
      {"record slots with a trailer and a pack", "Times", [](TableBytes& t) {
         testing::WidenSlots(t, 1);
         index::SetRowKeyCount(t.Block(t.IndexHeader()), 1, 5);
         return kSame;
       }, {{19, 1}}, {}, {}, true},
      {"records per block wrong and a pack", "Times", [](TableBytes& t) {
         t.SetHeader(header::RecordsPerBlock, 4);
         t.SetHeader(header::FirstDataBlock, -1);
         return kSame;
       }, {{30, kAny}, {8, 1}}, {}, {}, true},
      {"first free block an active block", "Times", [](TableBytes& t) {
         t.SetHeader(header::FirstFreeBlock, static_cast<int32_t>(t.DataChain().front()));
         return kSame;
       }, {{10, 1}}, {}, {}, true},
      {"deleted record count with no deleted record", "Times", header(header::DeletedRecordCount, 0), {{7, 1}}, {}, {}, true},
      {"first deleted record invalid", "Times", [](TableBytes& t) {
         Set64(t.Block(0), header::FirstDeletedRecord, Get64(t.Block(0), header::FirstDeletedRecord) + 3);
         return kSame;
       }, {{7, 1}}, {}, {}, true},
      {"deleted BLOB head invalid", "Employees", [](TableBytes& t) {
         Set64(t.Block(0), header::DeletedBLOBHead, MakeRef(3, 29, 12));
         return kSame;
       }, {{7, 1}}, {}, {}, true},
      {"BLOB marked deleted", "Employees", blob([segment](TableBytes& t, const testing::BlobAt& at) {
         segment(t, at.blobNum)[blob::kHdrMark] = blob::kMarkDeleted;
       }), {{34, 1}}, {}, {{34, 1}}, true},
      {"BLOB header signature", "Employees", blob([segment](TableBytes& t, const testing::BlobAt& at) {
         segment(t, at.blobNum)[blob::kHdrMark] = 'Q';
       }), {{40, 1}}, {}, {{40, 1}}, true},
      {"BLOB reference invalid", "Employees", blob([](TableBytes& t, const testing::BlobAt& at) {
         EncodeFixed64(t.Block(at.block) + at.fieldOffset, at.blobNum + 1);
       }), {{37, 1}}, {}, {{37, 1}}, true},
      {"BLOB lookup reference invalid", "Employees", blob([segment](TableBytes& t, const testing::BlobAt& at) {
         EncodeFixed64(segment(t, at.blobNum) + blob::kHdrFirstLookup, at.blobNum + 1);
       }), {{38, 1}}, {}, {{38, 1}}, true},
      {"BLOB content reference invalid", "Employees", blob([segment](TableBytes& t, const testing::BlobAt& at) {
         uint8_t* lookup = segment(t, DecodeFixed64(segment(t, at.blobNum) + blob::kHdrFirstLookup));
         EncodeFixed64(lookup + blob::LookupEntryOffset(1), 0);
       }), {{39, 1}}, {}, {{39, 1}}, true},
      {"BLOB content segment signature", "Employees", blob([segment](TableBytes& t, const testing::BlobAt& at) {
         uint8_t* lookup = segment(t, DecodeFixed64(segment(t, at.blobNum) + blob::kHdrFirstLookup));
         segment(t, DecodeFixed64(lookup + blob::LookupEntryOffset(1)))[blob::kContentMark] = 'Q';
       }), {{36, 1}}, {}, {{36, 1}}, true},
  };
}

// The case's name in test listings.
void PrintTo(const Damage& d, std::ostream* out) { *out << d.name; }

class DamagedTable : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedTable, VerifyRepairVerify) {
  const Damage& d = GetParam();
  Sample sample;
  const std::string path = sample.Path(d.table);
  const int64_t before = sample.Records(d.table);
  ASSERT_GT(before, 0);
  int64_t expected;
  {
    TableBytes t(path);
    expected = d.damage(t);
    t.Save();
  }
  if (expected == kSame) expected = before;
  const std::string bytes = hltest::ReadFile(path);

  FileReport verify = testing::RunOn(path, RunMode::Verify);
  ExpectCodes(testing::CodesOf(verify.errors), d.verify, "verify");
  EXPECT_EQ(hltest::ReadFile(path), bytes) << "a verify changed the file";

  FileReport repair = testing::RunOn(path, RunMode::Repair);
  ExpectCodes(testing::CodesOf(repair.errors), d.repair.empty() ? d.verify : d.repair, "repair");
  ExpectCodes(testing::CodesOf(repair.fixes), d.fixes, "fixes");
  EXPECT_EQ(repair.packed, d.packs);
  if (d.packs) {
    EXPECT_EQ(repair.records, expected);
    EXPECT_EQ(repair.outcome, "packed");
  }
  if (!d.repairable) {
    EXPECT_EQ(repair.outcome, "incomplete");
    if (d.fixes.empty() && !d.packs) {
      EXPECT_TRUE(hltest::ReadFile(path) == bytes) << "a repair that mends nothing changed the file";
    }
    return;
  }
  EXPECT_FALSE(fs::exists(path + ".rebuild"));
  FileReport again = testing::RunOn(path, RunMode::Verify);
  EXPECT_EQ(again.summary, "Verification complete. No errors were found.");
  for (const auto& e : again.errors) ADD_FAILURE() << e.line;
  EXPECT_EQ(testing::FormatReaderResult(path), 0);
  EXPECT_EQ(testing::EngineRecordCount(path), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedTable, ::testing::ValuesIn(Damages()),
                         [](const ::testing::TestParamInfo<Damage>& param) {
                           std::string name;
                           for (char c : param.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Sound tables, in every block size and with their data blocks chained in any order, verify
// clean and a repair changes nothing.
TEST(RepairEngine, SoundTablesVerifyClean) {
  for (uint32_t blockSize : {4096u, 16384u, 65536u}) {
    hltest::TempDir dir;
    hlff2::MakeSample(dir.path(), {25, 3000, 7, blockSize});
    {
      TableBytes t(dir / "Times.ff2");
      auto chain = t.DataChain();
      std::shuffle(chain.begin(), chain.end(), std::mt19937(blockSize));
      t.LinkDataChain(chain);
      t.Save();
    }
    for (const char* table : {"Employees", "Times", "log"}) {
      const std::string path = dir / (std::string(table) + ".ff2");
      const std::string bytes = hltest::ReadFile(path);
      for (RunMode mode : {RunMode::Verify, RunMode::Repair}) {
        FileReport r = testing::RunOn(path, mode);
        EXPECT_TRUE(r.errors.empty() && r.fixes.empty()) << table << " " << blockSize << ": "
                                                         << (r.errors.empty() ? "" : r.errors[0].line);
        EXPECT_EQ(r.outcome, "clean");
      }
      EXPECT_EQ(hltest::ReadFile(path), bytes);
    }
  }
}

TEST(RepairEngine, ErrorLimitStopsAVerifyButNotARepair) {
  hltest::TempDir dir;
  hlff2::MakeSample(dir.path(), {25, 12000, 1, 4096});
  const std::string path = dir / "Times.ff2";
  {
    // Every key of every index then points to a block that is not a data block.
    TableBytes t(path);
    for (uint32_t b : t.DataChain()) t.SetSignature(b, 0x58585858);
    t.Save();
  }
  TffRepairEngine engine;
  engine.Open(path, true);
  std::vector<uint32_t> blocks;
  engine.OnReportError = [&](const TffFileBlock* b, int, const std::string&) { blocks.push_back(b ? b->GetBlockNum() : 0); };
  engine.Verify();
  EXPECT_TRUE(engine.ErrorLimitReached());
  EXPECT_GE(engine.ErrorCount(), 10000);
  // The block during which the limit was reached is checked to its end, and nothing after it.
  const uint32_t lastBlock = blocks[9999];
  EXPECT_EQ(blocks.back(), lastBlock);
  EXPECT_GT(std::count(blocks.begin(), blocks.end(), lastBlock), 1);

  engine.Open(path);
  engine.Repair();
  EXPECT_FALSE(engine.ErrorLimitReached());
  EXPECT_GT(engine.ErrorCount(), 36000);
}

TEST(RepairEngine, OpenRefusals) {
  hltest::TempDir dir;
  hlff2::MakeSample(dir.path(), {3, 40, 1, 4096});
  const std::string times = dir / "Times.ff2";
  TffRepairEngine engine;
  auto openMessage = [&](const std::string& path) {
    try {
      engine.Open(path);
    } catch (const hlff2::Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(openMessage(dir / "missing.ff2"), "File " + (dir / "missing.ff2") + " does not exist.");
  hltest::WriteFile(dir / "x.ff2", std::string(100, 'x'));
  EXPECT_EQ(openMessage(dir / "x.ff2"), "\"" + (dir / "x.ff2") + "\" is not an FF2 table.");

  const std::string original = hltest::ReadFile(times);
  auto variant = [&](const std::function<void(TableBytes&)>& change) {
    hltest::WriteFile(dir / "v.ff2", original);
    TableBytes t(dir / "v.ff2");
    change(t);
    t.Save();
    return openMessage(dir / "v.ff2");
  };
  const std::string noInterface = "Could not find an interface to handle this file.";
  EXPECT_EQ(variant([](TableBytes& t) { t.SetSignature(0, fmt::kSigData); }), noInterface);
  EXPECT_EQ(variant([](TableBytes& t) { t.SetHeader(hdr::FFVersion, 19999); }), noInterface);
  EXPECT_EQ(variant([](TableBytes& t) { t.SetHeader(hdr::FFVersion, 30000); }), noInterface);
  EXPECT_EQ(variant([](TableBytes& t) { t.SetHeader(hdr::FFVersion, 20000); }), "");
  EXPECT_EQ(variant([](TableBytes& t) { t.SetHeader(hdr::FFVersion, 29999); }), "");
  // A dictionary chain that reaches a data block.
  uint32_t dataBlock = 0;
  const std::string message = variant([&](TableBytes& t) {
    dataBlock = t.DataChain().front();
    t.Set(static_cast<uint32_t>(t.Get(0, hdr::DataDictBlockNum)), fmt::block::NextBlock, static_cast<int32_t>(dataBlock));
  });
  EXPECT_EQ(message, "Block " + std::to_string(dataBlock) + " is not a dictionary block as expected.");
  EXPECT_EQ(variant([](TableBytes& t) { t.SetHeader(hdr::DataDictBlockNum, -1); }),
            "Block -1 is not a dictionary block as expected.");

  // A refused file leaves the one open before open.
  engine.Open(times);
  EXPECT_EQ(openMessage(dir / "missing.ff2"), "File " + (dir / "missing.ff2") + " does not exist.");
  engine.Verify();
  EXPECT_EQ(engine.ErrorCount(), 0);
}

TEST(RepairEngine, OutputVersionRange) {
  Tffv2FileInterface i;
  i.Initialize();
  for (int32_t v : {20999, 21501}) EXPECT_THROW(i.SetOutputVersion(v), hlff2::Error) << v;
  for (int32_t v : {21000, 21500}) EXPECT_NO_THROW(i.SetOutputVersion(v)) << v;
  try {
    i.SetOutputVersion(20999);
  } catch (const hlff2::Error& e) {
    EXPECT_STREQ(e.what(), "The output version must be >= 21000 and <= 21500");
  }
}

TEST(RepairEngine, RunsAreNotReentered) {
  hltest::TempDir dir;
  hlff2::MakeSample(dir.path(), {3, 40, 1, 4096});
  TffRepairEngine engine;
  engine.Open(dir / "Times.ff2");
  std::vector<std::string> refusals;
  int completions = 0;
  engine.OnProgress = [&](TffRepairEngine& e, int, int, const std::string&, int, int) {
    for (auto run : {&TffRepairEngine::Verify, &TffRepairEngine::Repair}) {
      try {
        (e.*run)();
      } catch (const hlff2::Error& x) {
        refusals.push_back(x.what());
      }
    }
  };
  engine.OnComplete = [&](TffRepairEngine& e) {
    ++completions;
    EXPECT_EQ(e.State(), TffRepairEngine::stIdle);
  };
  engine.Verify();
  EXPECT_EQ(completions, 1);
  ASSERT_GE(refusals.size(), 2u);
  EXPECT_EQ(refusals[0], "The Verify method can be called only when the repair engine is idle.");
  EXPECT_EQ(refusals[1], "The Repair method can be called only when the repair engine is idle.");
}

// A pack that fails (here: two records with one key of a unique index) reports error 41 with the
// engine's message, leaves the table as it was, and the table is open again.
TEST(RepairEngine, FailedPackReportsAndKeepsTheTable) {
  hltest::TempDir dir;
  hlff2::MakeSample(dir.path(), {25, 40, 1, 4096});
  const std::string path = dir / "Employees.ff2";
  {
    TableBytes t(path);
    const uint32_t b = t.DataChain().front();
    const int32_t slot = t.Get(0, hdr::RecLenPlusTrailer);
    // Record 1 becomes a copy of record 0 (the same EmployeeID), and a next link forces a pack.
    std::memcpy(t.Block(b) + fmt::data::kFirstSlot + slot, t.Block(b) + fmt::data::kFirstSlot, slot);
    t.Set(b, fmt::data::PrevDataBlock, static_cast<int32_t>(t.FirstLeaf(0)));
    t.Save();
  }
  const std::string bytes = hltest::ReadFile(path);
  TffRepairEngine engine;
  engine.Open(path);
  engine.Repair();
  ASSERT_FALSE(engine.ErrorLines().empty());
  EXPECT_EQ(engine.ErrorLines().back(), "Code 41: Could not pack table: Key violation in index \"EmployeeKey\".");
  EXPECT_EQ(engine.HighestSeverity(), svUnsalvageable);
  EXPECT_FALSE(engine.Packed());
  EXPECT_EQ(hltest::ReadFile(path), bytes);
  EXPECT_FALSE(fs::exists(path + ".rebuild"));
  ASSERT_NE(engine.Interface(), nullptr);
  EXPECT_NE(engine.Interface()->GetFileHeaderBlock(), nullptr) << "the table is open again";
}

// The pack carries over every record of every data block the scan found, also when the chain
// links and the header's ends say otherwise.
TEST(RepairEngine, PackKeepsRecordsOutsideTheHeadersChain) {
  hltest::TempDir dir;
  hlff2::MakeSample(dir.path(), {25, 3000, 1, 4096});
  const std::string path = dir / "Times.ff2";
  {
    TableBytes t(path);
    auto chain = t.DataChain();
    // The chain stops after block 5 and the header names block 5 as the last; a next link of block
    // 20 to an index page needs a pack.
    t.Set(chain.at(5), fmt::data::NextDataBlock, -1);
    t.SetHeader(hdr::LastDataBlock, static_cast<int32_t>(chain.at(5)));
    t.SetHeader(hdr::RecordCount, 17);
    t.Set(chain.at(20), fmt::data::NextDataBlock, static_cast<int32_t>(t.FirstLeaf(0)));
    t.Save();
  }
  FileReport r = testing::RunOn(path, RunMode::Repair);
  EXPECT_TRUE(r.packed);
  EXPECT_EQ(r.records, 3000);
  EXPECT_EQ(testing::EngineRecordCount(path), 3000);
  EXPECT_EQ(testing::FormatReaderResult(path), 0);
}

// A table whose slots carry a trailer after each record is read, changed, copied and packed like
// any other, and its trailers are never taken for record bytes.
TEST(RepairEngine, TablesWhoseSlotsCarryATrailerAreServedLikeAnyOther) {
  Sample s;
  const std::string path = s.Path("Times");
  std::multiset<std::string> want = testing::EngineRecords(path);
  {
    // The same slot size in a header whose slots are as they were is damage, and not read askew.
    const std::string askew = path + ".askew.ff2";
    fs::copy_file(path, askew);
    TableBytes t(askew);
    t.SetHeader(hdr::RecLenPlusTrailer, t.Get(0, hdr::RecLenPlusTrailer) + 1);
    t.Save();
    hlff2::Table table;
    EXPECT_THROW(table.Open(askew, hlff2::OpenMode::kReadOnly), hlff2::Error);
  }
  {
    // Nor is a header that counts fewer of the wider slots to a block than the blocks hold, where
    // the first records of the sequential index all lie in the slots it counts.
    const std::string fewer = path + ".fewer.ff2";
    fs::copy_file(path, fewer);
    TableBytes before(fewer);
    const auto slot = static_cast<uint32_t>(before.Get(0, hdr::RecLenPlusTrailer));
    const auto perBlock = static_cast<uint32_t>(before.Get(0, hdr::RecordsPerBlock));
    const int32_t log2 = before.Get(0, hdr::Log2BlockSize);
    {
      hlff2::Table t;
      t.Open(fewer);
      std::vector<hlff2::RefNum> lastSlots;
      t.Scan([&](hlff2::RefNum ref, const hlff2::Record&) {
        if ((fmt::RefOffset(ref, log2) - fmt::data::kFirstSlot) / slot == perBlock - 1) lastSlots.push_back(ref);
        return lastSlots.size() < 12;
      });
      for (hlff2::RefNum ref : lastSlots) t.Delete(ref);
    }
    TableBytes t(fewer);
    testing::WidenSlots(t, 1);
    t.SetHeader(hdr::RecordsPerBlock, static_cast<int32_t>(perBlock - 1));
    t.Save();
    hlff2::Table table;
    EXPECT_THROW(table.Open(fewer, hlff2::OpenMode::kReadOnly), hlff2::Error);
  }
  {
    TableBytes t(path);
    testing::WidenSlots(t, 1, 0xA5);
    t.Save();
  }
  ASSERT_EQ(testing::EngineRecords(path), want);
  EXPECT_EQ(testing::RunOn(path, RunMode::Verify).outcome, "clean");
  {
    // One record deleted, and enough new ones to fill the free slots and new data blocks.
    hlff2::Table t;
    t.Open(path);
    hlff2::RefNum first = 0;
    t.Scan([&](hlff2::RefNum ref, const hlff2::Record&) { return first = ref, false; });
    const hlff2::Record gone = t.Read(first);
    want.erase(want.find(testing::RecordText(gone)));
    t.Delete(first);
    hlff2::Record r = t.NewRecord();
    for (int i = 0; i < 500; ++i) {
      r.Set("EmployeeID", int64_t{900000 + i}).Set("PunchIn", hlff2::DateTime{1767600000000 + i * 60000});
      r.Set("Note", std::string(60, 'n'));
      t.Insert(r);
    }
  }
  const std::multiset<std::string> changed = testing::EngineRecords(path);
  EXPECT_EQ(changed.size(), want.size() + 500);
  EXPECT_TRUE(std::includes(changed.begin(), changed.end(), want.begin(), want.end()));
  EXPECT_EQ(testing::RunOn(path, RunMode::Verify).outcome, "clean");
  EXPECT_EQ(testing::FormatRulesReaderResult(path), 0);

  // A copy into a new table, and a pack, which lays the records out in the dictionary's slots.
  const std::string copy = fs::path(path).parent_path() / "Copy.ff2";
  {
    hlff2::Table src, dst;
    src.Open(path, hlff2::OpenMode::kReadOnly);
    dst.Create(copy, src.Dict());
    dst.CopyRecordsFrom(src);
  }
  EXPECT_EQ(testing::EngineRecords(copy), changed);
  hlff2::RebuildTable(path);
  EXPECT_EQ(testing::EngineRecords(path), changed);
  hlff2::Table packed;
  packed.Open(path, hlff2::OpenMode::kReadOnly);
  EXPECT_EQ(TableBytes(path).Get(0, hdr::RecLenPlusTrailer), static_cast<int32_t>(packed.Dict().RecLenPlusTrailer()));
  EXPECT_EQ(testing::FormatReaderResult(path), 0);
}

// A pack of a table whose slots carry a trailer finds its records where the slots are, though the
// sequential index is broken (which is why it packs): the other indexes name the records as well.
TEST(RepairEngine, APackFindsTrailerSlotsThroughTheOtherIndexes) {
  Sample s;
  const std::string path = s.Path("Times");
  const std::multiset<std::string> want = testing::EngineRecords(path);
  {
    TableBytes t(path);
    testing::WidenSlots(t, 1, 0xA5);
    // The root of the sequential index names a data block as its first child.
    const uint32_t root = static_cast<uint32_t>(hlff2::format::index::RowRootPage(t.Block(t.IndexHeader()), 0));
    hlff2::format::EncodeInt32(t.Block(root) + hlff2::format::index::InternalChildOffset(0),
                               static_cast<int32_t>(t.DataChain().front()));
    t.Save();
  }
  const FileReport repair = testing::RunOn(path, RunMode::Repair);
  EXPECT_TRUE(repair.packed);
  EXPECT_EQ(repair.outcome, "packed");
  EXPECT_EQ(testing::EngineRecords(path), want);
  EXPECT_EQ(testing::RunOn(path, RunMode::Verify).outcome, "clean");
}

// A header whose slot size alone is wrong is damage even where every record lies where both sizes
// agree (one record, in the block's first slot): the engine refuses the table, and the repair's
// pack does not take the deleted slots in between for records.
TEST(RepairEngine, AWrongSlotSizeIsDamageWhereTheRecordsCannotTell) {
  Sample s;
  const std::string path = (fs::path(s.Path("Times")).parent_path() / "One.ff2").string();
  {
    hlff2::Table times, one;
    times.Open(s.Path("Times"), hlff2::OpenMode::kReadOnly);
    one.Create(path, times.Dict());
    hlff2::Record r = one.NewRecord();
    r.Set("EmployeeID", int64_t{7}).Set("PunchIn", hlff2::DateTime{1767600000000}).Set("Note", std::string("n"));
    one.Insert(r);
  }
  {
    TableBytes t(path);
    t.SetHeader(hdr::RecLenPlusTrailer, t.Get(0, hdr::RecLenPlusTrailer) + 1);
    t.Save();
  }
  hlff2::Table table;
  EXPECT_THROW(table.Open(path, hlff2::OpenMode::kReadOnly), hlff2::Error);
  testing::RunOn(path, RunMode::Repair);
  EXPECT_EQ(testing::EngineRecordCount(path), 1);
}


// Points every key of the leaf pages of index `ix` (of every index, where `ix` is -1) at the start
// of its block, which is no record slot.
void KeysNameNoSlot(TableBytes& t, int ix) {
  const int32_t log2 = t.Get(0, hdr::Log2BlockSize);
  for (uint32_t n : t.BlocksOf(fmt::btIndex)) {
    uint8_t* p = t.Block(n);
    if ((ix >= 0 && static_cast<int>(fmt::DecodeFixed16(p + fmt::index::IndexNumber.offset)) != ix) ||
        fmt::Get8(p, fmt::index::IsLeafPage) == 0)
      continue;
    for (uint32_t i = 0; i < static_cast<uint32_t>(fmt::Get32(p, fmt::index::KeyCount)); ++i) {
      uint8_t* key = p + fmt::index::LeafRefOffset(i);
      fmt::EncodeFixed64(key, fmt::MakeRef(fmt::RefBlock(fmt::DecodeFixed64(key), log2), 0, log2));
    }
  }
}

// Where the header's record slots are not the dictionary's (a trailer after each record, or a
// count), a repair's pack reads the records in the slots that an index names, one damaged key or
// not, or else the deleted slots, or for a count alone the data blocks, and packs nothing where
// none of them tells: records read from slots that are not theirs would be written as records, as
// the log table takes any (none of its fields needs a value).
TEST(RepairEngine, APackReadsRecordsOnlyFromSlotsThatAreTheirs) {
  struct Case {
    const char* name;
    std::function<void(TableBytes&)> damage;
    bool packs;
    uint32_t trailer = 1;
  };
  const Case cases[] = {
      {"a key of the sequential index names no slot",
       [](TableBytes& t) {
         uint8_t* key = t.Block(t.FirstLeaf(0)) + fmt::index::LeafRefOffset(3);
         fmt::EncodeFixed64(key, fmt::DecodeFixed64(key) + 3);
       },
       true},
      // An index whose keys all name no slot says nothing: the next index, or the deleted slots,
      // name the header's slots.
      {"every key of the sequential index names no slot", [](TableBytes& t) { KeysNameNoSlot(t, 0); }, true},
      // No index to name the records: the deleted slots name the header's slots.
      {"the index header is of unknown kind", [](TableBytes& t) { t.SetSignature(t.IndexHeader(), 0x12345678); },
       true},
      {"the file ends before the index pages",
       [](TableBytes& t) {
         const std::vector<uint32_t> pages = t.BlocksOf(fmt::btIndex), data = t.DataChain();
         ASSERT_FALSE(pages.empty());
         ASSERT_LT(*std::max_element(data.begin(), data.end()), pages.front());
         t.Bytes().resize(static_cast<size_t>(pages.front()) * t.BlockSize());
       },
       true},
      {"a slot size in the header that is neither the slots' nor the dictionary's",
       [](TableBytes& t) { t.SetHeader(hdr::RecLenPlusTrailer, t.Get(0, hdr::RecLenPlusTrailer) + 1); }, false},
      // With no index to name a slot, the deleted slots tell no more of a slot size that is neither.
      {"a slot size in the header that is neither, and every index key names no slot",
       [](TableBytes& t) {
         t.SetHeader(hdr::RecLenPlusTrailer, t.Get(0, hdr::RecLenPlusTrailer) + 1);
         KeysNameNoSlot(t, -1);
       },
       false},
      // The deleted slots name the dictionary's slots, where those hold the records.
      {"the dictionary's slots, a header whose slot size is one more, and every index key naming no slot",
       [](TableBytes& t) {
         t.SetHeader(hdr::RecLenPlusTrailer, t.Get(0, hdr::RecLenPlusTrailer) + 1);
         KeysNameNoSlot(t, -1);
       },
       true, 0},
      // Slots without a trailer, a header that counts one fewer to a block, and neither an index
      // nor a deleted slot to name them: the data blocks' count does.
      {"a slot count in the header that is not the blocks', and nothing else to tell",
       [](TableBytes& t) {
         t.SetHeader(hdr::RecordsPerBlock, t.Get(0, hdr::RecordsPerBlock) - 1);
         t.SetSignature(t.IndexHeader(), 0x12345678);
         fmt::Set64(t.Block(0), hdr::FirstDeletedRecord, fmt::kNoRef);
         t.SetHeader(hdr::DeletedRecordCount, 0);
       },
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    const std::string path = s.Path("log");
    const std::multiset<std::string> want = testing::EngineRecords(path);
    ASSERT_GT(want.size(), 100u);
    std::vector<std::string> dataBlocks;
    {
      TableBytes t(path);
      if (c.trailer) testing::WidenSlots(t, c.trailer, 0xA5);
      for (uint32_t n : t.DataChain())
        dataBlocks.emplace_back(reinterpret_cast<const char*>(t.Block(n)), t.BlockSize());
      c.damage(t);
      t.Save();
    }
    const FileReport repair = testing::RunOn(path, RunMode::Repair);
    EXPECT_EQ(repair.packed, c.packs) << repair.summary;
    if (c.packs) {
      if (repair.packed) {
        EXPECT_TRUE(testing::EngineRecords(path) == want) << "the records the pack wrote are not the table's";
      }
      continue;
    }
    EXPECT_EQ(repair.outcome, "failed");
    // The records stay where they were, for a repair that knows more, or the archive, to take.
    TableBytes t(path);
    std::vector<std::string> after;
    for (uint32_t n : t.DataChain()) after.emplace_back(reinterpret_cast<const char*>(t.Block(n)), t.BlockSize());
    EXPECT_TRUE(after == dataBlocks) << "the data blocks changed";
  }
}


// Where the header counts one slot fewer to a block than the dictionary and nothing else names the
// slots, the pack reads the count that the data blocks keep. A repair mends the header's count into
// every block whose slots beyond it are deleted (here the first block, whose last record is gone)
// but not into one whose last slot holds a record: such a block still says that the slots are the
// dictionary's, and its last record is kept.
TEST(RepairEngine, APackKeepsTheLastRecordsOfBlocksWhoseCountTheRepairCouldNotMend) {
  Sample s;
  const std::string path = s.Path("log");
  {
    TableBytes t(path);
    const std::vector<uint32_t> chain = t.DataChain();
    ASSERT_GE(chain.size(), 3u) << "the table fills fewer blocks than the case needs";
    const uint32_t slots = static_cast<uint32_t>(t.Get(0, hdr::RecordsPerBlock));
    const uint32_t size = static_cast<uint32_t>(t.Get(0, hdr::RecLenPlusTrailer));
    const uint32_t at = fmt::data::kFirstSlot + (slots - 1) * size;
    ASSERT_NE(t.Block(chain.front())[at], fmt::data::kDeletedMark);
    ASSERT_NE(t.Block(chain[1])[at], fmt::data::kDeletedMark);
    hlff2::Table table;
    table.Open(path);
    table.Delete(uint64_t{chain.front()} * t.BlockSize() + at);
  }
  const std::multiset<std::string> want = testing::EngineRecords(path);
  {
    TableBytes t(path);
    t.SetHeader(hdr::RecordsPerBlock, t.Get(0, hdr::RecordsPerBlock) - 1);
    t.SetSignature(t.IndexHeader(), 0x12345678);
    fmt::Set64(t.Block(0), hdr::FirstDeletedRecord, fmt::kNoRef);
    t.SetHeader(hdr::DeletedRecordCount, 0);
    t.Save();
  }
  const FileReport repair = testing::RunOn(path, RunMode::Repair);
  ASSERT_TRUE(repair.packed) << repair.summary;
  const std::multiset<std::string> got = testing::EngineRecords(path);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the pack lost records or read others";
}


// A BLOB that the check finds broken after some of its contents ends as null in a repair of a table
// whose slots carry a trailer as in one whose slots do not: the field is set to null in its record
// (with the fix reported), and the pack does not take the part it can read for the whole.
TEST(RepairEngine, ABrokenBLOBEndsAsNullInTablesWhoseSlotsCarryATrailer) {
  using namespace hlff2::format;
  struct Case {
    const char* name;
    std::function<void(uint8_t* secondEntry, uint8_t* secondContent)> damage;
  };
  const Case cases[] = {
      {"the second content segment's mark", [](uint8_t*, uint8_t* content) { content[blob::kContentMark] = 'Q'; }},
      {"the second content segment's reference", [](uint8_t* entry, uint8_t*) { EncodeFixed64(entry, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::multiset<std::string> repaired[2];
    std::vector<int> fixes[2];
    for (int wide = 0; wide < 2; ++wide) {
      Sample s;
      const std::string path = s.Path("Employees");
      const testing::BlobAt at = testing::FirstBlob(path, "Photo");
      TableBytes t(path);
      auto segment = [&](uint64_t num) {
        const int32_t log2 = t.Get(0, hdr::Log2BlockSize);
        return t.Block(static_cast<uint32_t>(RefBlock(num, log2))) + RefOffset(num, log2);
      };
      uint8_t* lookup = segment(DecodeFixed64(segment(at.blobNum) + blob::kHdrFirstLookup));
      uint8_t* entry = lookup + blob::LookupEntryOffset(2);
      ASSERT_FALSE(blob::LookupEntryUnused(entry));
      c.damage(entry, segment(DecodeFixed64(entry)));
      if (wide) testing::WidenSlots(t, 3, 0xA5);
      t.Save();
      const FileReport repair = testing::RunOn(path, RunMode::Repair);
      EXPECT_TRUE(repair.packed);
      fixes[wide] = testing::CodesOf(repair.fixes);
      repaired[wide] = testing::EngineRecords(path);
    }
    EXPECT_EQ(fixes[0], fixes[1]) << "the field is set to null in its record, and the fix reported";
    EXPECT_EQ(repaired[0].size(), repaired[1].size());
    EXPECT_TRUE(repaired[0] == repaired[1]) << "the repaired tables hold other records";
  }
}

}  // namespace
}  // namespace hlrepair
