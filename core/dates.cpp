#include "core/dates.h"

#include <QLocale>
#include <QRegularExpression>

#include <cmath>

namespace hl {
namespace {

constexpr qint64 kMsPerDay = 86400000;

ClockFunction& Clock() {
  static ClockFunction clock;
  return clock;
}

const QDate& Epoch() {
  static const QDate epoch(1899, 12, 30);
  return epoch;
}

// Splits a value into its date and its milliseconds since midnight, rounding to the millisecond.
bool Split(DateTime value, QDate& date, int& ms) {
  if (!std::isfinite(value) || std::fabs(value) > 3.0e6) return false;
  qint64 total = std::llround(value * kMsPerDay);
  qint64 days = total >= 0 ? total / kMsPerDay : -((-total + kMsPerDay - 1) / kMsPerDay);
  ms = static_cast<int>(total - days * kMsPerDay);
  date = Epoch().addDays(days);
  return date.isValid();
}

QString Pad(int v, int width) { return QString::number(v).rightJustified(width, QLatin1Char('0')); }

QString DottedDate(const QDate& d) { return Pad(d.year(), 4) + "." + Pad(d.month(), 2) + "." + Pad(d.day(), 2); }

QString DottedTime(int ms) {
  int s = ms / 1000;
  return Pad(s / 3600, 2) + "." + Pad(s / 60 % 60, 2) + "." + Pad(s % 60, 2);
}

// Time fields of "hh.nn[.ss]" as a fraction of a day, or -1 when they are out of range.
double TimeFraction(int h, int n, int s) {
  if (h > 23 || n > 59 || s > 59) return -1;
  return (h * 3600 + n * 60 + s) / 86400.0;
}

}  // namespace

void SetClock(ClockFunction clock) { Clock() = std::move(clock); }

QDateTime CurrentDateTime() { return Clock() ? Clock()() : QDateTime::currentDateTime(); }

DateTime ToDateTime(const QDateTime& value) {
  qint64 days = Epoch().daysTo(value.date());
  return days + value.time().msecsSinceStartOfDay() / double(kMsPerDay);
}

QDateTime ToQDateTime(DateTime value) {
  QDate date;
  int ms = 0;
  if (!Split(value, date, ms)) return {};
  return QDateTime(date, QTime::fromMSecsSinceStartOfDay(ms));
}

DateTime Now() { return ToDateTime(CurrentDateTime()); }

DateTime Today() { return Epoch().daysTo(CurrentDateTime().date()); }

QString FormatStamp(DateTime value) {
  QDate date;
  int ms = 0;
  if (!Split(value, date, ms)) return {};
  // The first second of a day is written as the date alone.
  if (ms < 1000) return DottedDate(date);
  return DottedDate(date) + " " + DottedTime(ms);
}

DateTime ParseStamp(const QString& text) {
  static const QRegularExpression re(
      R"(^\s*(\d{1,4})\.(\d{1,2})\.(\d{1,2})(?:\s+(\d{1,2})\.(\d{1,2})(?:\.(\d{1,2}))?)?\s*$)");
  auto m = re.match(text);
  if (!m.hasMatch()) return 0;
  QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  if (!date.isValid()) return 0;
  double time = 0;
  if (m.lastCapturedIndex() >= 5 && !m.captured(4).isEmpty()) {
    time = TimeFraction(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (time < 0) return 0;
  }
  return Epoch().daysTo(date) + time;
}

QString FormatClock(DateTime value) {
  QDate date;
  int ms = 0;
  if (!Split(value, date, ms)) return {};
  return DottedTime(ms);
}

DateTime ParseClock(const QString& text) {
  static const QRegularExpression re(R"(^\s*(\d{1,2})\.(\d{1,2})(?:\.(\d{1,2}))?\s*$)");
  auto m = re.match(text);
  if (!m.hasMatch()) return 0;
  double time = TimeFraction(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  return time < 0 ? 0 : time;
}

QString FormatIfDated(const QString& pattern, DateTime value) {
  if (!(value > 0)) return {};
  QDateTime dt = ToQDateTime(value);
  if (!dt.isValid()) return {};
  QLocale locale = QLocale::system();
  if (pattern == "c") {
    QString text = locale.toString(dt.date(), QLocale::ShortFormat);
    if (dt.time().msecsSinceStartOfDay() != 0) {
      // The long time form without the time zone, which a wall-clock time here never carries.
      QString timeFormat = locale.timeFormat(QLocale::LongFormat).remove(QLatin1Char('t')).trimmed();
      text += " " + locale.toString(dt.time(), timeFormat);
    }
    return text;
  }
  return locale.toString(dt, pattern);
}

QString FixedText(double number, int decimals) {
  // The locale in use (the system's unless a program chose another), without thousands separators.
  QLocale locale;
  locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
  return locale.toString(number, 'f', decimals);
}

}  // namespace hl
