// Text read into field values: each kind, its refusals, and empty text as null.
#include "cli/value_text.h"

#include "ff2/error.h"

#include <gtest/gtest.h>

namespace hlctl {
namespace {

using hlff2::FieldDef;
using hlff2::FieldType;
using hlff2::Value;

// Only Text fields get a size, 10; the other types leave it at 0.
FieldDef Field(FieldType type) {
  FieldDef f;
  f.name = "F";
  f.type = type;
  f.size = type == FieldType::Text ? 10 : 0;
  return f;
}

TEST(ValueText, ReadsEachKind) {
  struct Case {
    FieldType type;
    const char* text;
    Value want;
  };
  const Case cases[] = {
      {FieldType::Int32, "-12", Value{int64_t{-12}}},
      {FieldType::Int16, " +7 ", Value{int64_t{7}}},
      {FieldType::Boolean, "TRUE", Value{int64_t{1}}},
      {FieldType::Boolean, "0", Value{int64_t{0}}},
      {FieldType::Double, "2.5", Value{2.5}},
      {FieldType::DateTime, "2026-02-03 04:05:06", Value{hlff2::MakeDateTime(2026, 2, 3, 4, 5, 6)}},
      {FieldType::DateTime, "2026-02-03T04:05", Value{hlff2::MakeDateTime(2026, 2, 3, 4, 5)}},
      {FieldType::DateTime, "2026-02-03", Value{hlff2::MakeDateTime(2026, 2, 3)}},
      {FieldType::Text, "abc", Value{std::string("abc")}},
      {FieldType::Int64, "", Value{}},
  };
  // Streaming the text after EXPECT_EQ names the case that failed in the test output.
  for (const Case& c : cases) EXPECT_EQ(ParseFieldValue(Field(c.type), c.text), c.want) << c.text;
}

TEST(ValueText, RefusesWhatDoesNotRead) {
  struct Case {
    FieldType type;
    const char* text;
  };
  const Case cases[] = {
      {FieldType::Int32, "12x"}, {FieldType::Boolean, "yes"},         {FieldType::Double, "1,5"},
      {FieldType::DateTime, "2026-13-01"}, {FieldType::DateTime, "2026-02-03 04"},
  };
  for (const Case& c : cases) EXPECT_THROW(ParseFieldValue(Field(c.type), c.text), hlff2::Error) << c.text;
  // Checks the exact wording of the message. FAIL() runs only if ParseFieldValue does not throw.
  try {
    ParseFieldValue(Field(FieldType::Int32), "x");
    FAIL();
  } catch (const hlff2::Error& e) {
    EXPECT_STREQ(e.what(), "Field \"F\": \"x\" is not a whole number.");
  }
}

}  // namespace
}  // namespace hlctl
