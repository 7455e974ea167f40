/*
 * Holds the table of repair codes, indexed by code number, and turns their texts into report
 * lines. CodeInfo checks the range of a code and falls back to the empty entry 0, so
 * ErrorSeverity, ErrorText and FixText never index outside the table. FormatText fills the
 * placeholders from the values in order. ErrorText and FixText first pick the code's text, and a
 * missing fix text gives an empty string.
 */
#include "repair/repair_codes.h"

namespace hlrepair {

namespace {

// Shared by the BLOB codes 34 to 40.
constexpr const char* kBLOBFixText =
    "BLOB reference set to null (field \"%s\", key fields: [%s], record %d of data block %d).";

// Indexed directly by code number, so entry n must stay at position n; entry 0 is the empty
// fallback that CodeInfo returns for codes outside 1..43. The severity is what HandleError folds
// into a run's worst severity, and it does not depend on the fix text: code 2 has a fix text but
// severity svNone, while code 41 has none and is svUnsalvageable.
const RepairCode kCodes[kLastCode + 1] = {
    /* 0, unused */ {"", nullptr, svNone},
    /* 1 */ {"Unknown block type: %d.", "Block %d marked as a free block", svFixInPlace},
    /* 2 */ {"Invalid block reference, Next Block points to block %d.", "NextBlock set to value %d.", svNone},
    /* 3 */ {"Invalid block reference, DataDict points to block %d.", nullptr, svNone},
    /* 4 */ {"Invalid internal block number. Should be %d but is set to %d.", "ThisBlock set to value %d.", svFixInPlace},
    /* 5 */ {"Invalid block size: %d.", nullptr, svNone},
    /* 6 */ {"File header DataDictBlockNum does not point to a data dictionary.", nullptr, svNone},
    /* 7 */ {"Invalid %s, value: %d:%d.", nullptr, svPack},
    /* 8 */ {"Record count is %d but FirstDataBlock does not point to a data block.", nullptr, svPack},
    /* 9 */ {"Invalid block reference, FirstDataBlock points to non-data block %d.", nullptr, svPack},
    /* 10 */ {"Invalid block reference, FirstFreeBlock points to active block %d.", nullptr, svPack},
    /* 11 */
    {"Invalid sequential access index flag in file header, value: %d.", "Sequential index flag set to value %d.",
     svFixInPlace},
    /* 12 */ {"Invalid block reference, IndexHeaderBlockNum points to non-index block %d.", nullptr, svPack},
    /* 13 */ {"Record count is %d but LastDataBlock does not point to a data block.", nullptr, svPack},
    /* 14 */
    {"Invalid block reference, LastDataBlock points to non-data block %d", "Last Data Block set to value %d.", svPack},
    /* 15 */
    {"Invalid Log2 block size. For block size %d, expected %d but actual value is %d.",
     "Log 2 block size set to value %d.", svFixInPlace},
    /* 16 */
    {"Invalid Used Blocks count. Calculated as %d but actual value is %d.", "Used block count set to value %d.",
     svFixInPlace},
    /* 17 */ {"Index header contains %d rows but there are %d indices in the dictionary.", nullptr, svPack},
    /* 18 */
    {"Index header row %d specifies key length of %d but dictionary specifies key length of %d", nullptr, svPack},
    /* 19 */
    {"Index header row %d specifies the index contains %d keys but there are %d records in the table.", nullptr,
     svPack},
    /* 20 */ {"No root page specified for row %d of index header", nullptr, svPack},
    /* 21 */ {"Root page reference in row %d of index header does not point to an index block", nullptr, svPack},
    /* 22 */ {"Row 0 of index header does not have \"keys are reference numbers\" flag set", nullptr, svPack},
    /* 23 */
    {"Dictionary indicates index %d allows duplicate keys but the row %d in the index header does not have this "
     "flag set",
     nullptr, svPack},
    /* 24 */ {"Index block previous page reference points to non-index block %d", nullptr, svPack},
    /* 25 */ {"Key %d of leaf index block %d (index %d) references block %d", nullptr, svPack},
    /* 26 */
    {"Key %d of leaf index block %d (index %d) points to data block %d but that block is not a data block.  The "
     "refNum for that key is %d:%d. %s",
     nullptr, svPack},
    /* 27 */
    {"Key %d of leaf index block %d (index %d) points to data block %d. The RefNum (%d:%d) is invalid for that data "
     "block.",
     nullptr, svPack},
    /* 28 */
    {"Key %d of internal index block %d (index %d) points to index block %d but that block is not an index block.  "
     "The refNum for that key is %d:%d. %s",
     nullptr, svPack},
    /* 29 */
    {"Key %d of internal index block %d (index %d) points to data block %d. The RefNum (%d:%d) is invalid for that "
     "data block.",
     nullptr, svPack},
    /* 30 */
    {"Header of data block %d says record count is %d but it is listed as %d records per block in the file header",
     "Record count in data block %d set to %d.", svFixInPlace},
    /* 31 */
    {"Header of data block %d says record length is %d but it is listed as %d in the data dictionary",
     "Record length in data block %d set to %d.", svFixInPlace},
    /* 32 */
    {"Header of data block %d points to next data block %d but that block is not a data block", nullptr, svPack},
    /* 33 */
    {"Header of data block %d points to previous data block %d but that block is not a data block", nullptr, svPack},
    /* 34 */
    {"The BLOB is marked as deleted (BLOB field \"%s\", BLOB refnum %d:%d, key fields: %s, record %d of data block "
     "%d)",
     kBLOBFixText, svPack},
    /* 35 */
    {"A content block has an invalid signature (BLOB field \"%s\", BLOB refnum %d:%d, key fields: [%s], record %d "
     "of data block %d)",
     kBLOBFixText, svPack},
    /* 36 */
    {"A content segment has an invalid signature (BLOB field \"%s\", BLOB refnum %d:%d, key fields: [%s], record %d "
     "of data block %d)",
     kBLOBFixText, svPack},
    /* 37 */
    {"Invalid BLOB reference number (BLOB field \"%s\", BLOB refnum %d:%d, key fields: [%s], record %d (base 0) of "
     "data block %d)",
     kBLOBFixText, svPack},
    /* 38 */
    {"Invalid BLOB lookup segment reference number (BLOB field \"%s\", BLOB refnum %d:%d, key fields: [%s], record "
     "%d (base 0) of data block %d)",
     kBLOBFixText, svPack},
    /* 39 */
    {"Invalid BLOB content segment reference number (BLOB field \"%s\", BLOB refnum %d:%d, key fields: [%s], record "
     "%d (base 0) of data block %d)",
     kBLOBFixText, svPack},
    /* 40 */
    {"Invalid BLOB header signature (BLOB field \"%s\", BLOB refnum %d:%d, key fields: [%s], record %d (base 0) of "
     "data block %d)",
     kBLOBFixText, svPack},
    /* 41 */ {"Could not pack table: %s", nullptr, svUnsalvageable},
    /* 42 */
    {"There are data blocks that are not part of the used data block chain",
     "Orphaned data blocks added to used block chain.", svFixInPlace},
    /* 43 */ {"There are breaks in the chain of used data blocks", "Used data block chain repaired.", svFixInPlace},
};

}  // namespace

const RepairCode& CodeInfo(int code) {
  // Codes below kFirstCode or above kLastCode, such as 0, -1 or 44, get entry 0, whose error text
  // is empty and whose fix text is null, so callers may pass any int.
  if (code < kFirstCode || code > kLastCode) return kCodes[0];
  return kCodes[code];
}

// An unknown code yields svNone, so it never raises a run's worst severity.
Severity ErrorSeverity(int code) { return CodeInfo(code).severity; }

// Walks the text once and takes one value for each %d or %s, in order; values left over are
// ignored. For example, the text of code 4 with {7, 9} gives "Invalid internal block number.
// Should be 7 but is set to 9."
std::string FormatText(const char* text, const ReportValues& values) {
  std::string out;
  size_t next = 0;
  for (const char* p = text; *p; ++p) {
    // A '%' followed by anything other than d, s or '%' is copied as it stands. At the end of the
    // text p[1] is the terminator, so a trailing '%' is copied too and the loop then stops.
    if (*p != '%' || (p[1] != 'd' && p[1] != 's' && p[1] != '%')) {
      out += *p;
      continue;
    }
    // Steps onto the conversion letter so that the loop's own increment moves past it; "%%" takes
    // no value.
    ++p;
    if (*p == '%') {
      out += '%';
      continue;
    }
    // The value index advances even after the values have run out, so every later placeholder is
    // also treated as missing.
    const ReportValue* v = next < values.size() ? &values[next] : nullptr;
    ++next;
    if (*p == 'd') {
      // %d accepts either alternative: an integer is written in decimal, a string as it stands,
      // and a missing value as 0.
      if (v && std::holds_alternative<int32_t>(*v)) out += std::to_string(std::get<int32_t>(*v));
      else if (v) out += std::get<std::string>(*v);
      else out += '0';
    } else if (v) {
      // %s writes a string as it stands and an integer in decimal; a missing value writes nothing.
      if (std::holds_alternative<std::string>(*v)) out += std::get<std::string>(*v);
      else out += std::to_string(std::get<int32_t>(*v));
    }
  }
  return out;
}

// An unknown code has an empty error text, so the result is empty.
std::string ErrorText(int code, const ReportValues& values) { return FormatText(CodeInfo(code).errorText, values); }

// A null fix text, as for code 3 or any unknown code, gives an empty string without formatting.
std::string FixText(int code, const ReportValues& values) {
  const char* text = CodeInfo(code).fixText;
  return text ? FormatText(text, values) : std::string();
}

}  // namespace hlrepair
