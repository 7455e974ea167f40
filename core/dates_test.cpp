/*
 * Tests the day-count helpers: the first-second rule for stamps, strict parsing of the dotted
 * forms, a round trip through text, empty results for non-positive values, locale-dependent fixed
 * text and a replaceable clock. Values are built from wall-clock fields, so only the clock test
 * depends on SetClock.
 */
#include "core/dates.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace hl {
namespace {

// Builds a day count from local fields. For example, At(1899, 12, 31, 12) gives 1.5.
DateTime At(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
  return ToDateTime(QDateTime(QDate(y, m, d), QTime(h, n, s)));
}

TEST(Dates, StampLeavesOutTheTimeInTheFirstSecondOfADay) {
  EXPECT_EQ(FormatStamp(At(2016, 5, 3)), "2016.05.03");
  EXPECT_EQ(FormatStamp(At(2016, 5, 3, 0, 0, 1)), "2016.05.03 00.00.01");
  // 0.4 seconds is 0.4/86400 of a day. Split rounds it to 400 ms, which is below 1000, so only the
  // date is written.
  EXPECT_EQ(FormatStamp(At(2016, 5, 3) + 0.4 / 86400), "2016.05.03") << "00:00:00.4 is still the first second";
  EXPECT_EQ(FormatStamp(At(2026, 12, 31, 23, 59, 59)), "2026.12.31 23.59.59");
  EXPECT_EQ(FormatClock(At(2016, 5, 3, 3, 4, 5)), "03.04.05");
}

TEST(Dates, ParsesTheDottedFormsAndNothingElse) {
  struct Case {
    const char* text;
    DateTime expected;
  } cases[] = {
      {"2016.05.03", At(2016, 5, 3)},
      {"2016.05.03 03.00.00", At(2016, 5, 3, 3)},
      {"2016.05.03 03.00", At(2016, 5, 3, 3)},
      {"05/03/2016 3:00", 0},
      {"2016.13.03", 0},
      {"2016.05.03 25.00.00", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(ParseStamp(c.text), c.expected) << c.text;

  // 3.30.15 is 12615 seconds, and 12615/86400 is about 0.146 days. The tolerance absorbs the
  // floating-point division.
  EXPECT_NEAR(ParseClock("03.30.15"), (3 * 3600 + 30 * 60 + 15) / 86400.0, 1e-12);
  EXPECT_EQ(ParseClock(""), 0);
  EXPECT_EQ(ParseClock("3:30:15"), 0);
}

TEST(Dates, StampRoundTripsThroughText) {
  DateTime value = At(2026, 2, 28, 13, 14, 15);
  // Whole seconds survive the trip, because formatting drops only sub-second parts and parsing
  // rebuilds the same day count.
  EXPECT_DOUBLE_EQ(ParseStamp(FormatStamp(value)), value);
}

TEST(Dates, FormatIfDatedIsEmptyForNoDate) {
  EXPECT_EQ(FormatIfDated("c", 0), "");
  EXPECT_EQ(FormatIfDated("c", -1), "");
  EXPECT_FALSE(FormatIfDated("c", At(2016, 5, 3, 3)).isEmpty());
  // Midnight shows the date alone.
  EXPECT_EQ(FormatIfDated("c", At(2016, 5, 3)), QLocale::system().toString(QDate(2016, 5, 3), QLocale::ShortFormat));
}

TEST(Dates, FixedTextHasTheLocalesDecimalSeparatorAndNoThousandsSeparator) {
  struct Case {
    QLocale locale;
    double number;
    int decimals;
    const char* expected;
  } cases[] = {{QLocale(QLocale::English, QLocale::UnitedStates), 1234567.5, 2, "1234567.50"},
               {QLocale(QLocale::German, QLocale::Germany), 1234567.5, 2, "1234567,50"},
               {QLocale(QLocale::French, QLocale::France), 1000, 2, "1000,00"},
               {QLocale(QLocale::English, QLocale::UnitedStates), 1.5, 2, "1.50"}};
  for (const Case& c : cases) {
    // FixedText builds a default QLocale, so it picks up this setting. The default is put back
    // after the loop so later tests see the system locale.
    QLocale::setDefault(c.locale);
    EXPECT_EQ(FixedText(c.number, c.decimals).toStdString(), c.expected) << c.locale.name().toStdString();
  }
  QLocale::setDefault(QLocale::system());
}

TEST(Dates, ClockCanBeReplaced) {
  SetClock([] { return QDateTime(QDate(2020, 1, 31), QTime(23, 59, 59)); });
  EXPECT_EQ(FormatStamp(Now()), "2020.01.31 23.59.59");
  EXPECT_EQ(FormatStamp(Today()), "2020.01.31");
  // An empty function restores the real clock, so later tests are not frozen at this moment.
  SetClock({});
}

}  // namespace
}  // namespace hl
