#include "ff2/record_plan.h"

#include "ff2/dictionary.h"
#include "ff2/error.h"
#include "ff2/format.h"
#include "ff2/text_length.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

namespace hlff2::detail {

namespace fmt = hlff2::format;

namespace {

// Zero-fills a text field of w bytes after its first zero byte (the whole field is text when it
// has none), eight bytes at a time: texts are short, and a library call for each costs more.
// The bytes are read from `from` and written to `p` (the same field of a copy of the record, or
// the same bytes): bytes just copied into the record are not read back while the copy is still in
// the processor's store buffer, where a load across two of its stores must wait for them.
inline void ClearAfterText(const uint8_t* from, uint8_t* p, uint32_t w) {
  uint32_t i = static_cast<uint32_t>(TextLengthByWords(from, w));
  if constexpr (std::endian::native == std::endian::little) {
    // The word the text ends in keeps its bytes before the end; the words after it are zero.
    const uint32_t word = i & ~7u;
    if (word + 8 <= w) {
      uint64_t x;
      std::memcpy(&x, from + word, 8);
      const uint32_t keep = i - word;
      x &= keep ? ~uint64_t{0} >> (64 - 8 * keep) : 0;
      std::memcpy(p + word, &x, 8);
      const uint64_t none = 0;
      for (i = word + 8; i + 8 <= w; i += 8) std::memcpy(p + i, &none, 8);
    }
  }
  for (; i < w; ++i) p[i] = 0;
}

}  // namespace

RecordPlan::RecordPlan(const Dictionary& dict)
    : fieldCount_(static_cast<uint32_t>(dict.FieldCount())), recordLength_(dict.RecordLength()) {
  auto part = [&](int i) {
    const FieldDef& f = dict.Field(i);
    Part p{static_cast<uint32_t>(i), f.offset, FieldWidth(f.type, f.size), Kind::kPlain,
           IsBlobType(f.type) ? fmt::record::kNullBlobFill : fmt::record::kNullFill, Put::kBlob};
    switch (f.type) {
      case FieldType::Text: p.kind = Kind::kText, p.put = Put::kText; break;
      case FieldType::Boolean: p.kind = Kind::kBoolean, p.put = Put::kBoolean; break;
      case FieldType::Int16: p.kind = Kind::kSigned, p.put = Put::kInt16; break;
      case FieldType::Int32:
      case FieldType::AutoInc: p.kind = Kind::kSigned, p.put = Put::kInt32; break;
      case FieldType::Int64: p.kind = Kind::kSigned, p.put = Put::kInt64; break;
      case FieldType::DateTime: p.kind = Kind::kSigned, p.put = Put::kDateTime; break;
      case FieldType::Double: p.kind = Kind::kDouble, p.put = Put::kDouble; break;
      default: break;
    }
    return p;
  };
  for (int i = 0; i < dict.FieldCount(); ++i) {
    tidy_.push_back(part(i));
    if (dict.Field(i).type == FieldType::AutoInc) autoInc_.emplace_back(static_cast<uint32_t>(i), dict.Field(i).name);
    else if (dict.Field(i).required) required_.emplace_back(static_cast<uint32_t>(i), dict.Field(i).name);
  }
  keys_.resize(static_cast<size_t>(dict.IndexCount()));
  keyOffsets_.assign(static_cast<size_t>(dict.IndexCount()), 0);
  for (int ix = 1; ix < dict.IndexCount(); ++ix) {
    keyOffsets_[static_cast<size_t>(ix)] = keysLength_;
    for (uint16_t fn : dict.Index(ix).fields) {
      keys_[static_cast<size_t>(ix)].push_back(part(fn));
      allKeys_.push_back(part(fn));
      keysLength_ += 1 + allKeys_.back().width;
    }
  }
}

void RecordPlan::Tidy(uint8_t* rec) const { TidyCopy(rec, rec); }

void RecordPlan::TidyCopy(const uint8_t* from, uint8_t* rec) const {
  if (from != rec) std::memcpy(rec, from, recordLength_);
  if (fieldCount_ % 8)
    rec[fieldCount_ / 8] = from[fieldCount_ / 8] & static_cast<uint8_t>((1u << (fieldCount_ % 8)) - 1);
  for (const Part& f : tidy_) {
    uint8_t* p = rec + f.offset;
    if (fmt::record::IsNull(from, f.field)) {
      std::memset(p, f.nullFill, f.width);
    } else if (f.kind == Kind::kText) {
      ClearAfterText(from + f.offset, p, f.width);
    } else if (f.kind == Kind::kBoolean) {
      p[0] = from[f.offset] != 0;
    }
  }
}

int32_t RecordPlan::AssignAutoInc(uint8_t* rec, int32_t last) const {
  int32_t next = last;
  for (const auto& [field, name] : autoInc_) {
    uint8_t* p = rec + tidy_[field].offset;
    if (fmt::record::IsNull(rec, field)) {
      if (next == INT32_MAX) throw Error("Field \"" + name + "\" has run out of values.");
      ++next;
      fmt::EncodeInt32(p, next);
      fmt::record::ClearNullFlag(rec, field);
    } else {
      next = std::max(next, fmt::DecodeInt32(p));
    }
  }
  return next;
}

void RecordPlan::Encode(const Dictionary& dict, const Value* values, uint8_t* rec, uint64_t maxBlob) const {
  for (const Part& f : tidy_) {
    const Value& v = values[f.field];
    if (std::holds_alternative<std::monostate>(v)) continue;
    uint8_t* p = rec + f.offset;
    // A value of the field's usual kind is written here; another kind, or a value that does not
    // fit, goes to SetField, which converts it or says why it does not fit.
    bool put = true;
    switch (f.put) {
      case Put::kBoolean:
        if (const int64_t* i = std::get_if<int64_t>(&v)) p[0] = *i != 0;
        else put = false;
        break;
      case Put::kInt16: {
        const int64_t* i = std::get_if<int64_t>(&v);
        if (i && *i >= INT16_MIN && *i <= INT16_MAX) fmt::EncodeFixed16(p, static_cast<uint16_t>(*i));
        else put = false;
        break;
      }
      case Put::kInt32: {
        const int64_t* i = std::get_if<int64_t>(&v);
        if (i && *i >= INT32_MIN && *i <= INT32_MAX) fmt::EncodeInt32(p, static_cast<int32_t>(*i));
        else put = false;
        break;
      }
      case Put::kInt64:
        if (const int64_t* i = std::get_if<int64_t>(&v)) fmt::EncodeFixed64(p, static_cast<uint64_t>(*i));
        else put = false;
        break;
      case Put::kDouble:
        if (const double* d = std::get_if<double>(&v)) fmt::EncodeFixed64(p, std::bit_cast<uint64_t>(*d));
        else put = false;
        break;
      case Put::kDateTime:
        if (const DateTime* t = std::get_if<DateTime>(&v)) fmt::EncodeFixed64(p, static_cast<uint64_t>(t->msSinceEpoch));
        else put = false;
        break;
      case Put::kText: {
        // The bytes after the text are the null field's zeros already.
        const std::string* s = std::get_if<std::string>(&v);
        if (s && s->size() <= f.width && !std::memchr(s->data(), 0, s->size())) std::memcpy(p, s->data(), s->size());
        else put = false;
        break;
      }
      case Put::kBlob: {
        const Bytes* b = std::get_if<Bytes>(&v);
        const std::string* s = std::get_if<std::string>(&v);
        if (!b && !s) throw Error("Field \"" + dict.Field(static_cast<int>(f.field)).name + "\": a BLOB field takes bytes or text.");
        if ((b ? b->size() : s->size()) > maxBlob) throw Error("A BLOB may hold at most 2147483647 bytes.");
        continue;  // written by the table, which stores the contents
      }
    }
    if (put) fmt::record::ClearNullFlag(rec, f.field);
    else dict.SetField(rec, static_cast<int>(f.field), v);
  }
  for (const auto& [field, name] : required_) {
    const bool null = tidy_[field].put == Put::kBlob ? std::holds_alternative<std::monostate>(values[field])
                                                      : fmt::record::IsNull(rec, field);
    if (null) throw Error("Field \"" + name + "\" must have a value.");
  }
}

void RecordPlan::CheckRequired(const uint8_t* rec) const {
  for (const auto& [field, name] : required_)
    if (fmt::record::IsNull(rec, field)) throw Error("Field \"" + name + "\" must have a value.");
}

void RecordPlan::MakeKey(const uint8_t* rec, int index, uint8_t* key) const {
  const std::vector<Part>& parts = keys_.at(static_cast<size_t>(index));
  KeyOf(parts.data(), parts.data() + parts.size(), rec, key);
}

void RecordPlan::MakeKeys(const uint8_t* rec, uint8_t* keys) const {
  KeyOf(allKeys_.data(), allKeys_.data() + allKeys_.size(), rec, keys);
}

void RecordPlan::KeyOf(const Part* part, const Part* end, const uint8_t* rec, uint8_t* key) {
  uint8_t* k = key;
  for (; part != end; ++part) {
    const Part& f = *part;
    const uint8_t* p = rec + f.offset;
    if (fmt::record::IsNull(rec, f.field)) {
      std::memset(k, 0, 1 + f.width);
    } else {
      k[0] = 1;
      switch (f.kind) {
        case Kind::kBoolean: k[1] = p[0] != 0; break;
        case Kind::kSigned:
          // Little-endian two's complement with its sign bit flipped, written big-endian.
          if (f.width == 4) {
            fmt::EncodeFixed32(k + 1, __builtin_bswap32(fmt::DecodeFixed32(p) ^ 0x80000000u));
          } else if (f.width == 8) {
            fmt::EncodeFixed64(k + 1, __builtin_bswap64(fmt::DecodeFixed64(p) ^ (uint64_t{1} << 63)));
          } else {
            for (uint32_t i = 0; i < f.width; ++i) k[1 + i] = p[f.width - 1 - i];
            k[1] ^= 0x80;
          }
          break;
        case Kind::kDouble: {
          uint64_t bits = fmt::DecodeFixed64(p);
          bits = (bits >> 63) ? ~bits : bits ^ (uint64_t{1} << 63);
          fmt::EncodeFixed64(k + 1, __builtin_bswap64(bits));
          break;
        }
        default: std::memcpy(k + 1, p, f.width); break;
      }
    }
    k += 1 + f.width;
  }
}

}  // namespace hlff2::detail
