#pragma once
// The length of the text in a text field: up to the first zero byte, or all of the field's bytes.
// Decoding a record calls this for every text field, so many bytes are looked at in one step
// (texts are short, and a call to the library per field costs more than the search).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hlff2::detail {

// Eight bytes at a time where words are little-endian, else byte by byte: what every processor runs.
inline size_t TextLengthByWords(const uint8_t* p, size_t size) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    for (; i + 8 <= size; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // The lowest flagged byte is the first zero byte (a false flag only follows a zero byte).
      if (const uint64_t zero = (w - kOnes) & ~w & kHighs) return i + static_cast<size_t>(std::countr_zero(zero) / 8);
    }
  }
  for (; i < size; ++i)
    if (p[i] == 0) return i;
  return size;
}

// With the processor's 16-byte compares where it has them, deciding once per 64 bytes (fewer
// branches that depend on the bytes); else by words.
inline size_t TextLength(const uint8_t* p, size_t size) {
#if defined(__SSE2__)
  if (size >= 16) {
    // Bit j of a mask: byte at + j is zero.
    const __m128i zero = _mm_setzero_si128();
    auto mask = [&](size_t at) -> uint64_t {
      return static_cast<uint32_t>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), zero)));
    };
    size_t i = 0;
    for (; i + 64 <= size; i += 64) {
      const uint64_t m = mask(i) | mask(i + 16) << 16 | mask(i + 32) << 32 | mask(i + 48) << 48;
      if (m) return i + static_cast<size_t>(std::countr_zero(m));
    }
    // The rest, under 64 bytes: whole pieces of 16, and one that ends where the field ends, over
    // bytes looked at already, whose bits land where they were (or, when it starts before the
    // rest, fall off the low end: those bytes are not zero).
    uint64_t m = 0;
    size_t k = i;
    for (; k + 16 <= size; k += 16) m |= mask(k) << (k - i);
    if (k < size) {
      const size_t last = size - 16;
      m |= last >= i ? mask(last) << (last - i) : mask(last) >> (i - last);
    }
    return m ? i + static_cast<size_t>(std::countr_zero(m)) : size;
  }
#endif
  return TextLengthByWords(p, size);
}

}  // namespace hlff2::detail
