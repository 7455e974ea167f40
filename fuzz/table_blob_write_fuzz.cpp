// A table file of any bytes, written to: where it opens, every record that reads is kept, then
// records with BLOBs of 0 bytes to a few blocks are inserted and records deleted, in batches that
// are committed, aborted or followed by closing and opening the table again, as the input's last
// 64 bytes say. Afterwards every kept record that was not deleted must read as before (its BLOBs
// byte for byte) and every inserted one as written, from the open table and from the file opened
// again; a table that was sound to begin with (as the engine tests' checker finds) must still be
// sound. An hlff2::Error from a damaged
// table is an answer; a record changed, a crash or a hang is not.
//
// The input: the table file, then 64 bytes of steps, three bytes each (what, and two operands).
//
// HOURLOOM_FUZZ_SEEDS=FOLDER writes tables with BLOBs, each followed by a few runs of steps, into
// FOLDER and exits: the sample's employees, of one with wider slots and of three as they are, and
// a table small enough for the fuzzer to reach every byte, also with its BLOB room named askew.
#include "ff2/error.h"
#include "ff2/format.h"
#include "ff2/table.h"
#include "ff2/table_invariants.h"
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fmt = hlff2::format;

constexpr size_t kStepBytes = 64;

enum Step : uint8_t { kInsert, kInsertTwo, kInsertLarge, kDeleteKept, kDeleteInserted, kCommit, kAbort, kReopen };

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "table_blob_write_fuzz: %s\n", what.c_str());
  std::abort();
}

// A record as it should read, and whether it was there before the steps (kept) or inserted.
struct Expected {
  std::vector<hlff2::Value> values;
  bool inserted = false;
};

bool SameValue(const hlff2::Value& a, const hlff2::Value& b, bool blobNullIsEmpty) {
  if (blobNullIsEmpty) {
    auto empty = [](const hlff2::Value& v) {
      const auto* bytes = std::get_if<hlff2::Bytes>(&v);
      return hlff2::IsNull(v) || (bytes && bytes->empty());
    };
    if (empty(a) && empty(b)) return true;
  }
  if (const auto* x = std::get_if<double>(&a)) {
    const auto* y = std::get_if<double>(&b);
    return y && std::memcmp(x, y, sizeof(double)) == 0;
  }
  return a == b;
}

// Where two records differ, in words; empty when they do not.
std::string Difference(const hlff2::Dictionary& dict, const Expected& want, const hlff2::Record& got) {
  for (int i = 0; i < dict.FieldCount(); ++i) {
    // An inserted record's automatic field gets its value from the table.
    if (want.inserted && dict.Field(i).type == hlff2::FieldType::AutoInc) continue;
    const bool blob = hlff2::IsBlobType(dict.Field(i).type);
    const hlff2::Value& w = want.values[static_cast<size_t>(i)];
    if (SameValue(w, got.Get(i), blob && want.inserted)) continue;
    std::string where;
    const auto* x = std::get_if<hlff2::Bytes>(&w);
    const auto* y = std::get_if<hlff2::Bytes>(&got.Get(i));
    if (x && y && x->size() == y->size())
      where = " (first at byte " +
              std::to_string(std::mismatch(x->begin(), x->end(), y->begin()).first - x->begin()) + ")";
    return "field " + dict.Field(i).name + " reads " + hlff2::ValueText(got.Get(i)) + ", not " + hlff2::ValueText(w) +
           where;
  }
  return {};
}

// The BLOB bytes of the n-th insert's field: a pattern that tells inserts and positions apart.
hlff2::Bytes BlobBytes(uint32_t n, int field, uint32_t size) {
  hlff2::Bytes b(size);
  uint32_t x = n * 2654435761u + static_cast<uint32_t>(field) * 40503u + 1;
  for (uint32_t i = 0; i < size; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b[i] = static_cast<uint8_t>(x);
  }
  return b;
}

// A BLOB size from an operand: a few bytes, a few units, up to a block, or one to three blocks.
uint32_t BlobSize(uint8_t operand, uint32_t blockSize) {
  const uint32_t low = operand & 63;
  switch (operand >> 6) {
    case 0: return low;
    case 1: return 64 * (low / 4) + low % 4 * 13;
    case 2: return blockSize * low / 64;
    default: return blockSize + blockSize * low / 32;
  }
}

// A record for the n-th insert: every field but an automatic one set, distinct from other inserts
// so that unique keys seldom clash; the BLOB fields from the two operands (a field is null when
// the second operand's low bit for it says so).
hlff2::Record NewRecord(hlff2::Table& table, uint32_t n, uint8_t a, uint8_t b, uint32_t blockSize, bool large) {
  hlff2::Record r = table.NewRecord();
  const hlff2::Dictionary& d = table.Dict();
  int blobField = 0;
  for (int i = 0; i < d.FieldCount(); ++i) {
    const hlff2::FieldDef& f = d.Field(i);
    const int64_t v = 20000 + n;
    switch (f.type) {
      case hlff2::FieldType::AutoInc: break;
      case hlff2::FieldType::Boolean: r.Set(i, hlff2::Value{int64_t{n & 1}}); break;
      case hlff2::FieldType::Int16:
      case hlff2::FieldType::Int32:
      case hlff2::FieldType::Int64: r.Set(i, hlff2::Value{v}); break;
      case hlff2::FieldType::Double: r.Set(i, hlff2::Value{static_cast<double>(v) / 4}); break;
      case hlff2::FieldType::DateTime: r.Set(i, hlff2::Value{hlff2::DateTime{1900000000000 + v * 1000}}); break;
      case hlff2::FieldType::Text: r.Set(i, hlff2::Value{std::string("z" + std::to_string(v)).substr(0, f.size)}); break;
      default:
        if (hlff2::IsBlobType(f.type)) {
          const uint8_t operand = blobField == 0 ? a : static_cast<uint8_t>(a * 7 + b);
          const bool null = !f.required && ((b >> blobField) & 1) && !large;
          uint32_t size = BlobSize(operand, blockSize);
          if (large) size = blockSize * (1 + (operand & 3)) + (operand >> 2);
          if (!null) r.Set(i, hlff2::Value{BlobBytes(n, i, size)});
          ++blobField;
        }
    }
  }
  return r;
}

std::vector<hlff2::Value> ValuesOf(const hlff2::Record& r) { return r.Values(); }

class Run {
 public:
  Run(const std::string& path, const uint8_t* file, size_t fileSize) : path_(path), file_(file), fileSize_(fileSize) {}

  void Go(const uint8_t* steps) {
    try {
      table_.Open(path_, hlff2::OpenMode::kReadWrite);
    } catch (const hlff2::Error&) {
      return;
    }
    const hlff2::Dictionary& d = table_.Dict();
    blockSize_ = table_.Cache().BlockSize();
    for (int i = 0; i < d.FieldCount(); ++i)
      if (hlff2::IsBlobType(d.Field(i).type)) blobFields_.push_back({static_cast<uint32_t>(i), d.Field(i).offset});
    if (!KeepBaseline()) return;
    sound_ = SoundApart();
    committed_ = expected_;
    if (!Begin()) return;
    for (size_t at = 0; at + 3 <= kStepBytes; at += 3)
      if (!Do(steps[at], steps[at + 1], steps[at + 2])) return;
    if (!Commit()) return;
    Check("after the steps");
    table_.Close();
    try {
      table_.Open(path_, hlff2::OpenMode::kReadWrite);
    } catch (const hlff2::Error& e) {
      Finding(std::string("the table written to no longer opens: ") + e.what());
    }
    Check("opened again");
    table_.Close();
    if (sound_) {
      const auto findings = hlff2::testing::CheckTableFile(path_, blobFields_);
      if (!findings.empty()) Finding("a sound table is no longer sound: " + findings.front());
    }
  }

 private:
  // Every record that reads, with its BLOBs. Records that name the same BLOB as another are left
  // out: deleting one of them deletes the other's BLOB, as the table says it should. False when
  // the records cannot be walked at all.
  bool KeepBaseline() {
    std::vector<hlff2::RefNum> refs;
    try {
      table_.Scan([&](hlff2::RefNum ref, const hlff2::Record&) { return refs.push_back(ref), refs.size() < 4096; },
                  hlff2::BlobLoad::kStub);
    } catch (const hlff2::Error&) {
    }
    std::map<uint64_t, std::vector<hlff2::RefNum>> byBlob;
    for (hlff2::RefNum ref : refs) {
      try {
        expected_[ref] = Expected{ValuesOf(table_.Read(ref)), false};
      } catch (const hlff2::Error&) {
        continue;
      }
      for (uint64_t blob : BlobsNamedBy(ref)) byBlob[blob].push_back(ref);
    }
    for (const auto& [blob, named] : byBlob)
      if (named.size() > 1)
        for (hlff2::RefNum ref : named) expected_.erase(ref);
    for (const auto& [ref, e] : expected_) kept_.push_back(ref);
    return true;
  }

  // Whether the checker finds the table sound. It is the engine tests' checker, made for tables the
  // engine wrote, and it trusts what it reads more than the engine does: on a fuzzed table it runs
  // in a process of its own, whose end, however it comes, says only whether the table is sound.
  bool SoundApart() const {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      // A fault of the checker ends the child and nothing else: no report, no crash input written.
      __sanitizer_set_death_callback(+[] { ::_exit(1); });
      struct sigaction quit = {};
      quit.sa_handler = +[](int) { ::_exit(1); };
      for (int sig : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV}) ::sigaction(sig, &quit, nullptr);
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) ::dup2(quiet, 2);
      ::_exit(hlff2::testing::CheckTableFile(path_, blobFields_).empty() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The BLOBNums that the record at ref names, as the file's bytes hold them.
  std::vector<uint64_t> BlobsNamedBy(hlff2::RefNum ref) const {
    std::vector<uint64_t> out;
    const int32_t log2 = fmt::Log2OfBlockSize(blockSize_);
    const uint64_t at = fmt::RefBlock(ref, log2) * blockSize_ + fmt::RefOffset(ref, log2) + fmt::data::kRecordStart;
    for (const auto& f : blobFields_) {
      if (at + f.offset + 8 > fileSize_ || at + f.nullBit / 8 >= fileSize_) continue;
      const uint8_t* rec = file_ + at;
      if (!fmt::record::IsNull(rec, f.nullBit)) out.push_back(fmt::DecodeFixed64(rec + f.offset));
    }
    return out;
  }

  // One step; false when the table can take no more.
  bool Do(uint8_t what, uint8_t a, uint8_t b) {
    try {
      switch (static_cast<Step>(what % 8)) {
        case kInsert:
        case kInsertTwo:
        case kInsertLarge: {
          const int times = what % 8 == kInsertTwo ? 2 : 1;
          for (int k = 0; k < times; ++k) {
            hlff2::Record r = NewRecord(table_, ++inserts_, static_cast<uint8_t>(a + k), b, blockSize_, what % 8 == kInsertLarge);
            const hlff2::RefNum ref = table_.Insert(r);
            if (expected_.count(ref)) Finding("an insert answered the reference of a live record " + fmt::RefText(ref));
            expected_[ref] = Expected{ValuesOf(r), true};
            inserted_.push_back(ref);
          }
          break;
        }
        case kDeleteKept:
        case kDeleteInserted: {
          const std::vector<hlff2::RefNum>& from = what % 8 == kDeleteKept ? kept_ : inserted_;
          if (from.empty()) break;
          const hlff2::RefNum ref = from[(a | b << 8) % from.size()];
          if (!expected_.count(ref)) break;
          table_.Delete(ref);
          expected_.erase(ref);
          break;
        }
        case kCommit:
          return Commit() && Begin();
        case kAbort:
          inBatch_ = false;
          table_.AbortBatch();
          expected_ = committed_;
          return Begin();
        case kReopen:
          if (!Commit()) return false;
          table_.Close();
          try {
            table_.Open(path_, hlff2::OpenMode::kReadWrite);
          } catch (const hlff2::Error& e) {
            Finding(std::string("the table written to no longer opens: ") + e.what());
          }
          return Begin();
      }
    } catch (const hlff2::Error&) {
      // Refused, or the batch was dropped (which its commit tells).
    }
    return table_.IsOpen() && inBatch_;
  }

  bool Begin() {
    try {
      table_.BeginBatch();
      inBatch_ = true;
    } catch (const hlff2::Error&) {
    }
    return inBatch_;
  }

  // Ends the batch: what it changed is kept when it is written, else it is taken back.
  bool Commit() {
    inBatch_ = false;
    try {
      table_.EndBatch();
      committed_ = expected_;
    } catch (const hlff2::Error&) {
      expected_ = committed_;
    }
    return table_.IsOpen();
  }

  void Check(const std::string& when) {
    const hlff2::Dictionary& d = table_.Dict();
    for (const auto& [ref, want] : expected_) {
      hlff2::Record got;
      try {
        got = table_.Read(ref);
      } catch (const hlff2::Error& e) {
        Finding(std::string(want.inserted ? "an inserted" : "a kept") + " record " + fmt::RefText(ref) + " " + when +
                " does not read: " + e.what());
      }
      const std::string diff = Difference(d, want, got);
      if (!diff.empty())
        Finding(std::string(want.inserted ? "an inserted" : "a kept") + " record " + fmt::RefText(ref) + " " + when +
                ": " + diff);
    }
  }

  std::string path_;
  const uint8_t* file_;
  size_t fileSize_;
  hlff2::Table table_;
  uint32_t blockSize_ = 0;
  std::vector<hlff2::testing::BlobFieldAt> blobFields_;
  std::map<hlff2::RefNum, Expected> expected_, committed_;
  std::vector<hlff2::RefNum> kept_, inserted_;
  uint32_t inserts_ = 0;
  bool sound_ = false;
  bool inBatch_ = false;
};

// Runs of steps the seeds carry: inserts of every size and a commit; deletes of kept records then
// inserts into their slots; inserts across a close and open; inserts, an abort and inserts again.
std::vector<std::vector<uint8_t>> SeedSteps() {
  std::vector<std::vector<uint8_t>> runs = {
      {kInsert, 0, 0, kInsert, 1, 0, kInsert, 63, 0, kInsert, 64, 0, kInsert, 100, 0, kInsert, 130, 0,
       kInsert, 160, 0, kInsert, 190, 0, kInsertLarge, 5, 0, kInsert, 200, 0, kCommit, 0, 0, kInsert, 30, 0},
      {kDeleteKept, 0, 0, kDeleteKept, 1, 0, kInsert, 40, 0, kInsertTwo, 150, 0, kDeleteInserted, 0, 0,
       kInsert, 250, 0, kCommit, 0, 0, kDeleteKept, 2, 0, kInsert, 70, 0},
      {kInsert, 129, 0, kReopen, 0, 0, kInsert, 140, 0, kInsert, 3, 0, kReopen, 0, 0, kInsertLarge, 9, 0,
       kInsert, 66, 0},
      {kInsert, 180, 0, kInsert, 12, 0, kAbort, 0, 0, kInsert, 170, 0, kInsert, 5, 0, kCommit, 0, 0,
       kDeleteInserted, 1, 0, kInsert, 100, 0, kAbort, 0, 0, kInsert, 77, 0},
  };
  for (auto& run : runs) run.resize(kStepBytes, kCommit);
  return runs;
}

// A table of a few blocks whose BLOBs share one BLOB block, with runs of zeros in their contents;
// the fuzzer reaches every byte of it. Answers its bytes.
std::vector<uint8_t> SmallBlobTable(const std::string& folder) {
  hlff2::Dictionary d(4096);
  d.AddField("Id", hlff2::FieldType::AutoInc)
      .AddField("Employee", hlff2::FieldType::Int32, 0, true)
      .AddField("Note", hlff2::FieldType::Text, 12)
      .AddField("Photo", hlff2::FieldType::Blob)
      .AddField("Memo", hlff2::FieldType::BlobMemo);
  d.AddIndex("ByEmployee", {"Employee"}, false);
  d.Finish();
  const std::string path = folder + "/small.ff2";
  {
    hlff2::Table table;
    table.Create(path, d, {.overwrite = true});
    const uint32_t sizes[][2] = {{10, 0}, {200, 64}, {0, 70}, {150, 3}};
    for (uint32_t k = 0; k < 4; ++k) {
      hlff2::Record r = table.NewRecord();
      r.Set(1, hlff2::Value{int64_t{k + 1}});
      r.Set(2, hlff2::Value{std::string("n") + std::to_string(k)});
      for (int f : {3, 4}) {
        const uint32_t size = sizes[k][f - 3];
        if (size == 0) continue;
        hlff2::Bytes b = BlobBytes(k, f, size);
        std::fill(b.begin() + size / 3, b.begin() + size / 3 + size / 2, 0);  // zeros within a segment
        r.Set(f, hlff2::Value{b});
      }
      table.Insert(r);
    }
    table.Delete(*table.Find(1, {hlff2::Value{int64_t{2}}}));
  }
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteSeeds(const std::string& folder) {
  const std::string tables = folder + "/tables";
  hlfuzz::WriteWideSlotSeeds(tables);
  // And a sound table of three employees, whose BLOBs end in a block they leave room in.
  std::filesystem::create_directories(folder + "/sound");
  hlff2::SampleOptions three;
  three.employees = 3;
  three.punches = 1;
  for (const std::string& path : hlff2::MakeSample(folder + "/sound", three))
    std::filesystem::copy_file(path, tables + "/" + std::filesystem::path(path).stem().string() + "-three.ff2");
  std::filesystem::remove_all(folder + "/sound");
  const auto runs = SeedSteps();
  auto write = [&](const std::string& stem, const std::vector<uint8_t>& table) {
    for (size_t k = 0; k < runs.size(); ++k) {
      std::vector<uint8_t> seed = table;
      seed.insert(seed.end(), runs[k].begin(), runs[k].end());
      hlfuzz::WriteSeed(folder + "/" + stem + "-steps" + std::to_string(k), seed);
    }
  };
  for (const auto& entry : std::filesystem::directory_iterator(tables)) {
    if (entry.path().filename().string().rfind("Employees", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    write(entry.path().stem().string(), {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  }
  // The small table as it is, and with the first unused byte of its BLOB block named elsewhere, as
  // a table written by another writer may have it: at the start of the block, at the start of its
  // last segment, within a segment, past a gap, and past the block's end.
  std::vector<uint8_t> small = SmallBlobTable(tables);
  write("small", small);
  const uint32_t last = static_cast<uint32_t>(fmt::Get32(small.data(), fmt::header::LastBLOBBlock));
  uint8_t* blob = small.data() + size_t{last} * 4096;
  const int32_t end = fmt::Get32(blob, fmt::blob::NextFreeOffset);
  const std::pair<const char*, int32_t> askew[] = {
      {"first", static_cast<int32_t>(fmt::blob::kFirstSegment)}, {"last", end - 64}, {"within", end - 32},
      {"gap", end + 128}, {"past", 4096 + 64}};
  for (const auto& [name, at] : askew) {
    std::vector<uint8_t> bytes = small;
    fmt::Set32(bytes.data() + size_t{last} * 4096, fmt::blob::NextFreeOffset, at);
    write(std::string("small-room-") + name, bytes);
  }
  std::filesystem::remove_all(tables);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hlfuzz::WriteSeedsWhenAsked(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kStepBytes) return 0;
  static const std::string path = "/tmp/hl-fuzz-blobwrite-" + std::to_string(getpid()) + ".ff2";
  const size_t fileSize = size - kStepBytes;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  std::fwrite(data, 1, fileSize, file);
  std::fclose(file);
  Run(path, data, fileSize).Go(data + fileSize);
  std::remove(path.c_str());
  return 0;
}
