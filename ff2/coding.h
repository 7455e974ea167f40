#pragma once
// Little-endian encoding of byte streams: the dictionary stream of a table file and the bodies of
// the wire protocol are both written and read with these.
//
// WriterBase appends to a byte vector (its own, or one it was given); every method answers the
// writer itself (the derived type), so calls chain. ReaderBase reads from the span it was given and
// never past its end: a short or malformed input throws the reader's error type with a short text
// ("truncated message", "bad boolean", "unexpected bytes at the end of a message").
//
// Strings and byte blocks carry a u32 length (Str, Blob); Str16 carries a u16 length, for names.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace hlff2::coding {

template <typename Derived>
class WriterBase {
 public:
  WriterBase() = default;
  explicit WriterBase(std::vector<uint8_t>& out) : out_(&out) {}

  Derived& U8(uint8_t v) {
    Buf().push_back(v);
    return Self();
  }
  Derived& Bool(bool v) { return U8(v ? 1 : 0); }
  Derived& U16(uint16_t v) { return Fixed(v, 2); }
  Derived& U32(uint32_t v) { return Fixed(v, 4); }
  Derived& U64(uint64_t v) { return Fixed(v, 8); }
  Derived& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  Derived& I64(int64_t v) { return U64(static_cast<uint64_t>(v)); }
  Derived& F64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return U64(bits);
  }
  // u32 length + bytes
  Derived& Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    Buf().insert(Buf().end(), s.begin(), s.end());
    return Self();
  }
  // u16 length + bytes. REQUIRES: s.size() <= 65535.
  Derived& Str16(std::string_view s) {
    U16(static_cast<uint16_t>(s.size()));
    Buf().insert(Buf().end(), s.begin(), s.end());
    return Self();
  }
  Derived& Blob(const std::vector<uint8_t>& b) {
    U32(static_cast<uint32_t>(b.size()));
    Buf().insert(Buf().end(), b.begin(), b.end());
    return Self();
  }
  // u32 count + strings
  Derived& StrList(const std::vector<std::string>& list) {
    U32(static_cast<uint32_t>(list.size()));
    for (const auto& s : list) Str(s);
    return Self();
  }

  std::vector<uint8_t>& Bytes() { return Buf(); }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
  std::vector<uint8_t>& Buf() { return out_ ? *out_ : own_; }
  Derived& Fixed(uint64_t v, int n) {
    uint8_t b[8];
    for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    Buf().insert(Buf().end(), b, b + n);
    return Self();
  }
  std::vector<uint8_t> own_;
  std::vector<uint8_t>* out_ = nullptr;
};

// A plain writer, for streams that need no type of their own.
class Writer : public WriterBase<Writer> {
 public:
  using WriterBase::WriterBase;
};

// ErrorT is constructed from a std::string and thrown for every malformed input.
template <typename ErrorT>
class ReaderBase {
 public:
  ReaderBase(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  explicit ReaderBase(const std::vector<uint8_t>& v) : ReaderBase(v.data(), v.size()) {}

  uint8_t U8() {
    Need(1);
    return *p_++;
  }
  bool Bool() {
    uint8_t v = U8();
    if (v > 1) throw ErrorT("bad boolean");
    return v == 1;
  }
  uint16_t U16() { return static_cast<uint16_t>(Fixed(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Fixed(4)); }
  uint64_t U64() { return Fixed(8); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  double F64() {
    uint64_t bits = U64();
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }
  std::string Str() { return Take(U32()); }
  std::string Str16() { return Take(U16()); }
  std::vector<uint8_t> Blob() {
    uint32_t n = U32();
    Need(n);
    std::vector<uint8_t> b(p_, p_ + n);
    p_ += n;
    return b;
  }
  std::vector<std::string> StrList() {
    uint32_t n = U32();
    // Each string takes at least its 4-byte length: a count beyond that is a lie.
    if (n > Remaining() / 4) throw ErrorT("truncated message");
    std::vector<std::string> out;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) out.push_back(Str());
    return out;
  }

  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }
  // An input with bytes left over after its last field is malformed.
  void End() const {
    if (p_ != end_) throw ErrorT("unexpected bytes at the end of a message");
  }

 private:
  void Need(size_t n) const {
    if (Remaining() < n) throw ErrorT("truncated message");
  }
  std::string Take(size_t n) {
    Need(n);
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  uint64_t Fixed(int n) {
    Need(static_cast<size_t>(n));
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p_[i]) << (8 * i);
    p_ += n;
    return v;
  }
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace hlff2::coding
