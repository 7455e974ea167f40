#pragma once
// The repair codes: every problem that verify and repair can find in a table file has a code from
// 1 to 43 with an error text, an optional fix text and a severity. This is the one table of them;
// the block checks, the file interface, the engine and the report all look codes up here.
//
// Texts are format strings: each %d takes the next value as a 32-bit integer, each %s the next
// value as a string.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace hlrepair {

// What it takes to mend a problem.
enum Severity : int {
  svNone = 0,           // no automatic fix
  svFixInPlace = 1,     // the repair mends it in place
  svPack = 2,           // the table must be packed
  svUnsalvageable = 3,
};

// The codes by name.
enum RepairCodeId : int {
  rcUnknownBlockType = 1,
  rcBadNextBlock = 2,
  rcBadDataDict = 3,
  rcBadThisBlock = 4,
  rcBadBlockSize = 5,
  rcNoDataDict = 6,
  rcBadReference = 7,
  rcNoFirstDataBlock = 8,
  rcBadFirstDataBlock = 9,
  rcBadFirstFreeBlock = 10,
  rcBadSequentialIndexFlag = 11,
  rcBadIndexHeaderBlock = 12,
  rcNoLastDataBlock = 13,
  rcBadLastDataBlock = 14,
  rcBadLog2BlockSize = 15,
  rcBadUsedBlocks = 16,
  rcIndexRowCount = 17,
  rcIndexKeyLength = 18,
  rcIndexKeyCount = 19,
  rcNoRootPage = 20,
  rcBadRootPage = 21,
  rcNoKeysAreRefsFlag = 22,
  rcNoDuplicatesFlag = 23,
  rcBadPrevPage = 24,
  rcLeafKeyBlock = 25,
  rcLeafKeyNotData = 26,
  rcLeafKeyBadRefNum = 27,
  rcInternalKeyNotIndex = 28,
  rcInternalKeyBadRefNum = 29,
  rcDataRecordCount = 30,
  rcDataRecordLength = 31,
  rcDataBadNext = 32,
  rcDataBadPrev = 33,
  rcBLOBDeleted = 34,
  rcBLOBContentBlock = 35,
  rcBLOBContentSegment = 36,
  rcBLOBBadRef = 37,
  rcBLOBBadLookupRef = 38,
  rcBLOBBadContentRef = 39,
  rcBLOBBadHeader = 40,
  rcPackFailed = 41,
  rcOrphanDataBlocks = 42,
  rcBrokenDataChain = 43,
};

constexpr int kFirstCode = 1;
constexpr int kLastCode = 43;

struct RepairCode {
  const char* errorText;
  const char* fixText;  // nullptr: no fix text
  Severity severity;
};

// The entry of a code; an empty entry of severity svNone for a code outside 1..43.
const RepairCode& CodeInfo(int code);
// ErrorSeverity[code].
Severity ErrorSeverity(int code);

// A value filled into a text: an integer for %d, a string for %s.
using ReportValue = std::variant<int32_t, std::string>;
using ReportValues = std::vector<ReportValue>;

// Fills %d and %s from the values in order (a missing value gives 0 or ""), "%%" gives "%".
std::string FormatText(const char* text, const ReportValues& values);
std::string ErrorText(int code, const ReportValues& values);
// "" when the code has no fix text.
std::string FixText(int code, const ReportValues& values);

}  // namespace hlrepair
