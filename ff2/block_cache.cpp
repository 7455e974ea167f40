#include "ff2/block_cache.h"
#include "ff2/error.h"
namespace hlff2 {
namespace { [[noreturn]] void NotYet() { throw Error("not implemented yet"); } }
BlockRef::BlockRef(BlockRef&& o) noexcept { *this = std::move(o); }
BlockRef& BlockRef::operator=(BlockRef&& o) noexcept { cache_ = o.cache_; entry_ = o.entry_; writable_ = o.writable_; o.entry_ = nullptr; return *this; }
BlockRef::~BlockRef() {}
const uint8_t* BlockRef::data() const { NotYet(); }
uint8_t* BlockRef::mutable_data() { NotYet(); }
uint32_t BlockRef::blockNum() const { NotYet(); }
void BlockRef::Release() {}
BlockCache::BlockCache() {}
BlockCache::~BlockCache() {}
void BlockCache::Open(const std::string&, OpenMode, uint32_t) { NotYet(); }
void BlockCache::Create(const std::string&, uint32_t) { NotYet(); }
void BlockCache::Close() {}
uint64_t BlockCache::FileSize() const { NotYet(); }
void BlockCache::StartTransaction() { NotYet(); }
void BlockCache::Commit() { NotYet(); }
void BlockCache::Abort() { NotYet(); }
BlockRef BlockCache::Read(uint32_t) { NotYet(); }
BlockRef BlockCache::ReadForWrite(uint32_t) { NotYet(); }
BlockRef BlockCache::Append() { NotYet(); }
BLOBSegment BlockCache::ReadBLOBSegment(uint64_t) { NotYet(); }
BLOBSegment BlockCache::ReadBLOBSegmentForWrite(uint64_t) { NotYet(); }
void BlockCache::Sync() { NotYet(); }
}  // namespace hlff2
