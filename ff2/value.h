#pragma once
// Record values: a small variant of null, integer, float, text, bytes (BLOB contents), date-time,
// and a BLOB that was not loaded (only its length is known).

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace hlff2 {

using Bytes = std::vector<uint8_t>;

// Milliseconds since 1970-01-01 00:00:00 UTC.
struct DateTime {
  int64_t msSinceEpoch = 0;
  bool operator==(const DateTime&) const = default;
};

// A BLOB field read without its contents: its length in bytes.
struct BlobStub {
  uint32_t length = 0;
  bool operator==(const BlobStub&) const = default;
};

// std::monostate is null. Booleans and all integer kinds are int64_t; Double is double; Text is
// std::string (UTF-8); BLOB contents are Bytes (memo BLOBs too).
using Value = std::variant<std::monostate, int64_t, double, std::string, Bytes, DateTime, BlobStub>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// The text of a value as the viewer shows it: "" for null, decimal integers, "%g"-like floats with
// up to 15 significant digits, text as is, "yyyy-mm-dd hh:nn:ss" for date-times (".zzz" added when
// the milliseconds are not 0), "(BLOB, N bytes)" for bytes and stubs.
std::string ValueText(const Value& v);

// Date-time helpers (UTC, proleptic Gregorian).
DateTime MakeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0);
void SplitDateTime(DateTime t, int& year, int& month, int& day, int& hour, int& minute, int& second, int& ms);

}  // namespace hlff2
