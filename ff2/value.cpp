/*
 * Converts between civil date-times and millisecond counts, and renders a Value as display text.
 * MakeDateTime turns the fields into a day number through DaysFromCivil and adds the time of day;
 * SplitDateTime reverses this through CivilFromDays. ValueText visits each variant alternative,
 * and the DateTime case formats the fields that SplitDateTime gives.
 */
#include "ff2/value.h"

#include <cmath>
#include <cstdio>

namespace hlff2 {

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 11 and 12 of the previous year, so each leap day falls at
  // the end of a year.
  y -= m <= 2;
  // Floors the division for negative years: y = -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468
  // = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

constexpr int64_t kMsPerDay = 86400000;

}  // namespace

DateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The 60LL keeps the time-of-day sum in 64 bits. Fields are not range-checked, so hour 25 simply
  // lands on the next day.
  return DateTime{days * kMsPerDay + ((hour * 60LL + minute) * 60 + second) * 1000 + ms};
}

void SplitDateTime(DateTime t, int& year, int& month, int& day, int& hour, int& minute, int& second, int& ms) {
  int64_t days = t.msSinceEpoch / kMsPerDay;
  int64_t rest = t.msSinceEpoch % kMsPerDay;
  // Makes the split floor toward earlier days: -1 ms gives days -1 and rest 86399999, which is
  // 1969-12-31 23:59:59.999.
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  CivilFromDays(days, year, month, day);
  ms = static_cast<int>(rest % 1000);
  rest /= 1000;
  second = static_cast<int>(rest % 60);
  rest /= 60;
  minute = static_cast<int>(rest % 60);
  hour = static_cast<int>(rest / 60);
}

std::string ValueText(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      if (std::isnan(d)) return "NaN";
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.15g", d);
      return buf;
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const { return "(BLOB, " + std::to_string(b.size()) + " bytes)"; }
    std::string operator()(BlobStub s) const { return "(BLOB, " + std::to_string(s.length) + " bytes)"; }
    std::string operator()(DateTime t) const {
      int y, mo, d, h, mi, s, ms;
      SplitDateTime(t, y, mo, d, h, mi, s, ms);
      char buf[64];
      // The milliseconds part appears only when it is not zero.
      if (ms != 0)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
      else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
      return buf;
    }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace hlff2
