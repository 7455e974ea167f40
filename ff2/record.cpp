// Record: one record's values, by field number or name.
#include "ff2/table.h"

namespace hlff2 {

// Starts with one empty Value per field of the dictionary, so field numbers index values_
// directly.
Record::Record(std::shared_ptr<const Dictionary> dict) : dict_(std::move(dict)), values_(dict_->FieldCount()) {}

// A negative number from FieldNumber means the name is unknown; it becomes an Error that names it.
static int FieldOrThrow(const Dictionary& d, const std::string& name) {
  int n = d.FieldNumber(name);
  if (n < 0) throw Error("The table has no field \"" + name + "\".");
  return n;
}

const Value& Record::Get(const std::string& name) const { return values_.at(FieldOrThrow(*dict_, name)); }

void Record::NoField(int field) { throw Error("The table has no field number " + std::to_string(field) + "."); }

// An out-of-range number throws before anything is written; returning *this lets calls chain, as
// in Set("Employee", ...).Set("In", ...).
Record& Record::Set(int field, Value v) {
  if (field < 0 || field >= FieldCount()) NoField(field);
  values_[field] = std::move(v);
  return *this;
}

Record& Record::Set(const std::string& name, Value v) { return Set(FieldOrThrow(*dict_, name), std::move(v)); }

// A BlobMemo field holding Bytes returns those bytes as text unchanged; every other value goes
// through ValueText.
std::string Record::Text(int field) const {
  const Value& v = values_.at(field);
  if (dict_->Field(field).type == FieldType::BlobMemo) {
    if (auto b = std::get_if<Bytes>(&v)) return std::string(b->begin(), b->end());
  }
  return ValueText(v);
}

}  // namespace hlff2
