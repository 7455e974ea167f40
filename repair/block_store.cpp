#include "repair/block_store.h"

#include "ff2/format.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace hlrepair {

namespace fmt = hlff2::format;

namespace {

constexpr int8_t kNotKnown = -2;
// Blocks are mapped in groups of this many bytes (the pages the system maps around a touched one),
// and the mapped pages are let go after this many groups.
constexpr uint32_t kGroupBytes = 64u << 10;
constexpr uint32_t kGroupsKeptMapped = 256;

}  // namespace

void BlockBytes::Release() {
  ref_.Release();
  data_ = nullptr;
}

BlockStore::BlockStore(hlff2::BlockCache& cache) : cache_(cache) {
  mappedBlocks_ = cache_.BlockCount();
  mapLength_ = static_cast<size_t>(mappedBlocks_) * cache_.BlockSize();
  if (mapLength_ == 0) return;
  const int fd = ::open(cache_.Path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  void* p = ::mmap(nullptr, mapLength_, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p != MAP_FAILED) map_ = static_cast<const uint8_t*>(p);
}

BlockStore::~BlockStore() {
  if (map_) ::munmap(const_cast<uint8_t*>(map_), mapLength_);
}

void BlockStore::NoteGroup(uint32_t group) {
  if (group == lastGroup_) return;
  lastGroup_ = group;
  if (++groupsMapped_ < kGroupsKeptMapped) return;
  // The pages stay in the page cache; a block read again is mapped again.
  ::madvise(const_cast<uint8_t*>(map_), mapLength_, MADV_DONTNEED);
  groupsMapped_ = 0;
}

const uint8_t* BlockStore::Mapped(uint32_t n) {
  if (!map_ || n >= mappedBlocks_) return nullptr;
  const uint32_t bs = cache_.BlockSize();
  NoteGroup(n / std::max<uint32_t>(1, kGroupBytes / bs));
  return map_ + static_cast<size_t>(n) * bs;
}

BlockBytes BlockStore::Read(uint32_t n) {
  BlockBytes out;
  out.data_ = Mapped(n);
  if (!out.data_) {
    out.ref_ = cache_.Read(n);
    out.data_ = out.ref_.data();
  }
  return out;
}

BlockBytes BlockStore::ReadForWrite(uint32_t n) {
  BlockBytes out;
  out.ref_ = cache_.ReadForWrite(n);
  out.data_ = out.ref_.data();
  return out;
}

int BlockStore::LookUpKind(int64_t n) {
  if (n < 0 || n >= BlockCount()) return kUnreadable;
  if (kinds_.size() != BlockCount()) kinds_.assign(BlockCount(), kNotKnown);
  const auto b = static_cast<uint32_t>(n);
  if (kinds_[b] != kNotKnown) return kinds_[b];
  if (map_ && b < mappedBlocks_) {
    // The kinds of the whole group: its pages are mapped together.
    const uint32_t bs = cache_.BlockSize();
    const uint32_t group = std::max<uint32_t>(1, kGroupBytes / bs);
    const uint32_t first = b - b % group;
    const uint32_t end = std::min(first + group, mappedBlocks_);
    NoteGroup(b / group);
    for (uint32_t i = first; i < end; ++i)
      if (kinds_[i] == kNotKnown) kinds_[i] = static_cast<int8_t>(fmt::KindOf(map_ + static_cast<size_t>(i) * bs));
  } else {
    hlff2::BlockRef r = cache_.Read(b);
    kinds_[b] = static_cast<int8_t>(fmt::KindOf(r.data()));
  }
  return kinds_[b];
}

void BlockStore::Commit(uint32_t written) {
  cache_.Commit();
  if (written < kinds_.size()) {
    hlff2::BlockRef r = cache_.Read(written);
    kinds_[written] = static_cast<int8_t>(fmt::KindOf(r.data()));
  }
}

}  // namespace hlrepair
