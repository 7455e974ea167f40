#pragma once
// Date-time values as the programs keep them: a day count with a fraction for the time of day,
// counted from 1899-12-30, so 0 means "no date" and 1.5 is noon of 1899-12-31. The settings file,
// the log and the archive names all use the dotted forms below.

#include <QDateTime>
#include <QString>

#include <functional>

namespace hl {

using DateTime = double;

// The clock every part reads. Tests replace it to stand at a chosen moment (midnight, month end).
using ClockFunction = std::function<QDateTime()>;
void SetClock(ClockFunction clock);  // empty function: the real clock again
QDateTime CurrentDateTime();

DateTime Now();
DateTime Today();  // Now() without its time of day

DateTime ToDateTime(const QDateTime& value);
QDateTime ToQDateTime(DateTime value);  // rounded to the millisecond

// "yyyy.mm.dd hh.nn.ss"; the space and the time are left out when hours, minutes and seconds are
// all 0 (the first second of the day).
QString FormatStamp(DateTime value);
// Reads "yyyy.mm.dd" or "yyyy.mm.dd hh.nn.ss" (or "hh.nn"); 0 when the text cannot be read.
DateTime ParseStamp(const QString& text);
// The time of day as "hh.nn.ss".
QString FormatClock(DateTime value);
// Reads "hh.nn.ss" or "hh.nn" into a fraction of a day; 0 when the text cannot be read or is empty.
DateTime ParseClock(const QString& text);
// The value in the machine's own date and time settings; empty when the value is 0 or less.
// "c" is the short date, then the long time unless the time is exactly midnight; any other pattern
// is a Qt date-time pattern.
QString FormatIfDated(const QString& pattern, DateTime value);
// Fixed-point text with the given count of decimals, the locale's decimal separator and no
// thousands separator ("1234.50", not "1,234.50").
QString FixedText(double number, int decimals);

}  // namespace hl
