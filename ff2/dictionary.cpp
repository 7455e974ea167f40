/*
 * Holds a table's layout. Fields and indexes are collected unchecked; Finish validates them,
 * assigns each field an offset after the null-flag bytes, fixes the record length and key lengths,
 * and builds the RecordPlan. AddField and AddIndex reset that state, so Finish must run again
 * after them. GetField and SetField convert between Value variants and a field's fixed-width
 * bytes, and they keep the null flag in step. ToStream writes the layout; ReadStream reads it
 * back, reruns Finish and rejects a stream whose stored offsets, record length or key lengths
 * differ from what Finish computes.
 */
#include "ff2/dictionary.h"

#include "ff2/coding.h"
#include "ff2/error.h"
#include "ff2/format.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace hlff2 {

namespace fmt = hlff2::format;

namespace {

// Finish's error messages spell out these limits (255, 32768, 128), so changing a constant also
// means changing its message.
constexpr size_t kMaxNameLength = 255;
constexpr uint32_t kMaxTextSize = 32768;
constexpr size_t kMaxIndexFields = 128;
constexpr uint32_t kMinPageKeys = 4;  // a B-tree page must hold at least this many keys

// What the stream reader throws; FromStream turns it into the engine's error.
struct StreamTruncated : std::runtime_error {
  explicit StreamTruncated(const std::string& what) : std::runtime_error(what) {}
};
using StreamReader = coding::ReaderBase<StreamTruncated>;

// The casts sign-extend 1- and 2-byte values; any width other than 1, 2 or 4 reads 8 bytes.
int64_t ReadSigned(const uint8_t* p, int width) {
  switch (width) {
    case 1: return static_cast<int8_t>(p[0]);
    case 2: return static_cast<int16_t>(fmt::DecodeFixed16(p));
    case 4: return fmt::DecodeInt32(p);
    default: return static_cast<int64_t>(fmt::DecodeFixed64(p));
  }
}

// Values are cut to the width without checking; SetField range-checks Int16 and Int32 beforehand.
void WriteSigned(uint8_t* p, int64_t v, int width) {
  switch (width) {
    case 1: p[0] = static_cast<uint8_t>(v); break;
    case 2: fmt::EncodeFixed16(p, static_cast<uint16_t>(v)); break;
    case 4: fmt::EncodeInt32(p, static_cast<int32_t>(v)); break;
    default: fmt::EncodeFixed64(p, static_cast<uint64_t>(v)); break;
  }
}

// Every conversion error carries the field's name in quotes at the front.
[[noreturn]] void BadValue(const FieldDef& f, const std::string& why) {
  throw Error("Field \"" + f.name + "\": " + why);
}

}  // namespace

// Both Finish and ReadStream gate on this, so a code outside the accepted set never becomes a
// stored FieldType.
bool IsKnownType(uint16_t c) {
  return c <= 5 || c == 7 || c == 8 || (c >= 18 && c <= 24);
}

// Text is as wide as its declared size. Every other type not listed, including every BLOB type,
// takes 8 bytes.
uint32_t FieldWidth(FieldType t, uint32_t size) {
  switch (t) {
    case FieldType::Boolean: return 1;
    case FieldType::Int16: return 2;
    case FieldType::Int32:
    case FieldType::AutoInc: return 4;
    case FieldType::Int64:
    case FieldType::Double:
    case FieldType::DateTime: return 8;
    case FieldType::Text: return size;
    default: return 8;  // BLOB types: the BLOBNum
  }
}

// A value outside the enum still gets a name: "Type" followed by its number.
std::string TypeName(FieldType t) {
  switch (t) {
    case FieldType::Boolean: return "Boolean";
    case FieldType::Int16: return "Int16";
    case FieldType::Int32: return "Int32";
    case FieldType::Int64: return "Int64";
    case FieldType::AutoInc: return "AutoInc";
    case FieldType::Double: return "Double";
    case FieldType::DateTime: return "DateTime";
    case FieldType::Text: return "Text";
    case FieldType::Blob: return "Blob";
    case FieldType::BlobMemo: return "BlobMemo";
    case FieldType::BlobGraphic: return "BlobGraphic";
    case FieldType::BlobFormatted: return "BlobFormatted";
    case FieldType::BlobOle: return "BlobOle";
    case FieldType::BlobTyped: return "BlobTyped";
    case FieldType::BlobFile: return "BlobFile";
  }
  return "Type" + std::to_string(static_cast<int>(t));
}

// Index 0 is the sequential access index: no fields and an 8-byte key. Finish rejects a dictionary
// whose first index is not this one.
Dictionary::Dictionary(uint32_t blockSize) : blockSize_(blockSize) {
  IndexDef seq;
  seq.name = kSequentialIndexName;
  seq.keyLength = 8;
  indexes_.push_back(seq);
}

// Size is kept only for Text; for any other type it is stored as 0, which FieldWidth ignores.
// Name, type and size are checked only by Finish.
Dictionary& Dictionary::AddField(const std::string& name, FieldType type, uint32_t size, bool required) {
  FieldDef f;
  f.name = name;
  f.type = type;
  f.size = type == FieldType::Text ? size : 0;
  f.required = required;
  fields_.push_back(f);
  finished_ = false;
  plan_ = {};
  return *this;
}

// Field names are resolved now, so the fields must be added before any index that uses them; an
// unknown name throws at once. Duplicate index names are caught later by Finish.
Dictionary& Dictionary::AddIndex(const std::string& name, const std::vector<std::string>& fieldNames,
                                 bool allowDuplicates) {
  IndexDef ix;
  ix.name = name;
  ix.allowDuplicates = allowDuplicates;
  for (const auto& fn : fieldNames) {
    int n = FieldNumber(fn);
    if (n < 0) throw Error("Index \"" + name + "\" names an unknown field \"" + fn + "\".");
    ix.fields.push_back(static_cast<uint16_t>(n));
  }
  indexes_.push_back(ix);
  finished_ = false;
  plan_ = {};
  return *this;
}

void Dictionary::Finish() {
  if (!fmt::IsValidBlockSize(blockSize_)) throw Error("Invalid block size: " + std::to_string(blockSize_) + ".");
  if (fields_.empty()) throw Error("A table needs at least one field.");
  if (fields_.size() > 4096) throw Error("A table may have at most 4096 fields.");
  // Offsets are handed out in field order after the null-flag bytes. With N flag bytes, an Int32
  // then a Text of 10 get offsets N and N+4, and the record length is N+14.
  uint32_t offset = NullFlagBytes();
  for (size_t i = 0; i < fields_.size(); ++i) {
    FieldDef& f = fields_[i];
    if (f.name.empty() || f.name.size() > kMaxNameLength)
      throw Error("Field " + std::to_string(i + 1) + " needs a name of 1 to 255 characters.");
    if (!IsKnownType(static_cast<uint16_t>(f.type)))
      throw Error("Field \"" + f.name + "\" has an unknown type.");
    if (f.type == FieldType::Text && (f.size == 0 || f.size > kMaxTextSize))
      throw Error("Text field \"" + f.name + "\" needs a size of 1 to 32768 bytes.");
    // Each name is compared with all earlier ones, so the first repeated name is reported.
    for (size_t j = 0; j < i; ++j)
      if (fields_[j].name == f.name) throw Error("Field name \"" + f.name + "\" is used twice.");
    f.offset = offset;
    offset += FieldWidth(f.type, f.size);
  }
  recordLength_ = offset;
  // A record that leaves no room for even one slot per block is rejected here, so perBlock is at
  // least 1 wherever a finished dictionary is used.
  if (RecordsPerBlock() < 1)
    throw Error("A record of " + std::to_string(recordLength_) + " bytes does not fit a block of " +
                std::to_string(blockSize_) + " bytes.");
  // The sequential index is forced back to its fixed key length and uniqueness, whatever was
  // stored or set.
  if (indexes_.empty() || !indexes_[0].fields.empty()) throw Error("Index 0 must be the sequential access index.");
  indexes_[0].keyLength = 8;
  indexes_[0].allowDuplicates = false;
  if (indexes_.size() > fmt::index::kMaxIndexes) throw Error("A table may have at most 255 indexes.");
  for (size_t i = 1; i < indexes_.size(); ++i) {
    IndexDef& ix = indexes_[i];
    if (ix.name.empty() || ix.name.size() > kMaxNameLength)
      throw Error("Index " + std::to_string(i) + " needs a name of 1 to 255 characters.");
    for (size_t j = 0; j < i; ++j)
      if (indexes_[j].name == ix.name) throw Error("Index name \"" + ix.name + "\" is used twice.");
    if (ix.fields.empty() || ix.fields.size() > kMaxIndexFields)
      throw Error("Index \"" + ix.name + "\" needs 1 to 128 fields.");
    uint32_t len = 0;
    for (uint16_t fn : ix.fields) {
      if (fn >= fields_.size()) throw Error("Index \"" + ix.name + "\" names an unknown field.");
      const FieldDef& f = fields_[fn];
      if (IsBlobType(f.type)) throw Error("BLOB field \"" + f.name + "\" cannot be part of index \"" + ix.name + "\".");
      // Each key part costs one byte plus the field's width. For example, Int32 plus Text(10)
      // gives (1+4) + (1+10) = 16.
      len += 1 + FieldWidth(f.type, f.size);
    }
    // The key must fit the uint16 keyLength, and an internal B-tree page must still hold
    // kMinPageKeys keys of that length.
    if (len > 0xFFFF || fmt::index::InternalCapacity(blockSize_, len) < kMinPageKeys)
      throw Error("The key of index \"" + ix.name + "\" is too long for a block of " + std::to_string(blockSize_) +
                  " bytes.");
    ix.keyLength = static_cast<uint16_t>(len);
  }
  // finished_ is set only after every check has passed and the plan is built, so a throwing Finish
  // leaves the dictionary unfinished.
  plan_ = detail::RecordPlan(*this);
  finished_ = true;
}

// A finished dictionary is validated again against the new size, so a size that a record or key
// does not fit throws here.
void Dictionary::SetBlockSize(uint32_t blockSize) {
  blockSize_ = blockSize;
  if (finished_) Finish();
}

int Dictionary::FieldNumber(const std::string& name) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].name == name) return static_cast<int>(i);
  return -1;
}

int Dictionary::IndexNumber(const std::string& name) const {
  for (size_t i = 0; i < indexes_.size(); ++i)
    if (indexes_[i].name == name) return static_cast<int>(i);
  return -1;
}

bool Dictionary::HasBlobFields() const {
  for (const auto& f : fields_)
    if (IsBlobType(f.type)) return true;
  return false;
}

// A slot holds the record after kRecordStart, but it is never smaller than kMinSlotSize; the
// deleted chain's link needs that room even when the record is shorter.
uint32_t Dictionary::RecLenPlusTrailer() const {
  return std::max<uint32_t>(fmt::data::kMinSlotSize, fmt::data::kRecordStart + recordLength_);
}

// Returns (blockSize - kFirstSlot) / slot size, or 0 for a block no larger than the block head;
// Finish rejects 0.
uint32_t Dictionary::RecordsPerBlock() const {
  if (blockSize_ <= fmt::data::kFirstSlot) return 0;
  return (blockSize_ - fmt::data::kFirstSlot) / RecLenPlusTrailer();
}

bool Dictionary::IsFieldNull(const uint8_t* record, int field) const {
  return fmt::record::IsNull(record, static_cast<uint32_t>(field));
}

// fields_.at throws for a bad field number. The field bytes are filled with kNullBlobFill for BLOB
// types and kNullFill otherwise, across the field's full width.
void Dictionary::SetFieldNull(uint8_t* record, int field) const {
  const FieldDef& f = fields_.at(field);
  fmt::record::SetNullFlag(record, static_cast<uint32_t>(field));
  std::memset(record + f.offset, IsBlobType(f.type) ? fmt::record::kNullBlobFill : fmt::record::kNullFill,
              FieldWidth(f.type, f.size));
}

namespace {

// Assignments that keep the value's memory when it already holds the kind (a text's buffer).
void AssignInt(Value& v, int64_t x) {
  if (auto p = std::get_if<int64_t>(&v)) *p = x;
  else v = x;
}

void AssignText(Value& v, const uint8_t* p, size_t n) {
  if (auto s = std::get_if<std::string>(&v)) s->assign(reinterpret_cast<const char*>(p), n);
  else v.emplace<std::string>(reinterpret_cast<const char*>(p), n);
}

}  // namespace

// Answers true for a null field, and the value becomes monostate; otherwise it answers false.
// Boolean comes back as an int64 0 or 1. Text runs up to its first zero byte, or the whole size
// when it has none. BLOB types come back as their stored 8-byte number.
bool Dictionary::GetField(const uint8_t* record, int field, Value& value) const {
  const FieldDef& f = fields_.at(field);
  if (IsFieldNull(record, field)) {
    if (!IsNull(value)) value = std::monostate{};
    return true;
  }
  const uint8_t* p = record + f.offset;
  switch (f.type) {
    case FieldType::Boolean: AssignInt(value, p[0] != 0); break;
    case FieldType::Int16: AssignInt(value, ReadSigned(p, 2)); break;
    case FieldType::Int32:
    case FieldType::AutoInc: AssignInt(value, ReadSigned(p, 4)); break;
    case FieldType::Int64: AssignInt(value, ReadSigned(p, 8)); break;
    case FieldType::Double: {
      const double d = std::bit_cast<double>(fmt::DecodeFixed64(p));
      if (auto x = std::get_if<double>(&value)) *x = d;
      else value = d;
      break;
    }
    case FieldType::DateTime: {
      const DateTime t{ReadSigned(p, 8)};
      if (auto x = std::get_if<DateTime>(&value)) *x = t;
      else value = t;
      break;
    }
    case FieldType::Text: {
      const void* end = std::memchr(p, 0, f.size);
      AssignText(value, p, end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - p) : f.size);
      break;
    }
    default: AssignInt(value, static_cast<int64_t>(fmt::DecodeFixed64(p))); break;
  }
  return false;
}

// A null Value clears the field through SetFieldNull. Every check below throws before any byte of
// the field is written, so a rejected value leaves the record as it was.
void Dictionary::SetField(uint8_t* record, int field, const Value& value) const {
  const FieldDef& f = fields_.at(field);
  if (IsNull(value)) {
    SetFieldNull(record, field);
    return;
  }
  uint8_t* p = record + f.offset;
  // Accepts an int64; a double only when it is whole and within ±9.2e18 (3.0 gives 3, while 3.5
  // throws); or a DateTime as its milliseconds. Any other kind throws.
  auto asInt = [&]() -> int64_t {
    if (auto i = std::get_if<int64_t>(&value)) return *i;
    if (auto d = std::get_if<double>(&value)) {
      if (std::nearbyint(*d) != *d || std::fabs(*d) > 9.2e18) BadValue(f, "the value is not a whole number.");
      return static_cast<int64_t>(*d);
    }
    if (auto t = std::get_if<DateTime>(&value)) return t->msSinceEpoch;
    BadValue(f, "the value does not fit a " + TypeName(f.type) + " field.");
  };
  auto checkRange = [&](int64_t v, int64_t lo, int64_t hi) {
    if (v < lo || v > hi) BadValue(f, std::to_string(v) + " is out of range.");
    return v;
  };
  switch (f.type) {
    // Any nonzero value is stored as 1.
    case FieldType::Boolean: p[0] = asInt() != 0; break;
    case FieldType::Int16: WriteSigned(p, checkRange(asInt(), INT16_MIN, INT16_MAX), 2); break;
    case FieldType::Int32:
    case FieldType::AutoInc: WriteSigned(p, checkRange(asInt(), INT32_MIN, INT32_MAX), 4); break;
    // Int64 needs no range check, since asInt already yields an int64.
    case FieldType::Int64: WriteSigned(p, asInt(), 8); break;
    case FieldType::Double: {
      double d;
      // An int64 is converted to double, which rounds values beyond 2^53.
      if (auto dv = std::get_if<double>(&value)) d = *dv;
      else if (auto iv = std::get_if<int64_t>(&value)) d = static_cast<double>(*iv);
      else BadValue(f, "the value does not fit a Double field.");
      fmt::EncodeFixed64(p, std::bit_cast<uint64_t>(d));
      break;
    }
    case FieldType::DateTime: {
      int64_t ms;
      if (auto t = std::get_if<DateTime>(&value)) ms = t->msSinceEpoch;
      else ms = asInt();
      WriteSigned(p, ms, 8);
      break;
    }
    case FieldType::Text: {
      // The record's own text is used where it holds one (no copy: a record is set field by field
      // for every insert).
      std::string made;
      const std::string* held = std::get_if<std::string>(&value);
      if (!held) made = ValueText(value);
      const std::string& s = held ? *held : made;
      // Text is zero-padded to the field size, so a text of exactly the size has no terminator;
      // GetField then reads the whole field. A zero byte inside the text is refused because
      // GetField would cut it there.
      if (s.size() > f.size)
        BadValue(f, "the text of " + std::to_string(s.size()) + " bytes is longer than the field's " +
                        std::to_string(f.size) + ".");
      if (std::memchr(s.data(), 0, s.size())) BadValue(f, "the text holds a zero byte.");
      std::memcpy(p, s.data(), s.size());
      std::memset(p + s.size(), 0, f.size - s.size());
      break;
    }
    default: {
      // A BLOB field takes only the int64 number; any other kind is refused.
      auto i = std::get_if<int64_t>(&value);
      if (!i) BadValue(f, "a BLOB field is set through its table.");
      fmt::EncodeFixed64(p, static_cast<uint64_t>(*i));
      break;
    }
  }
  // The null flag is cleared only after the value is written.
  fmt::record::ClearNullFlag(record, static_cast<uint32_t>(field));
}

// A null field gives an empty string; a BLOB field gives its number as reference text; every other
// field goes through ValueText.
std::string Dictionary::FieldText(const uint8_t* record, int field) const {
  Value v;
  if (GetField(record, field, v)) return {};
  if (IsBlobType(fields_.at(field).type)) return fmt::RefText(static_cast<uint64_t>(std::get<int64_t>(v)));
  return ValueText(v);
}

// The field order written here is the order ReadStream reads, so both must change together.
std::vector<uint8_t> Dictionary::ToStream() const {
  coding::Writer w;
  w.U32(fmt::stream::kDictMagic);
  w.U32(blockSize_);
  w.U32(static_cast<uint32_t>(FileCount()));
  w.U32(recordLength_);
  w.U16(static_cast<uint16_t>(fields_.size()));
  for (const auto& f : fields_) {
    w.Str16(f.name);
    w.U16(static_cast<uint16_t>(f.type));
    w.U32(f.size);
    w.U8(f.required ? 1 : 0);
    w.U32(f.offset);
  }
  w.U16(static_cast<uint16_t>(indexes_.size()));
  for (const auto& ix : indexes_) {
    w.Str16(ix.name);
    w.U8(ix.allowDuplicates ? 1 : 0);
    w.U16(ix.keyLength);
    w.U16(static_cast<uint16_t>(ix.fields.size()));
    for (uint16_t fn : ix.fields) w.U16(fn);
  }
  return std::move(w.Bytes());
}

// Only truncation is translated; Errors thrown while reading, and by Finish, pass through
// unchanged.
Dictionary Dictionary::FromStream(const uint8_t* bytes, size_t size) {
  try {
    return ReadStream(bytes, size);
  } catch (const StreamTruncated&) {
    throw Error("The data dictionary is truncated.");
  }
}

Dictionary Dictionary::ReadStream(const uint8_t* bytes, size_t size) {
  StreamReader r(bytes, size);
  if (r.U32() != fmt::stream::kDictMagic) throw Error("The data dictionary stream is not in a known form.");
  // The constructor's sequential index is dropped below, where the stored index list replaces it.
  Dictionary d(r.U32());
  // Only a stored file count of 1 is read.
  if (r.U32() != 1) throw Error("Tables kept in more than one file are not supported.");
  uint32_t recordLength = r.U32();
  uint16_t nf = r.U16();
  for (uint16_t i = 0; i < nf; ++i) {
    FieldDef f;
    f.name = r.Str16();
    uint16_t type = r.U16();
    if (!IsKnownType(type)) throw Error("The data dictionary names an unknown field type " + std::to_string(type) + ".");
    f.type = static_cast<FieldType>(type);
    f.size = r.U32();
    f.required = r.U8() != 0;
    f.offset = r.U32();
    d.fields_.push_back(f);
  }
  uint16_t ni = r.U16();
  d.indexes_.clear();
  for (uint16_t i = 0; i < ni; ++i) {
    IndexDef ix;
    ix.name = r.Str16();
    ix.allowDuplicates = r.U8() != 0;
    ix.keyLength = r.U16();
    uint16_t n = r.U16();
    for (uint16_t k = 0; k < n; ++k) ix.fields.push_back(r.U16());
    d.indexes_.push_back(ix);
  }
  // Recompute and compare: a stream whose layout differs from what we compute is not ours.
  Dictionary check = d;
  // Finish also applies every validation rule to the read definitions, so a stream naming a bad
  // field or index throws here.
  check.Finish();
  if (check.recordLength_ != recordLength) throw Error("The data dictionary's record length does not match its fields.");
  for (size_t i = 0; i < d.fields_.size(); ++i)
    if (check.fields_[i].offset != d.fields_[i].offset)
      throw Error("The data dictionary's field offsets do not match its fields.");
  for (size_t i = 0; i < d.indexes_.size(); ++i)
    if (check.indexes_[i].keyLength != d.indexes_[i].keyLength)
      throw Error("The data dictionary's key lengths do not match its indexes.");
  // check is returned rather than d, because only check is finished and carries a RecordPlan.
  return check;
}

// Equality is byte equality of the streams, so the block size, required flags, offsets and every
// index definition all count.
bool Dictionary::operator==(const Dictionary& o) const {
  return ToStream() == o.ToStream();
}

// Compares only names, types and sizes, field by field in order; required flags, offsets, block
// size and indexes are ignored.
bool SameFields(const Dictionary& a, const Dictionary& b) {
  if (a.FieldCount() != b.FieldCount()) return false;
  for (int i = 0; i < a.FieldCount(); ++i) {
    const FieldDef& x = a.Field(i);
    const FieldDef& y = b.Field(i);
    if (x.name != y.name || x.type != y.type || x.size != y.size) return false;
  }
  return true;
}

}  // namespace hlff2
