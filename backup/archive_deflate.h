#pragma once
// Deflate in independent pieces that join into one stream. A large file is compressed as chunks on
// several threads at once; each chunk is a whole raw deflate stream of its own, which cannot simply
// be put one after the other: a decoder stops at the block marked final, and the next stream may
// start anywhere within a byte. `MakeJoinable` turns a chunk's stream into one that ends on a byte
// boundary without a final block (the last block's final flag cleared, then an empty stored block,
// the same marker a full flush writes), so the next chunk's stream can follow it directly.

#include <cstddef>
#include <cstdint>
#include <vector>

struct libdeflate_compressor;

namespace hl {

// Where a raw deflate stream's final block starts and where the stream ends, in bits from the
// start of the buffer.
struct DeflateStreamEnd {
  uint64_t finalBlockBit = 0;
  uint64_t endBit = 0;
};

// Walks every block and symbol of a raw deflate stream (decoding the codes, not the data) up to
// the end of its final block. Throws Failure when the bytes are not a complete, valid stream.
DeflateStreamEnd FindDeflateStreamEnd(const uint8_t* data, size_t size);

// Rewrites a complete raw deflate stream in place so that another raw deflate stream may follow it:
// the final flag of its last block is cleared and an empty stored block ends it on a byte
// boundary. Throws Failure when `stream` is not a complete, valid stream.
void MakeJoinable(std::vector<uint8_t>& stream);

// One thread's deflater at normal strength (libdeflate), with the buffer its output needs.
class ChunkDeflater {
 public:
  ChunkDeflater();
  ~ChunkDeflater();
  ChunkDeflater(const ChunkDeflater&) = delete;
  ChunkDeflater& operator=(const ChunkDeflater&) = delete;

  // Compresses `size` bytes into `out` (replacing its contents) as a raw deflate stream; unless
  // `last`, the stream is made joinable so the next chunk's stream can follow it.
  void Compress(const uint8_t* data, size_t size, bool last, std::vector<uint8_t>& out);

 private:
  libdeflate_compressor* compressor_;
};

}  // namespace hl
