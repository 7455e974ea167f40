#pragma once
// The record plan of a table's dictionary: tidying records, making index keys and filling automatic
// increment fields, with the per-field look-ups done once.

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
  // As the engine inserts: each automatic increment field that is null gets the value after
  // `last`, and the greatest value of these fields is answered. Throws Error when the values have
  // run out.
  int32_t AssignAutoInc(uint8_t* record, int32_t last) const;

 private:
  enum class Kind : uint8_t { kPlain, kText, kBoolean, kSigned, kDouble };
  struct Part {
    uint32_t field;
    uint32_t offset;
    uint32_t width;
    Kind kind;
    uint8_t nullFill;
  };
  uint32_t fieldCount_ = 0;
  uint32_t recordLength_ = 0;
  std::vector<Part> tidy_;               // every field, in order (null ones are filled, texts cleared after their end)
  std::vector<std::vector<Part>> keys_;  // the fields of each index, in key order
  std::vector<std::pair<uint32_t, std::string>> autoInc_;  // automatic increment fields: number, name
};

}  // namespace detail
}  // namespace hlff2
