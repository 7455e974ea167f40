// The data dictionary: its stream form, field values and their text, and what it refuses.
#include "ff2/dictionary.h"
#include "ff2/error.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hlff2
