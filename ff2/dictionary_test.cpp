// The data dictionary: its stream form, field values and their text, and what it refuses.
#include "ff2/dictionary.h"
#include "ff2/error.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <vector>

namespace hlff2 {
namespace {

TEST(Ff2Dictionary, StreamRoundTripAndRefusals) {
  Dictionary d(8192);
  d.AddField("A", FieldType::Int32, 0, true).AddField("B", FieldType::Text, 10).AddField("C", FieldType::BlobMemo);
  d.AddIndex("ByB", {"B", "A"}, true);
  d.Finish();
  auto s = d.ToStream();
  Dictionary back = Dictionary::FromStream(s.data(), s.size());
  EXPECT_TRUE(back == d);
  EXPECT_EQ(back.Index(1).keyLength, 1 + 10 + 1 + 4);
  EXPECT_EQ(back.Index(0).name, Dictionary::kSequentialIndexName);
  EXPECT_THROW(Dictionary::FromStream(s.data(), s.size() - 3), Error);
  s[0] ^= 0xFF;
  EXPECT_THROW(Dictionary::FromStream(s.data(), s.size()), Error);

  Dictionary bad(4096);
  bad.AddField("A", FieldType::Text, 5000);
  EXPECT_THROW(bad.Finish(), Error);  // record longer than a block
  Dictionary blobKey(4096);
  blobKey.AddField("A", FieldType::Blob).AddIndex("X", {"A"}, false);
  EXPECT_THROW(blobKey.Finish(), Error);
  Dictionary twice(4096);
  twice.AddField("A", FieldType::Int32).AddField("A", FieldType::Int16);
  EXPECT_THROW(twice.Finish(), Error);
}

TEST(Ff2Dictionary, FieldsValuesAndKeys) {
  Dictionary d(4096);
  d.AddField("I", FieldType::Int16).AddField("D", FieldType::Double).AddField("T", FieldType::Text, 4)
      .AddField("W", FieldType::DateTime).AddField("X", FieldType::Blob);
  d.AddIndex("ByD", {"D"}, true);
  d.Finish();
  std::vector<uint8_t> rec(d.RecordLength());
  for (int i = 0; i < d.FieldCount(); ++i) d.SetFieldNull(rec.data(), i);
  EXPECT_EQ(d.FieldText(rec.data(), 0), "");
  d.SetField(rec.data(), 0, Value{int64_t{-12}});
  d.SetField(rec.data(), 2, Value{std::string("abcd")});
  d.SetField(rec.data(), 3, Value{MakeDateTime(2026, 2, 3, 4, 5, 6)});
  // Text is not read as a number or a date here.
  EXPECT_THROW(d.SetField(rec.data(), 0, Value{std::string("-12")}), Error);
  EXPECT_THROW(d.SetField(rec.data(), 3, Value{std::string("2026-02-03")}), Error);
  d.SetField(rec.data(), 4, Value{int64_t{4096 + 28}});
  EXPECT_EQ(d.FieldText(rec.data(), 0), "-12");
  EXPECT_EQ(d.FieldText(rec.data(), 2), "abcd");
  EXPECT_EQ(d.FieldText(rec.data(), 3), "2026-02-03 04:05:06");
  EXPECT_EQ(d.FieldText(rec.data(), 4), "0:4124");
  EXPECT_THROW(d.SetField(rec.data(), 0, Value{int64_t{40000}}), Error);
  EXPECT_THROW(d.SetField(rec.data(), 2, Value{std::string("abcde")}), Error);
  EXPECT_THROW(d.SetField(rec.data(), 2, Value{std::string("a\0b", 3)}), Error);
  // A shorter text leaves no bytes of the longer one behind it (keys compare the whole field).
  d.SetField(rec.data(), 2, Value{std::string("ab")});
  EXPECT_EQ(d.FieldText(rec.data(), 2), "ab");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + d.Field(2).offset), 4), std::string("ab\0\0", 4));
  d.SetFieldNull(rec.data(), 2);
  Value v;
  EXPECT_TRUE(d.GetField(rec.data(), 2, v));

  // Keys order like their values: null first, negatives before positives.
  auto key = [&](Value x) {
    d.SetField(rec.data(), 1, x);
    std::vector<uint8_t> k(d.Index(1).keyLength);
    d.MakeKey(rec.data(), 1, k.data());
    return k;
  };
  std::vector<Value> ordered = {Value{}, Value{-1e300}, Value{-2.5}, Value{0.0}, Value{1.0}, Value{3e10}};
  for (size_t i = 1; i < ordered.size(); ++i) EXPECT_LT(key(ordered[i - 1]), key(ordered[i])) << i;
}

// The written form and the keys of a record as the format describes them, field by field and
// byte by byte: what the dictionary's record plan must make, to the bit.
std::vector<uint8_t> PlainTidy(const Dictionary& d, std::vector<uint8_t> rec) {
  const int count = d.FieldCount();
  if (count % 8) rec[static_cast<size_t>(count / 8)] &= static_cast<uint8_t>((1u << (count % 8)) - 1);
  for (int i = 0; i < count; ++i) {
    const FieldDef& f = d.Field(i);
    uint8_t* p = rec.data() + f.offset;
    const uint32_t w = FieldWidth(f.type, f.size);
    if (d.IsFieldNull(rec.data(), i)) {
      std::memset(p, IsBlobType(f.type) ? format::record::kNullBlobFill : format::record::kNullFill, w);
    } else if (f.type == FieldType::Text) {
      bool ended = false;
      for (uint32_t j = 0; j < w; ++j) {
        if (ended) p[j] = 0;
        ended = ended || p[j] == 0;
      }
    } else if (f.type == FieldType::Boolean) {
      p[0] = p[0] != 0;
    }
  }
  return rec;
}

std::vector<uint8_t> PlainKey(const Dictionary& d, const uint8_t* rec, int index) {
  std::vector<uint8_t> k;
  for (uint16_t fn : d.Index(index).fields) {
    const FieldDef& f = d.Field(fn);
    const uint32_t w = FieldWidth(f.type, f.size);
    const uint8_t* p = rec + f.offset;
    if (d.IsFieldNull(rec, fn)) {
      k.insert(k.end(), 1 + w, 0);
      continue;
    }
    k.push_back(1);
    switch (f.type) {
      case FieldType::Boolean: k.push_back(p[0] != 0); break;
      case FieldType::Int16:
      case FieldType::Int32:
      case FieldType::AutoInc:
      case FieldType::Int64:
      case FieldType::DateTime:  // little-endian two's complement: big-endian, the sign bit flipped
        for (uint32_t j = 0; j < w; ++j) k.push_back(static_cast<uint8_t>(p[w - 1 - j] ^ (j == 0 ? 0x80 : 0)));
        break;
      case FieldType::Double: {  // negatives all bits flipped, positives the sign bit: big-endian
        uint64_t bits = 0;
        for (int j = 7; j >= 0; --j) bits = bits << 8 | p[j];
        bits = (bits >> 63) ? ~bits : bits ^ (uint64_t{1} << 63);
        for (int j = 7; j >= 0; --j) k.push_back(static_cast<uint8_t>(bits >> (8 * j)));
        break;
      }
      default: k.insert(k.end(), p, p + w); break;
    }
  }
  return k;
}

// Records as untidy as stray bytes make them (text after its end, booleans other than 0 and 1,
// flags past the last field), every kind of field null or not, texts of every length up to their
// field's and across word boundaries: tidied (in place and into a copy), keyed and given their
// automatic increment value as the format says.
TEST(Ff2Dictionary, TidiesAndKeysUntidyRecordsAsTheFormatSays) {
  Dictionary d(4096);
  d.AddField("B", FieldType::Boolean)
      .AddField("S", FieldType::Int16)
      .AddField("I", FieldType::Int32)
      .AddField("L", FieldType::Int64)
      .AddField("A", FieldType::AutoInc)
      .AddField("F", FieldType::Double)
      .AddField("T", FieldType::DateTime)
      .AddField("X3", FieldType::Text, 3)
      .AddField("X8", FieldType::Text, 8)
      .AddField("X21", FieldType::Text, 21)
      .AddField("M", FieldType::BlobMemo);
  d.AddIndex("ByB", {"B", "S"}, true);
  d.AddIndex("ByI", {"I", "L", "A"}, true);
  d.AddIndex("ByF", {"F", "T"}, true);
  d.AddIndex("ByX", {"X3", "X8", "X21"}, true);
  d.Finish();
  const detail::RecordPlan& plan = d.Plan();
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> rec(d.RecordLength());
    for (uint8_t& b : rec) b = static_cast<uint8_t>(next());
    // Flags: each field null one time in four.
    for (size_t i = 0; i < d.NullFlagBytes(); ++i) rec[i] = 0;
    for (int f = 0; f < d.FieldCount(); ++f)
      if (next() % 4 == 0) rec[static_cast<size_t>(f) / 8] |= static_cast<uint8_t>(1u << (f % 8));
    if (round % 2) rec[d.NullFlagBytes() - 1] |= 0xF0;  // flags past the last field
    // Texts of every length, some with stray bytes after their end.
    for (int f : {7, 8, 9}) {
      const FieldDef& fd = d.Field(f);
      const uint32_t len = static_cast<uint32_t>(next() % (fd.size + 1));
      for (uint32_t i = 0; i < fd.size; ++i) {
        uint8_t& b = rec[fd.offset + i];
        if (i < len)
          b = static_cast<uint8_t>('a' + next() % 26);
        else if (i == len)
          b = 0;
        else if (round % 3 == 0)
          b = 0;
      }
    }
    if (round % 5 == 0) std::memset(rec.data() + d.Field(5).offset, 0x80, 8);  // -0.0
    const std::vector<uint8_t> expected = PlainTidy(d, rec);
    std::vector<uint8_t> got = rec;
    d.Tidy(got.data());
    ASSERT_EQ(got, expected);
    std::vector<uint8_t> copied(rec.size(), 0xEE);
    plan.TidyCopy(rec.data(), copied.data());
    ASSERT_EQ(copied, expected);
    // Automatic increment: a null value takes the one after the last, a value is kept.
    {
      std::vector<uint8_t> a = expected;
      const bool wasNull = d.IsFieldNull(a.data(), 4);
      const int32_t before = format::DecodeInt32(a.data() + d.Field(4).offset);
      const int32_t last = plan.AssignAutoInc(a.data(), 1000);
      EXPECT_FALSE(d.IsFieldNull(a.data(), 4));
      EXPECT_EQ(last, wasNull ? 1001 : std::max(1000, before));
      if (wasNull) {
        EXPECT_EQ(format::DecodeInt32(a.data() + d.Field(4).offset), 1001);
      }
    }
    const std::vector<uint8_t>* untidyAndTidy[] = {&rec, &expected};
    for (int ix = 1; ix < d.IndexCount(); ++ix) {
      for (const std::vector<uint8_t>* from : untidyAndTidy) {
        std::vector<uint8_t> have(d.Index(ix).keyLength, 0xEE);
        d.MakeKey(from->data(), ix, have.data());
        ASSERT_EQ(have, PlainKey(d, from->data(), ix)) << d.Index(ix).name;
      }
    }
  }
}

// Text fields of every width from 1 to 40 bytes, each with a text of every length and stray bytes
// after its end (or none): tidied in place and into a copy as the format says, and keyed so.
TEST(Ff2Dictionary, TidiesTextsOfEveryWidthAndLength) {
  Dictionary d(8192);
  for (int w = 1; w <= 40; ++w) d.AddField("T" + std::to_string(w), FieldType::Text, static_cast<uint32_t>(w));
  d.AddIndex("ByT9T40", {"T9", "T40"}, true);
  d.Finish();
  for (uint32_t len = 0; len <= 40; ++len) {
    for (int stray = 0; stray < 2; ++stray) {
      SCOPED_TRACE(::testing::Message() << "length " << len << " stray " << stray);
      std::vector<uint8_t> rec(d.RecordLength(), 0);
      for (int f = 0; f < d.FieldCount(); ++f) {
        const FieldDef& fd = d.Field(f);
        for (uint32_t i = 0; i < fd.size; ++i)
          rec[fd.offset + i] = i < len ? static_cast<uint8_t>('A' + (i + f) % 26) : i == len ? 0 : stray ? 0xA5 : 0;
      }
      const std::vector<uint8_t> expected = PlainTidy(d, rec);
      std::vector<uint8_t> got = rec;
      d.Tidy(got.data());
      ASSERT_EQ(got, expected);
      std::vector<uint8_t> copied(rec.size(), 0xEE);
      d.Plan().TidyCopy(rec.data(), copied.data());
      ASSERT_EQ(copied, expected);
      std::vector<uint8_t> key(d.Index(1).keyLength, 0xEE);
      d.MakeKey(rec.data(), 1, key.data());
      ASSERT_EQ(key, PlainKey(d, rec.data(), 1));
    }
  }
}

// Writing a record from its values through the plan (as inserting does) gives the bytes, and the
// refusals, that setting each field with SetField gives: for each kind of field, values of its own
// kind, of kinds it converts, that do not fit, and null; then required fields left null. All the
// keys made at once are each index's key.
TEST(Ff2Dictionary, PlanWritesValuesAsSetFieldDoes) {
  Dictionary d(4096);
  d.AddField("B", FieldType::Boolean)
      .AddField("S", FieldType::Int16)
      .AddField("I", FieldType::Int32)
      .AddField("L", FieldType::Int64)
      .AddField("A", FieldType::AutoInc)
      .AddField("F", FieldType::Double)
      .AddField("T", FieldType::DateTime)
      .AddField("X", FieldType::Text, 6)
      .AddField("M", FieldType::BlobMemo)
      .AddField("R", FieldType::Int32, 0, true)
      .AddField("Q", FieldType::Blob, 0, true);
  d.AddIndex("ByS", {"S", "X"}, false);
  d.AddIndex("ByF", {"F", "T", "B"}, true);
  d.AddIndex("ByL", {"L"}, true);
  d.Finish();
  const std::string tooLong(7, 'x');
  const std::vector<std::pair<int, Value>> cases = {
      {0, int64_t{0}}, {0, int64_t{-5}}, {0, 2.0}, {0, 2.5}, {0, std::string("1")},
      {1, int64_t{-32768}}, {1, int64_t{32767}}, {1, int64_t{32768}}, {1, int64_t{-32769}}, {1, 7.0}, {1, DateTime{9}},
      {2, int64_t{INT32_MIN}}, {2, int64_t{INT32_MAX}}, {2, int64_t{INT32_MAX} + 1}, {2, 1e300}, {2, Bytes{1}},
      {3, int64_t{INT64_MIN}}, {3, DateTime{-3}}, {3, 3.0}, {3, BlobStub{4}},
      {4, int64_t{12}}, {4, int64_t{-1} << 40},
      {5, -0.0}, {5, 1.5}, {5, int64_t{-7}}, {5, DateTime{1}}, {5, std::string("1.5")},
      {6, DateTime{1767600000000}}, {6, int64_t{-1}}, {6, 4.0}, {6, 4.25},
      {7, std::string("")}, {7, std::string("abc")}, {7, std::string("abcdef")}, {7, tooLong},
      {7, std::string("a\0b", 3)}, {7, int64_t{42}}, {7, 0.5}, {7, DateTime{0}},
      {8, std::string("memo")}, {8, Bytes{1, 2}}, {8, int64_t{1}}, {8, DateTime{1}},
  };
  std::vector<uint8_t> nullRecord(d.RecordLength());
  for (int i = 0; i < d.FieldCount(); ++i) d.SetFieldNull(nullRecord.data(), i);
  auto refusal = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const auto& [field, value] = cases[c];
    SCOPED_TRACE(::testing::Message() << "case " << c << ": field " << d.Field(field).name << " = " << ValueText(value));
    // The required fields have values; the one under test goes over a null record.
    std::vector<Value> values(static_cast<size_t>(d.FieldCount()));
    values[9] = int64_t{1};
    values[10] = Bytes{5};
    values[static_cast<size_t>(field)] = value;
    std::vector<uint8_t> expected = nullRecord, got = nullRecord;
    d.SetField(expected.data(), 9, values[9]);
    std::string expectedRefusal;
    if (IsBlobType(d.Field(field).type)) {
      if (!std::holds_alternative<Bytes>(value) && !std::holds_alternative<std::string>(value))
        expectedRefusal = "Field \"" + d.Field(field).name + "\": a BLOB field takes bytes or text.";
    } else {
      expectedRefusal = refusal([&] { d.SetField(expected.data(), field, value); });
    }
    std::string gotRefusal = refusal([&] { d.Plan().Encode(d, values.data(), got.data(), 100); });
    EXPECT_EQ(gotRefusal, expectedRefusal);
    if (expectedRefusal.empty()) {
      EXPECT_EQ(got, expected);
      std::vector<uint8_t> keys(d.Plan().KeysLength(), 0xEE);
      d.Plan().MakeKeys(got.data(), keys.data());
      for (int ix = 1; ix < d.IndexCount(); ++ix) {
        std::vector<uint8_t> key(d.Index(ix).keyLength, 0xEE);
        d.MakeKey(got.data(), ix, key.data());
        const uint8_t* at = keys.data() + d.Plan().KeyOffset(ix);
        EXPECT_EQ(std::vector<uint8_t>(at, at + key.size()), key) << d.Index(ix).name;
      }
    }
  }
  // Refusals that come after the values: a BLOB too long, required fields left null (a null BLOB
  // value included), while an automatic increment field may be null.
  std::vector<Value> values(static_cast<size_t>(d.FieldCount()));
  std::vector<uint8_t> rec = nullRecord;
  values[10] = Bytes(101, 1);
  EXPECT_EQ(refusal([&] { d.Plan().Encode(d, values.data(), rec.data(), 100); }), "A BLOB may hold at most 2147483647 bytes.");
  values[10] = Bytes(100, 1);
  rec = nullRecord;
  EXPECT_EQ(refusal([&] { d.Plan().Encode(d, values.data(), rec.data(), 100); }), "Field \"R\" must have a value.");
  values[9] = int64_t{3};
  values[10] = std::monostate{};
  rec = nullRecord;
  EXPECT_EQ(refusal([&] { d.Plan().Encode(d, values.data(), rec.data(), 100); }), "Field \"Q\" must have a value.");
  values[10] = std::string("q");
  rec = nullRecord;
  EXPECT_EQ(refusal([&] { d.Plan().Encode(d, values.data(), rec.data(), 100); }), "");
  EXPECT_TRUE(d.IsFieldNull(rec.data(), 4));
  EXPECT_TRUE(d.IsFieldNull(rec.data(), 10));  // a BLOB's contents are the table's to write
}

}  // namespace
}  // namespace hlff2
