/*
 * Holds caption/value pairs in a vector and finds them by linear search. SetValue overwrites a row
 * in place so its position is kept, or appends a new one. Value gives an empty string for a
 * missing caption, so Has is the way to tell missing from empty.
 */
#include "status/status_rows.h"

namespace hl {

void StatusRows::SetValue(const QString& caption, const QString& value) {
  for (auto& row : rows_) {
    if (row.first == caption) {
      row.second = value;
      return;
    }
  }
  rows_.append({caption, value});
}

QString StatusRows::Value(const QString& caption) const {
  for (const auto& row : rows_)
    if (row.first == caption) return row.second;
  return {};
}

bool StatusRows::Has(const QString& caption) const {
  for (const auto& row : rows_)
    if (row.first == caption) return true;
  return false;
}

}  // namespace hl
