#pragma once
// Shared by the repair tests: sample tables made by the engine at test time, small named helpers
// that damage one field or one block of a table file through the offsets of ff2/format.h, and
// runs of verify and repair that collect what they report.

#include "ff2/block_cache.h"
#include "ff2/dictionary.h"
#include "ff2/format.h"
#include "ff2/sample.h"
#include "ff2/table.h"
#include "repair/repair_report.h"
#include "testing/wide_slots.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sys/wait.h>
#include <string>
#include <vector>

namespace hlrepair::testing {

namespace fmt = hlff2::format;

// A table file's bytes, changed in memory and written back by Save.
class TableBytes {
 public:
  explicit TableBytes(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    bs_ = static_cast<uint32_t>(fmt::Get32(Block(0), fmt::header::BlockSize));
    if (!fmt::IsValidBlockSize(bs_)) bs_ = fmt::kMinBlockSize;
  }
  void Save() const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
  }

  const std::string& Path() const { return path_; }
  uint32_t BlockSize() const { return bs_; }
  uint32_t Count() const { return static_cast<uint32_t>(bytes_.size() / bs_); }
  uint8_t* Block(uint32_t n) { return reinterpret_cast<uint8_t*>(bytes_.data()) + static_cast<size_t>(n) * bs_; }
  const uint8_t* Header() { return Block(0); }
  int32_t Get(uint32_t block, fmt::Field f) { return fmt::Get32(Block(block), f); }
  void Set(uint32_t block, fmt::Field f, int32_t v) { fmt::Set32(Block(block), f, v); }
  void SetHeader(fmt::Field f, int32_t v) { Set(0, f, v); }
  void SetSignature(uint32_t block, uint32_t sig) { fmt::EncodeFixed32(Block(block), sig); }
  std::string& Bytes() { return bytes_; }

  std::vector<uint32_t> BlocksOf(int kind) {
    std::vector<uint32_t> out;
    for (uint32_t n = 1; n < Count(); ++n)
      if (fmt::KindOf(Block(n)) == kind) out.push_back(n);
    return out;
  }
  // The used data blocks from the header's FirstDataBlock on.
  std::vector<uint32_t> DataChain() {
    std::vector<uint32_t> out;
    for (int32_t n = Get(0, fmt::header::FirstDataBlock); n != fmt::kNoBlock && out.size() < Count();
         n = Get(static_cast<uint32_t>(n), fmt::data::NextDataBlock))
      out.push_back(static_cast<uint32_t>(n));
    return out;
  }
  // Links the data blocks in this order (header and both links of every block).
  void LinkDataChain(const std::vector<uint32_t>& order) {
    for (size_t i = 0; i < order.size(); ++i) {
      Set(order[i], fmt::data::PrevDataBlock, i == 0 ? fmt::kNoBlock : static_cast<int32_t>(order[i - 1]));
      Set(order[i], fmt::data::NextDataBlock, i + 1 == order.size() ? fmt::kNoBlock : static_cast<int32_t>(order[i + 1]));
    }
    SetHeader(fmt::header::FirstDataBlock, order.empty() ? fmt::kNoBlock : static_cast<int32_t>(order.front()));
    SetHeader(fmt::header::LastDataBlock, order.empty() ? fmt::kNoBlock : static_cast<int32_t>(order.back()));
  }
  int LiveSlots(uint32_t block) {
    const int32_t slot = Get(0, fmt::header::RecLenPlusTrailer);
    const int32_t slotCount = Get(0, fmt::header::RecordsPerBlock);
    int live = 0;
    for (int32_t s = 0; s < slotCount; ++s)
      live += Block(block)[fmt::data::kFirstSlot + s * slot] != fmt::data::kDeletedMark;
    return live;
  }
  // The index header block and its row table.
  uint32_t IndexHeader() { return static_cast<uint32_t>(Get(0, fmt::header::IndexHeaderBlockNum)); }
  // The leftmost leaf of index `row`.
  uint32_t FirstLeaf(uint32_t row) {
    int32_t n = fmt::index::RowRootPage(Block(IndexHeader()), row);
    while (fmt::Get8(Block(static_cast<uint32_t>(n)), fmt::index::IsLeafPage) == 0)
      n = fmt::DecodeInt32(Block(static_cast<uint32_t>(n)) + fmt::index::InternalChildOffset(0));
    return static_cast<uint32_t>(n);
  }

 private:
  std::string path_;
  std::string bytes_;
  uint32_t bs_ = 0;
};

// Gives the table slots `extra` bytes longer than its records, each record followed by a trailer
// of `fill` bytes (see hltesting::WidenSlots); the table stays sound.
inline void WidenSlots(TableBytes& t, uint32_t extra, uint8_t fill = 0) {
  if (!hltesting::WidenSlots(t.Bytes(), extra, fill)) ADD_FAILURE() << "the wider slots do not fit a block";
}

// Where a record's BLOB field lies and what it names.
struct BlobAt {
  uint32_t block = 0;
  uint32_t slot = 0;
  uint32_t fieldOffset = 0;  // within the block
  uint64_t blobNum = 0;
};

// The first live record whose BLOB field `field` is not null.
inline BlobAt FirstBlob(const std::string& path, const std::string& field) {
  hlff2::BlockCache cache;
  cache.Open(path, hlff2::OpenMode::kReadOnly);
  hlff2::Dictionary dict = hlff2::ReadDictionary(cache);
  const int f = dict.FieldNumber(field);
  hlff2::BlockRef h = cache.Read(0);
  for (int32_t n = fmt::Get32(h.data(), fmt::header::FirstDataBlock); n != fmt::kNoBlock;) {
    hlff2::BlockRef b = cache.Read(static_cast<uint32_t>(n));
    for (uint32_t s = 0; s < dict.RecordsPerBlock(); ++s) {
      const uint32_t at = fmt::data::kFirstSlot + s * dict.RecLenPlusTrailer();
      if (b.data()[at] == fmt::data::kDeletedMark) continue;
      hlff2::Value v;
      if (dict.GetField(b.data() + at + fmt::data::kRecordStart, f, v)) continue;
      return {static_cast<uint32_t>(n), s, at + fmt::data::kRecordStart + dict.Field(f).offset,
              static_cast<uint64_t>(std::get<int64_t>(v))};
    }
    n = fmt::Get32(b.data(), fmt::data::NextDataBlock);
  }
  ADD_FAILURE() << "no record with a value in " << field;
  return {};
}

// Live records as the engine reads the table: -1 when it cannot be read.
inline int64_t EngineRecordCount(const std::string& path) {
  try {
    hlff2::Table t;
    t.Open(path, hlff2::OpenMode::kReadOnly);
    int64_t scanned = 0;
    t.Scan([&](hlff2::RefNum, const hlff2::Record&) { return ++scanned, true; });
    return scanned == t.RecordCount() ? scanned : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

// A record as its fields' texts (BLOBs by their length and a hash of their bytes).
inline std::string RecordText(const hlff2::Record& r) {
  std::string line;
  for (int f = 0; f < r.FieldCount(); ++f) {
    if (const auto* bytes = std::get_if<hlff2::Bytes>(&r.Get(f)))
      line += std::to_string(bytes->size()) + " bytes #" +
              std::to_string(std::hash<std::string>{}(std::string(bytes->begin(), bytes->end())));
    else
      line += r.IsNull(f) ? "<null>" : r.Text(f);
    line += '|';
  }
  return line;
}

// The live records as the engine reads them, each as its fields' texts, in no particular order.
inline std::multiset<std::string> EngineRecords(const std::string& path) {
  std::multiset<std::string> out;
  hlff2::Table t;
  t.Open(path, hlff2::OpenMode::kReadOnly);
  t.Scan([&](hlff2::RefNum, const hlff2::Record& r) { return out.insert(RecordText(r)), true; });
  return out;
}

// The independent format reader's exit code (0: no findings).
inline int FormatReaderResult(const std::string& path) {
  const std::string command = std::string(HL_PYTHON3) + " " + HL_FF2_CHECK_SCRIPT + " '" + path + "' > /dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#ifdef HL_FF2_READ_SCRIPT
// The second reader's exit code (0: the table keeps every rule of the format). Unlike the first,
// it holds a table only to the format's rules, not to the choices our engine makes within them.
inline int FormatRulesReaderResult(const std::string& path) {
  const std::string command = std::string(HL_PYTHON3) + " " + HL_FF2_READ_SCRIPT + " check '" + path + "' > /dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// Collects everything a run reports.
class CollectingSink : public ReportSink {
 public:
  void Line(const std::string& line, bool toLog) override {
    lines.push_back(line);
    if (!toLog) reportOnly.push_back(line);
  }
  void Message(const std::string& text) override { messages.push_back(text); }
  void FileDone(const FileReport& report) override { files.push_back(report); }

  std::vector<std::string> lines;
  std::vector<std::string> reportOnly;
  std::vector<std::string> messages;
  std::vector<FileReport> files;
};

inline std::vector<int> CodesOf(const std::vector<ReportedItem>& items) {
  std::vector<int> codes;
  for (const auto& i : items) codes.push_back(i.code);
  return codes;
}

// One table through ProcessPath.
inline FileReport RunOn(const std::string& path, RunMode mode, CollectingSink* sink = nullptr) {
  CollectingSink own;
  ProcessResult result = ProcessPath(path, mode, sink ? *sink : own);
  EXPECT_FALSE(result.failed) << result.failure;
  EXPECT_EQ(result.files.size(), 1u);
  return result.files.empty() ? FileReport{} : result.files.front();
}

// The bytes of the entry `name` of a zip archive; empty when the archive or the entry is missing.
// A binary that calls it links libzip.
inline std::string ZipEntry(const std::string& archive, const std::string& name) {
  int error = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!z) return "";
  std::string bytes;
  if (zip_file_t* f = zip_fopen(z, name.c_str(), 0)) {
    char buf[65536];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
  }
  zip_close(z);
  return bytes;
}

}  // namespace hlrepair::testing
