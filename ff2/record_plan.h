#pragma once
// The record plan of a table's dictionary: writing records from their values, tidying records,
// making index keys and filling automatic increment fields, with the per-field look-ups done once.

#include "ff2/value.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hlff2 {

class Dictionary;

namespace detail {

// How the engine puts a record into its written form, makes its index keys and fills its automatic
// increment fields, for one dictionary: what is looked up field by field (widths, kinds, the fields
// of each index) is laid out once, when the dictionary is finished, and texts are measured eight
// bytes at a time. A finished Dictionary holds its plan (Dictionary::Plan); Dictionary::Tidy and
// Dictionary::MakeKey are this plan's.
class RecordPlan {
 public:
  RecordPlan() = default;  // of no fields: for a dictionary not yet finished
  // REQUIRES: dict is finished (its offsets and key lengths computed).
  explicit RecordPlan(const Dictionary& dict);
  // Null fields filled, text zero-padded after its end, booleans 0 or 1, no null flags beyond the
  // last field.
  void Tidy(uint8_t* record) const;
  // The record at from, tidied, into record (RecordLength bytes; the two do not overlap or are the same).
  void TidyCopy(const uint8_t* from, uint8_t* record) const;
  // The key of an index for a record: each field a byte 0 (null) or 1, then its value in a form
  // whose order memcmp keeps. Index 0 has no fields: nothing is written. Throws std::out_of_range
  // for an index the dictionary does not have.
  void MakeKey(const uint8_t* record, int index, uint8_t* key) const;
  // The keys of every field index (1 on) for a record, one after the other in index order, into
  // keys (KeysLength bytes): index i's at KeyOffset(i), as MakeKey makes it.
  void MakeKeys(const uint8_t* record, uint8_t* keys) const;
  uint32_t KeysLength() const { return keysLength_; }
  uint32_t KeyOffset(int index) const { return keyOffsets_.at(static_cast<size_t>(index)); }
  // As the engine inserts a record of values (one per field): writes them over `record`, which
  // holds the record with every field null (its bytes filled as for null), as
  // Dictionary::SetField would field by field, in field order (dict is the dictionary of this
  // plan). BLOB fields are left null; their values are only checked: bytes or text of at most
  // maxBlob bytes. Then a required field (other than an automatic increment one) left null is
  // refused. Throws Error as SetField does, "Field \"<name>\": a BLOB field takes bytes or text.",
  // "A BLOB may hold at most 2147483647 bytes." and "Field \"<name>\" must have a value.".
  void Encode(const Dictionary& dict, const Value* values, uint8_t* record, uint64_t maxBlob) const;
  // Refuses a record that leaves a required field (other than an automatic increment one) null:
  // throws Error "Field \"<name>\" must have a value.".
  void CheckRequired(const uint8_t* record) const;
  // As the engine inserts: each automatic increment field that is null gets the value after
  // `last`, and the greatest value of these fields is answered. Throws Error when the values have
  // run out.
  int32_t AssignAutoInc(uint8_t* record, int32_t last) const;

 private:
  enum class Kind : uint8_t { kPlain, kText, kBoolean, kSigned, kDouble };
  // How Encode writes a value of a field's usual kind (others go through Dictionary::SetField).
  enum class Put : uint8_t { kBoolean, kInt16, kInt32, kInt64, kDouble, kDateTime, kText, kBlob };
  struct Part {
    uint32_t field;
    uint32_t offset;
    uint32_t width;
    Kind kind;
    uint8_t nullFill;
    Put put;
  };
  // The key of the parts [part, end) into key.
  static void KeyOf(const Part* part, const Part* end, const uint8_t* record, uint8_t* key);

  uint32_t fieldCount_ = 0;
  uint32_t recordLength_ = 0;
  std::vector<Part> tidy_;               // every field, in order (null ones are filled, texts cleared after their end)
  std::vector<std::vector<Part>> keys_;  // the fields of each index, in key order
  std::vector<Part> allKeys_;            // the fields of every index from 1 on, in index and key order
  std::vector<uint32_t> keyOffsets_;     // by index: where its key starts among all of them
  uint32_t keysLength_ = 0;
  std::vector<std::pair<uint32_t, std::string>> required_;  // required fields (not AutoInc): number, name
  std::vector<std::pair<uint32_t, std::string>> autoInc_;  // automatic increment fields: number, name
};

}  // namespace detail
}  // namespace hlff2
