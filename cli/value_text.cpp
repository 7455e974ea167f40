/*
 * Reads a field value from text by the field's type. ParseFieldValue turns empty text into a null
 * value and otherwise hands the text to a type-specific reader; each reader accepts the whole text
 * or fails. Any failure becomes an hlff2::Error through NotA, which names the field, the text and
 * the expected kind.
 */
#include "cli/value_text.h"

#include "ff2/error.h"

#include <charconv>
#include <cstdio>

namespace hlctl {

namespace {

// Spaces at both ends are dropped and one leading '+' is skipped, because from_chars accepts '-'
// but not '+'; " +7 " reads as 7. The text must be used up to its end, so "12x" fails, and a text
// of only spaces or "+" fails through b != e.
bool ParseInt(const std::string& s, int64_t& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  while (b < e && *b == ' ') ++b;
  while (e > b && e[-1] == ' ') --e;
  if (b < e && *b == '+') ++b;
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e && b != e;
}

bool ParseDouble(const std::string& s, double& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  while (b < e && *b == ' ') ++b;
  while (e > b && e[-1] == ' ') --e;
  // Unlike ParseInt, no '+' is skipped here, so from_chars refuses a leading '+'.
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e && b != e;
}

// "yyyy-mm-dd", optionally followed by " hh:nn[:ss[.zzz]]" (or "T" in place of the space).
bool ParseDateTime(const std::string& s, hlff2::DateTime& out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
  char sep = 0;
  // The count of filled fields picks the form: 3 is a date alone, 6 adds hours and minutes, 7 adds
  // seconds and 8 adds milliseconds.
  int n = std::sscanf(s.c_str(), "%d-%d-%d%c%d:%d:%d.%d", &y, &mo, &d, &sep, &h, &mi, &sec, &ms);
  if (n < 3) return false;
  if (n > 3 && sep != ' ' && sep != 'T') return false;
  // With 4 or 5 fields the text has a separator but no complete time, such as an hour with no
  // minutes.
  if (n == 4 || n == 5) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59 ||
      ms < 0 || ms > 999)
    return false;
  out = hlff2::MakeDateTime(y, mo, d, h, mi, sec, ms);
  return true;
}
// Marked noreturn, so the switch cases that call it need no return after the call.
[[noreturn]] void NotA(const hlff2::FieldDef& f, const std::string& text, const std::string& what) {
  throw hlff2::Error("Field \"" + f.name + "\": \"" + text + "\" is not " + what + ".");
}

}  // namespace

hlff2::Value ParseFieldValue(const hlff2::FieldDef& field, const std::string& text) {
  using hlff2::FieldType;
  // Empty text is null for every field type, before the type is looked at.
  if (text.empty()) return hlff2::Value{};
  switch (field.type) {
    case FieldType::Boolean:
      if (text == "true" || text == "True" || text == "TRUE") return int64_t{1};
      if (text == "false" || text == "False" || text == "FALSE") return int64_t{0};
      // Any other Boolean text is read as a whole number, so "0" gives 0, and "yes" fails as "not
      // a whole number".
      [[fallthrough]];
    case FieldType::Int16:
    case FieldType::Int32:
    case FieldType::Int64:
    case FieldType::AutoInc: {
      int64_t v;
      if (!ParseInt(text, v)) NotA(field, text, "a whole number");
      return v;
    }
    case FieldType::Double: {
      double d;
      if (!ParseDouble(text, d)) NotA(field, text, "a number");
      return d;
    }
    case FieldType::DateTime: {
      hlff2::DateTime t;
      if (!ParseDateTime(text, t)) NotA(field, text, "a date and time (yyyy-mm-dd hh:nn:ss)");
      return t;
    }
    // Every other field type takes the text exactly as given.
    default:
      return text;
  }
}

}  // namespace hlctl
