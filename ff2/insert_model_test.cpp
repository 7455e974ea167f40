// Inserts, deletes and batches (ended and taken back) in a random order, against a model of the
// table kept in memory: after each step the records, each index's order and the unique look-ups are
// the model's, and the file is sound.
#include "ff2/format.h"
#include "ff2/table.h"
#include "ff2/test_util.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace hlff2 {
namespace {

using testing::ExpectSound;

Dictionary ModelFields() {
  Dictionary d(4096);
  d.AddField("Id", FieldType::AutoInc)
      .AddField("U", FieldType::Int32)
      .AddField("T", FieldType::Text, 6)
      .AddField("F", FieldType::Boolean)
      .AddField("N", FieldType::Int16)
      .AddField("Name", FieldType::Text, 200)
      .AddField("Amount", FieldType::Double)
      .AddField("Data", FieldType::Blob);
  d.AddIndex("ByU", {"U"}, false);
  d.AddIndex("ByTF", {"T", "F"}, false);
  d.AddIndex("ByN", {"N"}, true);
  d.AddIndex("ByNName", {"N", "Name"}, true);
  d.AddIndex("ById", {"Id"}, false);
  d.Finish();
  return d;
}

struct Model {
  std::map<RefNum, std::vector<Value>> records;
  int64_t lastAutoInc = 0;
  std::map<int, std::set<std::vector<uint8_t>>> keys;  // of the unique indexes
};

// The key of index ix for values, as the engine orders them.
std::vector<uint8_t> KeyOf(const Dictionary& d, const std::vector<Value>& values, int ix) {
  std::vector<uint8_t> rec(d.RecordLength());
  for (int i = 0; i < d.FieldCount(); ++i) d.SetFieldNull(rec.data(), i);
  for (uint16_t f : d.Index(ix).fields) d.SetField(rec.data(), f, values[f]);
  std::vector<uint8_t> key(d.Index(ix).keyLength);
  d.MakeKey(rec.data(), ix, key.data());
  return key;
}

void ExpectModel(Table& t, const Model& m, const Dictionary& d, const std::string& where) {
  SCOPED_TRACE(where);
  std::map<RefNum, std::vector<Value>> seen;
  t.Scan([&](RefNum ref, const Record& r) {
    seen[ref] = r.Values();
    return true;
  });
  ASSERT_EQ(seen.size(), m.records.size());
  for (const auto& [ref, values] : m.records) {
    auto it = seen.find(ref);
    ASSERT_NE(it, seen.end()) << ref;
    ASSERT_EQ(it->second, values) << ref;
    ASSERT_EQ(t.Read(ref).Values(), values) << ref;
  }
  EXPECT_EQ(t.RecordCount(), static_cast<int64_t>(m.records.size()));
  for (int ix = 0; ix < d.IndexCount(); ++ix) {
    std::vector<std::pair<std::vector<uint8_t>, RefNum>> want;
    for (const auto& [ref, values] : m.records) want.emplace_back(ix ? KeyOf(d, values, ix) : std::vector<uint8_t>{}, ref);
    std::sort(want.begin(), want.end());
    std::vector<RefNum> wantRefs, got;
    for (const auto& w : want) wantRefs.push_back(w.second);
    t.ScanIndex(ix, [&](RefNum r) {
      got.push_back(r);
      return true;
    });
    ASSERT_EQ(got, wantRefs) << "index " << ix;
  }
  for (const auto& [ref, values] : m.records) {
    ASSERT_EQ(t.Find(1, {values[1]}), ref);
    ASSERT_EQ(t.Find(2, {values[2], values[3]}), ref);
    ASSERT_EQ(t.Find(5, {values[0]}), ref);
  }
}

// A record's values as one text that tells them apart.
std::string Flat(const std::vector<Value>& values) {
  std::string s;
  for (const Value& v : values) {
    s += std::to_string(v.index()) + ":";
    if (const Bytes* b = std::get_if<Bytes>(&v)) s.append(b->begin(), b->end());
    else s += ValueText(v);
    s += '\x1f';
  }
  return s;
}

// The records of a table as values, in any order, and each index in key order over all of them.
std::multiset<std::string> ExpectIndexesWhole(Table& t) {
  const Dictionary& d = t.Dict();
  std::multiset<std::string> all;
  t.Scan([&](RefNum, const Record& r) {
    all.insert(Flat(r.Values()));
    return true;
  });
  for (int ix = 1; ix < d.IndexCount(); ++ix) {
    std::vector<uint8_t> last;
    size_t n = 0;
    t.ScanIndex(ix, [&](RefNum ref) {
      std::vector<uint8_t> key = KeyOf(d, t.Read(ref).Values(), ix);
      EXPECT_TRUE(n == 0 || (d.Index(ix).allowDuplicates ? last <= key : last < key)) << "index " << ix;
      last = key;
      ++n;
      return true;
    });
    EXPECT_EQ(n, all.size()) << "index " << ix;
  }
  return all;
}

// The table copied into tables of other indexes: a fresh one whose unique index the records break
// (nothing is copied), and one with records and deleted slots (all are added; a second copy breaks
// its unique index and leaves it as it was).
void CopyOut(const std::string& path, const Model& m, const hltest::TempDir& dir) {
  Table src;
  src.Open(path);
  std::multiset<std::string> want;
  for (const auto& [ref, values] : m.records) want.insert(Flat(values));
  {
    Dictionary d = ModelFields();
    Dictionary other(4096);
    for (const FieldDef& f : d.Fields()) other.AddField(f.name, f.type, f.size, f.required);
    other.AddIndex("UniqueN", {"N"}, false);
    other.Finish();
    Table dst;
    dst.Create(dir / "unique_n.ff2", other);
    EXPECT_THROW(dst.CopyRecordsFrom(src), Error);
    EXPECT_EQ(dst.RecordCount(), 0);
    EXPECT_TRUE(ExpectIndexesWhole(dst).empty());
    dst.Close();
    ExpectSound(dir / "unique_n.ff2", other);
  }
  Dictionary d = ModelFields();
  Dictionary other(4096);
  for (const FieldDef& f : d.Fields()) other.AddField(f.name, f.type, f.size, f.required);
  other.AddIndex("ByName", {"Name"}, true);
  other.AddIndex("ByU", {"U"}, false);
  other.AddIndex("ByAmountT", {"Amount", "T"}, true);
  other.Finish();
  const std::string to = dir / "other.ff2";
  Table dst;
  dst.Create(to, other);
  std::vector<RefNum> refs;
  Record r = dst.NewRecord();
  for (int i = 0; i < 300; ++i) {
    r.Set(1, int64_t{100000 + i}).Set(5, std::string(static_cast<size_t>(i % 150), 'x')).Set(7, Bytes(static_cast<size_t>(i), 9));
    refs.push_back(dst.Insert(r));
  }
  for (size_t i = 0; i < refs.size(); ++i)
    if (i % 3) dst.Delete(refs[i]);
  for (size_t i = 0; i < refs.size(); i += 3) want.insert(Flat(dst.Read(refs[i]).Values()));
  dst.CopyRecordsFrom(src);
  EXPECT_EQ(ExpectIndexesWhole(dst), want);
  if (m.records.size() > 1) {
    EXPECT_THROW(dst.CopyRecordsFrom(src), Error);
    EXPECT_EQ(ExpectIndexesWhole(dst), want);
  }
  dst.Close();
  ExpectSound(to, other);
}

struct ModelRun {
  uint32_t seed;
  int steps;
  int open, close;  // per mille of the steps: a batch begins (none is open), ends (one is)
  int inserts;      // per mille of the other steps
};

void RunModel(const ModelRun& run) {
  hltest::TempDir dir;
  const Dictionary d = ModelFields();
  const std::string path = dir / "model.ff2";
  std::mt19937 g(run.seed);
  auto pick = [&](int n) { return static_cast<int>(g() % static_cast<unsigned>(n)); };
  Model m, saved;
  Table t;
  t.Create(path, d);
  Record r = t.NewRecord();
  bool inBatch = false;
  auto text = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('a' + pick(4));
    return s;
  };
  for (int step = 0; step < run.steps; ++step) {
    const int what = pick(1000);
    if (what < run.open && !inBatch) {
      t.BeginBatch();
      inBatch = true;
      saved = m;
    } else if (what >= run.open && what < run.open + run.close && inBatch) {
      if (pick(3) == 0) {
        t.AbortBatch();
        m = saved;
      } else {
        t.EndBatch();
      }
      inBatch = false;
    } else if (pick(1000) < run.inserts || m.records.size() < 10) {
      // One record filled again: some fields keep their value, some are made null.
      if (pick(10)) pick(50) ? r.Set(1, static_cast<int64_t>(pick(5000) - 100)) : r.SetNull(1);
      if (pick(10)) pick(30) ? r.Set(2, text(pick(7))) : r.SetNull(2);
      if (pick(3)) pick(6) ? r.Set(3, static_cast<int64_t>(pick(2))) : r.SetNull(3);
      if (pick(2)) pick(8) ? r.Set(4, static_cast<int64_t>(pick(5) - 2)) : r.SetNull(4);
      if (pick(2)) pick(5) ? r.Set(5, std::string(static_cast<size_t>(pick(200)), static_cast<char>('a' + pick(26)))) : r.SetNull(5);
      if (pick(2)) pick(5) ? r.Set(6, pick(100) * 0.5) : r.SetNull(6);
      if (pick(2)) pick(3) ? r.Set(7, Bytes(static_cast<size_t>(pick(300)), static_cast<uint8_t>(pick(256)))) : r.SetNull(7);
      if (pick(10) == 0) r.Set(0, static_cast<int64_t>(m.lastAutoInc + 1 + pick(3)));
      else r.SetNull(0);
      std::vector<Value> values = r.Values();
      if (IsNull(values[0])) values[0] = m.lastAutoInc + 1;
      bool taken = false;
      for (int ix : {1, 2, 5}) taken = taken || m.keys[ix].count(KeyOf(d, values, ix));
      if (taken) {
        EXPECT_THROW(t.Insert(r), Error) << step;
        continue;
      }
      const RefNum ref = t.Insert(r);
      m.lastAutoInc = std::max(m.lastAutoInc, std::get<int64_t>(values[0]));
      ASSERT_EQ(m.records.count(ref), 0u) << step;
      m.records[ref] = values;
      for (int ix : {1, 2, 5}) m.keys[ix].insert(KeyOf(d, values, ix));
    } else {
      auto it = m.records.begin();
      std::advance(it, pick(static_cast<int>(m.records.size())));
      t.Delete(it->first);
      for (int ix : {1, 2, 5}) m.keys[ix].erase(KeyOf(d, it->second, ix));
      m.records.erase(it);
    }
    if (step % 500 == 499) ExpectModel(t, m, d, "step " + std::to_string(step));
    if (::testing::Test::HasFatalFailure()) return;
  }
  if (inBatch) t.EndBatch();
  ExpectModel(t, m, d, "at the end");
  t.Close();
  ExpectSound(path, d);
  CopyOut(path, m, dir);
}

TEST(Ff2InsertModel, RandomChangesMatchTheModel) {
  const ModelRun runs[] = {
      {12345, 20000, 30, 20, 780},  // short batches, some taken back
      {777, 30000, 2, 1, 850},      // long batches
      {4242, 20000, 0, 0, 700},     // each change on its own
  };
  for (const ModelRun& run : runs) {
    SCOPED_TRACE("seed " + std::to_string(run.seed));
    RunModel(run);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace hlff2
