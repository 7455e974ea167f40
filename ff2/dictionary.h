#pragma once
// The data dictionary of a table: its fields, its indexes, the record layout and the block size.
// It is stored in the table file as the "DICT" stream (see docs/ff2-format.md for the bytes).
//
// Record layout (the bytes that follow the deletion mark of a slot): a null-flag bitmap of
// ceil(FieldCount / 8) bytes (bit i of byte i / 8 set = field i is null), then every field at its
// fixed offset with its fixed width. Index 0 is always the sequential access index, whose keys are
// the records' reference numbers; indexes 1 and on are defined over fields.

#include "ff2/format.h"
#include "ff2/record_plan.h"
#include "ff2/value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hlff2 {

// Our field type codes. 18 through 24 are the BLOB types; a BLOB field holds an 8-byte BLOBNum.
enum class FieldType : uint16_t {
  Boolean = 0,     // 1 byte, 0 or 1
  Int16 = 1,       // 2 bytes
  Int32 = 2,       // 4 bytes
  Int64 = 3,       // 8 bytes
  AutoInc = 4,     // 4 bytes; filled from the header's LastAutoIncValue when inserted as null
  Double = 5,      // 8 bytes, IEEE 754
  DateTime = 7,    // 8 bytes, milliseconds since 1970-01-01 UTC
  Text = 8,        // `size` bytes of UTF-8, zero-padded
  Blob = 18,       // binary
  BlobMemo = 19,   // text
  BlobGraphic = 20,
  BlobFormatted = 21,
  BlobOle = 22,
  BlobTyped = 23,
  BlobFile = 24,
};

inline bool IsBlobType(FieldType t) {
  auto c = static_cast<uint16_t>(t);
  return c >= 18 && c <= 24;
}
bool IsKnownType(uint16_t code);
// Bytes the field takes in a record (Text: its size; BLOBs: 8).
uint32_t FieldWidth(FieldType t, uint32_t size);
std::string TypeName(FieldType t);  // "Boolean", "Int32", "Text", "BlobMemo", ...

struct FieldDef {
  std::string name;
  FieldType type = FieldType::Int32;
  uint32_t size = 0;       // Text: maximum bytes; ignored otherwise
  bool required = false;   // a record may not be inserted with the field null
  uint32_t offset = 0;     // within the record; computed by Dictionary::Finish
};

struct IndexDef {
  std::string name;
  std::vector<uint16_t> fields;   // field numbers, in key order (empty for index 0)
  bool allowDuplicates = false;
  uint16_t keyLength = 0;         // computed by Dictionary::Finish (8 for index 0)
};

class Dictionary {
 public:
  static constexpr const char* kSequentialIndexName = "Sequential Access Index";

  // An empty dictionary holding only the sequential access index, for the given block size.
  explicit Dictionary(uint32_t blockSize = 4096);

  // Building. AddField/AddIndex then Finish, which computes offsets, the record length and key
  // lengths and checks the whole (names unique and non-empty, BLOB fields not indexed, a record
  // and a key fit a block). Throws Error with what is wrong.
  Dictionary& AddField(const std::string& name, FieldType type, uint32_t size = 0, bool required = false);
  Dictionary& AddIndex(const std::string& name, const std::vector<std::string>& fieldNames, bool allowDuplicates);
  void Finish();

  uint32_t BlockSize() const { return blockSize_; }
  void SetBlockSize(uint32_t blockSize);  // re-checks when finished
  int FileCount() const { return 1; }     // everything is kept in the one table file

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  const FieldDef& Field(int i) const { return fields_.at(i); }
  const std::vector<FieldDef>& Fields() const { return fields_; }
  int FieldNumber(const std::string& name) const;  // -1 when there is none (names match exactly)
  int IndexCount() const { return static_cast<int>(indexes_.size()); }
  const IndexDef& Index(int i) const { return indexes_.at(i); }
  const std::vector<IndexDef>& Indexes() const { return indexes_; }
  int IndexNumber(const std::string& name) const;  // -1 when there is none
  bool HasBlobFields() const;

  uint32_t NullFlagBytes() const { return format::record::NullFlagBytes(static_cast<uint32_t>(fields_.size())); }
  uint32_t RecordLength() const { return recordLength_; }
  // Bytes of one record slot: the deletion mark and the record (at least 9).
  uint32_t RecLenPlusTrailer() const;
  uint32_t RecordsPerBlock() const;

  // Reading and changing a field of a record (record = the bytes after the slot's mark).
  // GetField answers whether the field is null; when it is not, value is set: integers (and
  // Boolean) as int64_t, Double as double, Text as std::string, DateTime as DateTime, and a BLOB
  // field as its BLOBNum in an int64_t.
  bool GetField(const uint8_t* record, int field, Value& value) const;
  bool IsFieldNull(const uint8_t* record, int field) const;
  void SetFieldNull(uint8_t* record, int field) const;
  // Writes a non-BLOB value (converted to the field's type; null sets the flag) or, for a BLOB
  // field, an int64_t BLOBNum. Numbers, date-times and text take values of their kind (whole
  // doubles and date-times fit integer fields, integers Double ones, and any value is written as
  // its text into a Text field); text is not read as a number or date here (the layers that read
  // text do that). Throws Error when the value does not fit the field.
  void SetField(uint8_t* record, int field, const Value& value) const;
  // The text form of a field's value in a record: "" for null; BLOB fields show their BLOBNum
  // as "high:low".
  std::string FieldText(const uint8_t* record, int field) const;

  // Puts record bytes into the form the engine writes: null fields filled, text zero-padded after
  // its end, booleans 0 or 1, no null flags beyond the last field.
  void Tidy(uint8_t* record) const { plan_.Tidy(record); }

  // The key of index i (i >= 1) for a record: KeyLength bytes that compare with memcmp in key
  // order (each field: one byte 0 for null / 1 for a value, then the value's order-preserving form).
  void MakeKey(const uint8_t* record, int index, uint8_t* key) const { plan_.MakeKey(record, index, key); }

  // How records of this dictionary are tidied, keyed and given their automatic increment values:
  // laid out by Finish (empty while the dictionary is being built).
  const detail::RecordPlan& Plan() const { return plan_; }

  // The stream form stored in the "DICT" stream blocks, and reading it back. FromStream throws
  // Error when the bytes do not hold a dictionary.
  std::vector<uint8_t> ToStream() const;
  static Dictionary FromStream(const uint8_t* bytes, size_t size);

  bool operator==(const Dictionary& o) const;

 private:
  static Dictionary ReadStream(const uint8_t* bytes, size_t size);

  uint32_t blockSize_;
  std::vector<FieldDef> fields_;
  std::vector<IndexDef> indexes_;
  uint32_t recordLength_ = 0;
  bool finished_ = false;
  detail::RecordPlan plan_;
};

// True when both have the same fields (names, types and sizes) in the same order, so a record of
// one can be stored in the other.
bool SameFields(const Dictionary& a, const Dictionary& b);

}  // namespace hlff2
