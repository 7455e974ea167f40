#pragma once
// Little-endian encoding of message bodies. Writer appends; Reader reads from a span it was given
// and never past its end: a short or malformed body throws ProtocolError, never reads beyond.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hlproto {

// A message that does not follow the protocol (bad frame, short body, unknown kind).
class ProtocolError : public std::runtime_error {
 public:
  explicit ProtocolError(const std::string& message) : std::runtime_error(message) {}
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::vector<uint8_t>& out) : out_(&out) {}

  Writer& U8(uint8_t v) { Buf().push_back(v); return *this; }
  Writer& Bool(bool v) { return U8(v ? 1 : 0); }
  Writer& U16(uint16_t v) { return Fixed(v, 2); }
  Writer& U32(uint32_t v) { return Fixed(v, 4); }
  Writer& U64(uint64_t v) { return Fixed(v, 8); }
  Writer& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  Writer& I64(int64_t v) { return U64(static_cast<uint64_t>(v)); }
  Writer& F64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return U64(bits);
  }
  // u32 length + bytes
  Writer& Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    Buf().insert(Buf().end(), s.begin(), s.end());
    return *this;
  }
  Writer& Blob(const std::vector<uint8_t>& b) {
    U32(static_cast<uint32_t>(b.size()));
    Buf().insert(Buf().end(), b.begin(), b.end());
    return *this;
  }
  // u32 count + strings
  Writer& StrList(const std::vector<std::string>& list) {
    U32(static_cast<uint32_t>(list.size()));
    for (const auto& s : list) Str(s);
    return *this;
  }

  std::vector<uint8_t>& Bytes() { return Buf(); }

 private:
  std::vector<uint8_t>& Buf() { return out_ ? *out_ : own_; }
  Writer& Fixed(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) Buf().push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> own_;
  std::vector<uint8_t>* out_ = nullptr;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  explicit Reader(const std::vector<uint8_t>& v) : Reader(v.data(), v.size()) {}

  uint8_t U8() { Need(1); return *p_++; }
  bool Bool() {
    uint8_t v = U8();
    if (v > 1) throw ProtocolError("bad boolean");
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
  std::string Str() {
    uint32_t n = U32();
    Need(n);
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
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
    if (n > Remaining() / 4) throw ProtocolError("truncated message");
    std::vector<std::string> out;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) out.push_back(Str());
    return out;
  }

  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }
  // A body with bytes left over after its last field is malformed.
  void End() const {
    if (p_ != end_) throw ProtocolError("unexpected bytes at the end of a message");
  }

 private:
  void Need(size_t n) const {
    if (Remaining() < n) throw ProtocolError("truncated message");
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

}  // namespace hlproto
