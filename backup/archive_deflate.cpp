#include "backup/archive_deflate.h"

#include "core/shared_state.h"

#include <libdeflate.h>

#include <array>
#include <cstring>
#include <memory>

namespace hl {
namespace {

// Normal strength: an archive no larger than a common zip tool's at its default level.
constexpr int kNormalDeflate = 6;

// Codes up to this length are found with one table lookup; longer ones (rare) bit by bit.
constexpr int kFastBits = 10;
constexpr int kMaxCodeBits = 15;
constexpr int kMaxSymbols = 288;

[[noreturn]] void Invalid(const char* what) { throw Failure(std::string("Invalid deflate stream: ") + what); }

// Reads bits least significant first, as deflate packs them. Reading past the end yields zero bits;
// Check() notices once the position has gone past the end.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Afterwards at least 56 bits are buffered (no symbol with its extra bits needs more than 48).
  void Refill() {
    if (next_ + 8 <= size_) {
      uint64_t word;
      std::memcpy(&word, data_ + next_, 8);
      buffer_ |= word << count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    if (Position() > uint64_t{size_} * 8) Invalid("the stream is truncated");
    while (count_ < 56) {
      buffer_ |= uint64_t{next_ < size_ ? data_[next_] : uint8_t{0}} << count_;
      ++next_;
      count_ += 8;
    }
  }
  uint32_t Peek(int bits) const { return static_cast<uint32_t>(buffer_ & ((uint64_t{1} << bits) - 1)); }
  void Skip(int bits) {
    buffer_ >>= bits;
    count_ -= bits;
  }
  uint32_t Take(int bits) {
    uint32_t value = Peek(bits);
    Skip(bits);
    return value;
  }
  // Drops the bits up to the next byte boundary.
  void AlignToByte() { Skip(count_ % 8); }
  // Continues at the byte `bytes` past the current (byte-aligned) position.
  void SkipBytes(uint64_t bytes) {
    const uint64_t target = Position() / 8 + bytes;
    if (target > size_) Invalid("a stored block runs past the end");
    next_ = static_cast<size_t>(target);
    buffer_ = 0;
    count_ = 0;
  }
  uint64_t Position() const { return uint64_t{next_} * 8 - static_cast<uint64_t>(count_); }
  int Buffered() const { return count_; }
  void Check() const {
    if (Position() > uint64_t{size_} * 8) Invalid("the stream is truncated");
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t next_ = 0;
  uint64_t buffer_ = 0;
  int count_ = 0;
};

// A canonical Huffman code: a table indexed by the next kFastBits bits of the stream, each entry
// holding the symbol (high bits) and the code length (low 4 bits), 0 where the code is longer; and
// the count of codes of each length with the symbols in code order, for the longer codes.
struct HuffmanCode {
  std::array<uint16_t, 1u << kFastBits> fast;
  std::array<uint16_t, kMaxCodeBits + 1> count;
  std::array<uint16_t, kMaxSymbols> symbols;
};

uint32_t Reverse(uint32_t code, int bits) {
  uint32_t reversed = 0;
  for (int i = 0; i < bits; ++i) {
    reversed = (reversed << 1) | (code & 1);
    code >>= 1;
  }
  return reversed;
}

void BuildCode(const uint8_t* lengths, int symbols, HuffmanCode& code) {
  code.count.fill(0);
  for (int s = 0; s < symbols; ++s) ++code.count[lengths[s]];
  code.count[0] = 0;
  int left = 1;
  for (int bits = 1; bits <= kMaxCodeBits; ++bits) {
    left = (left << 1) - code.count[bits];
    if (left < 0) Invalid("an over-subscribed code");
  }
  uint16_t offset[kMaxCodeBits + 2] = {};
  for (int bits = 1; bits <= kMaxCodeBits; ++bits) offset[bits + 1] = static_cast<uint16_t>(offset[bits] + code.count[bits]);
  uint32_t nextCode[kMaxCodeBits + 1] = {};
  uint32_t next = 0;
  for (int bits = 1; bits <= kMaxCodeBits; ++bits) {
    next = (next + code.count[bits - 1]) << 1;
    nextCode[bits] = next;
  }
  code.fast.fill(0);
  for (int s = 0; s < symbols; ++s) {
    const int bits = lengths[s];
    if (bits == 0) continue;
    code.symbols[offset[bits]++] = static_cast<uint16_t>(s);
    const uint32_t value = nextCode[bits]++;
    if (bits > kFastBits) continue;
    const uint16_t entry = static_cast<uint16_t>((s << 4) | bits);
    for (uint32_t i = Reverse(value, bits); i < code.fast.size(); i += 1u << bits) code.fast[i] = entry;
  }
}

int DecodeLong(BitReader& in, const HuffmanCode& code) {
  const uint32_t bits = in.Peek(kMaxCodeBits);
  int value = 0, first = 0, index = 0;
  for (int length = 1; length <= kMaxCodeBits; ++length) {
    value |= static_cast<int>((bits >> (length - 1)) & 1);
    const int count = code.count[static_cast<size_t>(length)];
    if (value - first < count) {
      in.Skip(length);
      return code.symbols[static_cast<size_t>(index + value - first)];
    }
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  Invalid("a code that is not in the table");
}

inline int Decode(BitReader& in, const HuffmanCode& code) {
  const uint16_t entry = code.fast[in.Peek(kFastBits)];
  if (entry == 0) return DecodeLong(in, code);
  in.Skip(entry & 15);
  return entry >> 4;
}

// Extra bits of the length symbols 257 to 285, and of the distance symbols 0 to 29.
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct FixedTables {
  HuffmanCode literals;
  HuffmanCode distances;
  FixedTables() {
    uint8_t lengths[288];
    for (int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    BuildCode(lengths, 288, literals);
    uint8_t distanceLengths[30];
    std::memset(distanceLengths, 5, sizeof distanceLengths);
    BuildCode(distanceLengths, 30, distances);
  }
};

const FixedTables& Fixed() {
  static const FixedTables tables;
  return tables;
}

// Reads the code lengths of a dynamic block into its two tables.
void ReadDynamicTables(BitReader& in, HuffmanCode& literals, HuffmanCode& distances) {
  static constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  in.Refill();
  const int literalCount = static_cast<int>(in.Take(5)) + 257;
  const int distanceCount = static_cast<int>(in.Take(5)) + 1;
  const int lengthCodes = static_cast<int>(in.Take(4)) + 4;
  if (literalCount > 286 || distanceCount > 30) Invalid("too many codes");
  uint8_t codeLengthLengths[19] = {};
  for (int i = 0; i < lengthCodes; ++i) {
    in.Refill();
    codeLengthLengths[kOrder[i]] = static_cast<uint8_t>(in.Take(3));
  }
  auto codeLengthTable = std::make_unique<HuffmanCode>();
  BuildCode(codeLengthLengths, 19, *codeLengthTable);

  uint8_t lengths[286 + 30] = {};
  const int total = literalCount + distanceCount;
  for (int i = 0; i < total;) {
    in.Refill();
    const int symbol = Decode(in, *codeLengthTable);
    if (symbol < 16) {
      lengths[i++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t value = 0;
    int repeat = 0;
    if (symbol == 16) {
      if (i == 0) Invalid("a repeat with nothing before it");
      value = lengths[i - 1];
      repeat = 3 + static_cast<int>(in.Take(2));
    } else if (symbol == 17) {
      repeat = 3 + static_cast<int>(in.Take(3));
    } else {
      repeat = 11 + static_cast<int>(in.Take(7));
    }
    if (i + repeat > total) Invalid("code lengths run past their count");
    while (repeat-- > 0) lengths[i++] = value;
  }
  if (lengths[256] == 0) Invalid("no end-of-block code");
  BuildCode(lengths, literalCount, literals);
  BuildCode(lengths + literalCount, distanceCount, distances);
}

// Walks the symbols of one compressed block up to its end-of-block code. Symbols are decoded
// while the buffer still holds the 48 bits the longest one may need, then it is filled again.
void SkipCompressedBlock(BitReader& in, const HuffmanCode& literals, const HuffmanCode& distances) {
  for (;;) {
    in.Refill();
    do {
      const int symbol = Decode(in, literals);
      if (symbol < 256) continue;
      if (symbol == 256) return;
      if (symbol > 285) Invalid("a length symbol out of range");
      in.Skip(kLengthExtra[static_cast<size_t>(symbol - 257)]);
      const int distance = Decode(in, distances);
      if (distance > 29) Invalid("a distance symbol out of range");
      in.Skip(kDistanceExtra[static_cast<size_t>(distance)]);
    } while (in.Buffered() >= 48);
  }
}

}  // namespace

DeflateStreamEnd FindDeflateStreamEnd(const uint8_t* data, size_t size) {
  BitReader in(data, size);
  std::unique_ptr<HuffmanCode> literals, distances;
  for (;;) {
    in.Refill();
    const uint64_t header = in.Position();
    const bool final = in.Take(1) != 0;
    switch (in.Take(2)) {
      case 0: {
        in.AlignToByte();
        in.Refill();
        const uint32_t length = in.Take(16);
        if ((in.Take(16) ^ 0xFFFFu) != length) Invalid("a stored block's length check fails");
        in.SkipBytes(length);
        break;
      }
      case 1:
        SkipCompressedBlock(in, Fixed().literals, Fixed().distances);
        break;
      case 2:
        if (!literals) {
          literals = std::make_unique<HuffmanCode>();
          distances = std::make_unique<HuffmanCode>();
        }
        ReadDynamicTables(in, *literals, *distances);
        SkipCompressedBlock(in, *literals, *distances);
        break;
      default:
        Invalid("a reserved block type");
    }
    in.Check();
    if (final) return {header, in.Position()};
  }
}

void MakeJoinable(std::vector<uint8_t>& stream) {
  const DeflateStreamEnd end = FindDeflateStreamEnd(stream.data(), stream.size());
  stream[end.finalBlockBit / 8] &= static_cast<uint8_t>(~(1u << (end.finalBlockBit % 8)));
  stream.resize(static_cast<size_t>((end.endBit + 7) / 8));
  const int used = static_cast<int>(end.endBit % 8);
  if (used != 0) stream.back() &= static_cast<uint8_t>((1u << used) - 1);
  // An empty stored block: three zero header bits (in the unused bits of the last byte when they
  // are enough, else in a byte of their own), padding to the byte boundary, LEN 0 and NLEN ~0.
  const int unused = (8 - used) % 8;
  if (unused < 3) stream.push_back(0);
  stream.insert(stream.end(), {0x00, 0x00, 0xFF, 0xFF});
}

ChunkDeflater::ChunkDeflater() : compressor_(libdeflate_alloc_compressor(kNormalDeflate)) {
  if (!compressor_) throw Failure(std::string("Out of memory for the deflater"));
}

ChunkDeflater::~ChunkDeflater() { libdeflate_free_compressor(compressor_); }

void ChunkDeflater::Compress(const uint8_t* data, size_t size, bool last, std::vector<uint8_t>& out) {
  out.resize(libdeflate_deflate_compress_bound(compressor_, size));
  const size_t written = libdeflate_deflate_compress(compressor_, data, size, out.data(), out.size());
  if (written == 0) throw Failure(std::string("The deflater's output did not fit its bound"));
  out.resize(written);
  if (!last) MakeJoinable(out);
}

}  // namespace hl
