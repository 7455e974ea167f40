#include "ff2/block_cache.h"

#include "ff2/error.h"
#include "ff2/format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlff2 {

namespace fmt = hlff2::format;

namespace {

std::string SystemText() { return std::strerror(errno); }

void ReadExactly(int fd, uint8_t* buf, size_t n, uint64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Error("Cannot read \"" + path + "\": " + SystemText());
    if (r == 0) throw Error("Unexpected end of \"" + path + "\".");
    done += static_cast<size_t>(r);
  }
}

void WriteExactly(int fd, const uint8_t* buf, size_t n, uint64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Error("Cannot write \"" + path + "\": " + SystemText());
    done += static_cast<size_t>(r);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// BlockRef

BlockRef::BlockRef(BlockRef&& o) noexcept : cache_(o.cache_), entry_(o.entry_), writable_(o.writable_) {
  o.entry_ = nullptr;
}

BlockRef& BlockRef::operator=(BlockRef&& o) noexcept {
  if (this != &o) {
    Release();
    cache_ = o.cache_;
    entry_ = o.entry_;
    writable_ = o.writable_;
    o.entry_ = nullptr;
  }
  return *this;
}

BlockRef::~BlockRef() { Release(); }

const uint8_t* BlockRef::data() const { return static_cast<BlockCache::Entry*>(entry_)->bytes.data(); }

uint8_t* BlockRef::mutable_data() {
  if (!writable_) throw Error("Block " + std::to_string(blockNum()) + " was not read for writing.");
  return static_cast<BlockCache::Entry*>(entry_)->bytes.data();
}

uint32_t BlockRef::blockNum() const { return static_cast<BlockCache::Entry*>(entry_)->blockNum; }

void BlockRef::Release() {
  if (entry_) {
    cache_->Unpin(static_cast<BlockCache::Entry*>(entry_));
    entry_ = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// BlockCache

BlockCache::BlockCache() = default;

BlockCache::~BlockCache() { Close(); }

void BlockCache::Open(const std::string& path, OpenMode mode, uint32_t blockSize) {
  Close();
  int fd = -1;
  bool readOnly = mode == OpenMode::kReadOnly;
  if (!readOnly) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && mode == OpenMode::kAuto && (errno == EACCES || errno == EROFS || errno == EPERM)) readOnly = true;
    else if (fd < 0) throw Error("Cannot open \"" + path + "\": " + SystemText());
  }
  if (readOnly) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("Cannot open \"" + path + "\": " + SystemText());
  }
  if (::flock(fd, (readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) throw Error("The table \"" + path + "\" is in use.");
    errno = e;
    throw Error("Cannot lock \"" + path + "\": " + SystemText());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw Error("Cannot read \"" + path + "\": " + SystemText());
  }
  if (blockSize == 0) {
    uint8_t head[fmt::block::kHeaderSize + 8];
    if (static_cast<uint64_t>(st.st_size) < sizeof head) {
      ::close(fd);
      throw Error(fmt::NotATableMessage(path));
    }
    try {
      ReadExactly(fd, head, sizeof head, 0, path);
    } catch (...) {
      ::close(fd);
      throw;
    }
    blockSize = static_cast<uint32_t>(fmt::Get32(head, fmt::header::BlockSize));
  }
  if (!fmt::IsValidBlockSize(blockSize)) {
    ::close(fd);
    throw Error("Invalid block size: " + std::to_string(static_cast<int32_t>(blockSize)) + ".");
  }
  fd_ = fd;
  readOnly_ = readOnly;
  path_ = path;
  blockSize_ = blockSize;
  log2_ = fmt::Log2OfBlockSize(blockSize);
  fileBlocks_ = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) / blockSize);
  blockCount_ = fileBlocks_;
  committedBlocks_ = blockCount_;
}

void BlockCache::Create(const std::string& path, uint32_t blockSize) {
  Close();
  if (!fmt::IsValidBlockSize(blockSize)) throw Error("Invalid block size: " + std::to_string(blockSize) + ".");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw Error("Cannot create \"" + path + "\": " + SystemText());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw Error("The table \"" + path + "\" is in use.");
  }
  if (::ftruncate(fd, 0) != 0) {
    ::close(fd);
    throw Error("Cannot create \"" + path + "\": " + SystemText());
  }
  fd_ = fd;
  readOnly_ = false;
  path_ = path;
  blockSize_ = blockSize;
  log2_ = fmt::Log2OfBlockSize(blockSize);
  fileBlocks_ = blockCount_ = committedBlocks_ = 0;
}

void BlockCache::Close() {
  if (fd_ < 0) return;
  entries_.clear();
  lru_.clear();
  dirty_.clear();
  ramInUse_ = 0;
  inTransaction_ = false;
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

uint64_t BlockCache::FileSize() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) throw Error("Cannot read the size of \"" + path_ + "\".");
  return static_cast<uint64_t>(st.st_size);
}

void BlockCache::StartTransaction() {
  if (fd_ < 0) throw Error("No table file is open.");
  if (readOnly_) throw Error("The table \"" + path_ + "\" is open for reading only.");
  if (inTransaction_) throw Error("A transaction is already active.");
  inTransaction_ = true;
  committedBlocks_ = blockCount_;
}

void BlockCache::Commit() {
  if (!inTransaction_) throw Error("No transaction is active.");
  std::sort(dirty_.begin(), dirty_.end(), [](Entry* a, Entry* b) {
    // The file header goes last, so the blocks that it describes are written before it.
    if ((a->blockNum == 0) != (b->blockNum == 0)) return b->blockNum == 0;
    return a->blockNum < b->blockNum;
  });
  for (Entry* e : dirty_) {
    WriteEntry(e);
  }
  dirty_.clear();
  inTransaction_ = false;
  committedBlocks_ = blockCount_;
  Trim();
}

void BlockCache::Abort() {
  if (!inTransaction_) return;
  for (Entry* e : dirty_) {
    e->dirty = false;
    if (e->pins == 0) {
      lru_.erase(e->lru);
      ramInUse_ -= e->bytes.size();
      entries_.erase(e->blockNum);
    } else if (e->blockNum < fileBlocks_) {
      ReadExactly(fd_, e->bytes.data(), blockSize_, static_cast<uint64_t>(e->blockNum) * blockSize_, path_);
    } else {
      std::fill(e->bytes.begin(), e->bytes.end(), 0);
    }
  }
  dirty_.clear();
  // Blocks appended in the transaction are gone, also those already written early.
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry* e = it->second.get();
    if (e->blockNum >= committedBlocks_ && e->pins == 0) {
      lru_.erase(e->lru);
      ramInUse_ -= e->bytes.size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (blockCount_ > committedBlocks_) {
    blockCount_ = committedBlocks_;
    if (fileBlocks_ > committedBlocks_) {
      if (::ftruncate(fd_, static_cast<off_t>(static_cast<uint64_t>(committedBlocks_) * blockSize_)) == 0)
        fileBlocks_ = committedBlocks_;
    }
  }
  inTransaction_ = false;
}

BlockCache::Entry* BlockCache::Fetch(uint32_t n, bool forWrite) {
  if (fd_ < 0) throw Error("No table file is open.");
  if (forWrite) {
    if (readOnly_) throw Error("The table \"" + path_ + "\" is open for reading only.");
    if (!inTransaction_) throw Error("Block " + std::to_string(n) + " cannot be written outside a transaction.");
  }
  if (n >= blockCount_)
    throw Error("Block " + std::to_string(n) + " lies beyond the end of \"" + path_ + "\" (" +
                std::to_string(blockCount_) + " blocks).");
  Entry* e;
  auto it = entries_.find(n);
  if (it != entries_.end()) {
    e = it->second.get();
    if (e->pins == 0) lru_.erase(e->lru);
  } else {
    auto owned = std::make_unique<Entry>();
    owned->blockNum = n;
    owned->bytes.resize(blockSize_);
    ReadExactly(fd_, owned->bytes.data(), blockSize_, static_cast<uint64_t>(n) * blockSize_, path_);
    e = owned.get();
    entries_.emplace(n, std::move(owned));
    ramInUse_ += blockSize_;
  }
  ++e->pins;
  if (forWrite && !e->dirty) {
    e->dirty = true;
    dirty_.push_back(e);
  }
  return e;
}

void BlockCache::Unpin(Entry* e) {
  if (--e->pins == 0) {
    lru_.push_back(e);
    e->lru = std::prev(lru_.end());
    if (ramInUse_ > ramLimit_) Trim();
  }
}

void BlockCache::Trim() {
  while (ramInUse_ > ramLimit_ && !lru_.empty()) {
    Entry* e = lru_.front();
    if (e->dirty) {
      // Written early; it still belongs to the transaction but can no longer be taken back.
      WriteEntry(e);
      dirty_.erase(std::find(dirty_.begin(), dirty_.end(), e));
    }
    lru_.pop_front();
    ramInUse_ -= e->bytes.size();
    entries_.erase(e->blockNum);
  }
}

void BlockCache::WriteEntry(Entry* e) {
  WriteExactly(fd_, e->bytes.data(), blockSize_, static_cast<uint64_t>(e->blockNum) * blockSize_, path_);
  e->dirty = false;
  fileBlocks_ = std::max(fileBlocks_, e->blockNum + 1);
}

BlockRef BlockCache::Read(uint32_t n) { return BlockRef(this, Fetch(n, false), false); }

BlockRef BlockCache::ReadForWrite(uint32_t n) { return BlockRef(this, Fetch(n, true), true); }

BlockRef BlockCache::Append() {
  if (fd_ < 0) throw Error("No table file is open.");
  if (readOnly_) throw Error("The table \"" + path_ + "\" is open for reading only.");
  if (!inTransaction_) throw Error("Blocks cannot be added outside a transaction.");
  if (blockCount_ == 0x7FFFFFFF) throw Error("The table \"" + path_ + "\" is full.");
  const uint32_t n = blockCount_++;
  Entry* e;
  auto it = entries_.find(n);
  if (it != entries_.end()) {
    // Left over from an aborted transaction: reused as a fresh block.
    e = it->second.get();
    if (e->pins == 0) lru_.erase(e->lru);
    std::fill(e->bytes.begin(), e->bytes.end(), 0);
  } else {
    auto owned = std::make_unique<Entry>();
    owned->blockNum = n;
    owned->bytes.assign(blockSize_, 0);
    e = owned.get();
    entries_.emplace(n, std::move(owned));
    ramInUse_ += blockSize_;
  }
  ++e->pins;
  if (!e->dirty) {
    e->dirty = true;
    dirty_.push_back(e);
  }
  return BlockRef(this, e, true);
}

BLOBSegment BlockCache::ReadSegment(uint64_t blobNum, bool forWrite) {
  if (!fmt::IsValidBLOBNum(blobNum, log2_))
    throw Error("Invalid BLOB reference number " + fmt::RefText(blobNum) + ".");
  uint64_t n = fmt::RefBlock(blobNum, log2_);
  if (n == 0 || n >= blockCount_)
    throw Error("BLOB reference number " + fmt::RefText(blobNum) + " points outside the table's blocks.");
  BLOBSegment seg;
  seg.block = forWrite ? ReadForWrite(static_cast<uint32_t>(n)) : Read(static_cast<uint32_t>(n));
  const uint8_t* b = seg.block.data();
  if (fmt::DecodeFixed32(b + fmt::block::Signature.offset) != fmt::kSigBLOB)
    throw Error("BLOB reference number " + fmt::RefText(blobNum) + " points into block " + std::to_string(n) +
                ", which is not a BLOB block.");
  if (static_cast<uint32_t>(fmt::Get32(b, fmt::block::ThisBlock)) != n)
    throw Error("BLOB block " + std::to_string(n) + " names itself block " +
                std::to_string(fmt::Get32(b, fmt::block::ThisBlock)) + ".");
  seg.offset = static_cast<uint32_t>(fmt::RefOffset(blobNum, log2_));
  return seg;
}

BLOBSegment BlockCache::ReadBLOBSegment(uint64_t blobNum) { return ReadSegment(blobNum, false); }

BLOBSegment BlockCache::ReadBLOBSegmentForWrite(uint64_t blobNum) { return ReadSegment(blobNum, true); }

void BlockCache::Sync() {
  if (fd_ < 0) return;
  if (::fdatasync(fd_) != 0) throw Error("Cannot write \"" + path_ + "\" to disk: " + SystemText());
}

}  // namespace hlff2
