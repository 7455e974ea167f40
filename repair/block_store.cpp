#include "repair/block_store.h"

#include "ff2/error.h"
#include "ff2/format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace hlrepair {

namespace fmt = hlff2::format;

namespace {

// Bytes read with one system call while the file is walked block after block.
constexpr uint32_t kChunkBytes = 1u << 20;
constexpr int8_t kNotKnown = -2;

}  // namespace

void BlockBytes::Release() {
  ref_.Release();
  chunk_.reset();
  data_ = nullptr;
}

BlockStore::BlockStore(hlff2::BlockCache& cache) : cache_(cache) {
  fd_ = ::open(cache_.Path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ >= 0) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  chunkBlocks_ = std::max<uint32_t>(1, kChunkBytes / std::max<uint32_t>(1, cache_.BlockSize()));
}

BlockStore::~BlockStore() {
  if (fd_ >= 0) ::close(fd_);
}

void BlockStore::Load(Chunk& chunk, uint32_t n) {
  const uint32_t bs = cache_.BlockSize();
  const uint32_t count = std::min(chunkBlocks_, BlockCount() - n);
  // A chunk still held by a block object stays as it is; the new run gets buffers of its own.
  if (!chunk.bytes || chunk.bytes.use_count() > 1) chunk.bytes = std::make_shared<std::vector<uint8_t>>();
  chunk.bytes->resize(static_cast<size_t>(count) * bs);
  chunk.first = n;
  chunk.count = 0;
  size_t want = chunk.bytes->size(), done = 0;
  const uint64_t offset = static_cast<uint64_t>(n) * bs;
  while (done < want) {
    ssize_t r = ::pread(fd_, chunk.bytes->data() + done, want - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw hlff2::Error("Cannot read \"" + cache_.Path() + "\": " + std::strerror(errno));
    if (r == 0) throw hlff2::Error("Unexpected end of \"" + cache_.Path() + "\".");
    done += static_cast<size_t>(r);
  }
  chunk.count = count;
  NoteKinds(chunk);
}

void BlockStore::EnsureKinds() {
  if (kinds_.size() != BlockCount()) kinds_.assign(BlockCount(), kNotKnown);
}

void BlockStore::NoteKinds(const Chunk& chunk) {
  EnsureKinds();
  const uint32_t bs = cache_.BlockSize();
  for (uint32_t i = 0; i < chunk.count; ++i)
    kinds_[chunk.first + i] = static_cast<int8_t>(fmt::KindOf(chunk.bytes->data() + static_cast<size_t>(i) * bs));
}

BlockBytes BlockStore::Read(uint32_t n) {
  BlockBytes out;
  const bool sequential = lastRead_ >= 0 && n == lastRead_ + 1;
  if (fd_ >= 0 && n < BlockCount() && !scan_.Covers(n) && sequential) Load(scan_, n);
  if (scan_.Covers(n)) {
    out.chunk_ = scan_.bytes;
    out.data_ = scan_.bytes->data() + static_cast<size_t>(n - scan_.first) * cache_.BlockSize();
  } else {
    out.ref_ = cache_.Read(n);
    out.data_ = out.ref_.data();
  }
  lastRead_ = n;
  return out;
}

BlockBytes BlockStore::Peek(uint32_t n) {
  BlockBytes out;
  for (Chunk* c : {&scan_, &side_}) {
    if (c->Covers(n)) {
      out.chunk_ = c->bytes;
      out.data_ = c->bytes->data() + static_cast<size_t>(n - c->first) * cache_.BlockSize();
      return out;
    }
  }
  out.ref_ = cache_.Read(n);
  out.data_ = out.ref_.data();
  return out;
}

BlockBytes BlockStore::ReadForWrite(uint32_t n) {
  BlockBytes out;
  out.ref_ = cache_.ReadForWrite(n);
  out.data_ = out.ref_.data();
  return out;
}

int BlockStore::KindAt(int64_t n) {
  if (n < 0 || n >= BlockCount()) return kUnreadable;
  EnsureKinds();
  const auto b = static_cast<uint32_t>(n);
  if (kinds_[b] != kNotKnown) return kinds_[b];
  if (fd_ < 0) {
    hlff2::BlockRef r = cache_.Read(b);
    kinds_[b] = static_cast<int8_t>(fmt::KindOf(r.data()));
  } else {
    Load(side_, b - b % chunkBlocks_);
  }
  return kinds_[b];
}

void BlockStore::Commit(uint32_t written) {
  cache_.Commit();
  if (written >= BlockCount()) return;
  hlff2::BlockRef r = cache_.Read(written);
  const uint32_t bs = cache_.BlockSize();
  for (Chunk* c : {&scan_, &side_})
    if (c->Covers(written))
      std::memcpy(c->bytes->data() + static_cast<size_t>(written - c->first) * bs, r.data(), bs);
  EnsureKinds();
  kinds_[written] = static_cast<int8_t>(fmt::KindOf(r.data()));
}

}  // namespace hlrepair
