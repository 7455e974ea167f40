#include "ff2/block_cache.h"

#include "ff2/error.h"
#include "ff2/format.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

// Writes the buffers one after the other from offset, with as few calls as the system allows.
void WriteVector(int fd, std::vector<iovec>& iov, uint64_t offset, const std::string& path) {
  size_t first = 0;
  while (first < iov.size()) {
    const int n = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    ssize_t r = ::pwritev(fd, iov.data() + first, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Error("Cannot write \"" + path + "\": " + SystemText());
    offset += static_cast<uint64_t>(r);
    size_t left = static_cast<size_t>(r);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
}

constexpr size_t kSpareEntries = 64;
constexpr uint64_t kCopyPiece = 8u << 20;  // bytes per call of a file copy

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

const uint8_t* BlockRef::data() const { return static_cast<BlockCache::Entry*>(entry_)->bytes.get(); }

uint8_t* BlockRef::mutable_data() {
  if (!writable_) throw Error("Block " + std::to_string(blockNum()) + " was not read for writing.");
  return static_cast<BlockCache::Entry*>(entry_)->bytes.get();
}

uint32_t BlockRef::blockNum() const { return static_cast<BlockCache::Entry*>(entry_)->blockNum; }

void BlockRef::Release() {
  if (entry_) {
    cache_->Unpin(static_cast<BlockCache::Entry*>(entry_));
    entry_ = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// MappedBlocks

MappedBlocks::MappedBlocks(MappedBlocks&& o) noexcept : base_(o.base_), length_(o.length_), skip_(o.skip_) {
  o.base_ = nullptr;
}

MappedBlocks& MappedBlocks::operator=(MappedBlocks&& o) noexcept {
  if (this != &o) {
    if (base_) ::munmap(base_, length_);
    base_ = o.base_;
    length_ = o.length_;
    skip_ = o.skip_;
    o.base_ = nullptr;
  }
  return *this;
}

MappedBlocks::~MappedBlocks() {
  if (base_) ::munmap(base_, length_);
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
  const uint64_t blocks = static_cast<uint64_t>(st.st_size) / blockSize;
  if (blocks > 0x7FFFFFFF) {
    ::close(fd);
    throw Error("The table \"" + path + "\" is too large.");
  }
  fd_ = fd;
  readOnly_ = readOnly;
  path_ = path;
  blockSize_ = blockSize;
  log2_ = fmt::Log2OfBlockSize(blockSize);
  fileBlocks_ = static_cast<uint32_t>(blocks);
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

void BlockCache::DropAll() {
  for (Entry* e : index_) delete e;
  index_.clear();
  lruHead_ = lruTail_ = nullptr;
  lruBytes_ = 0;
  dirty_.clear();
  ramInUse_ = 0;
}

void BlockCache::Close() {
  if (fd_ < 0) return;
  DropAll();
  spare_.clear();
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
  std::sort(dirty_.begin(), dirty_.end());
  dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
  std::vector<Entry*> write;
  write.reserve(dirty_.size());
  Entry* header = nullptr;
  for (uint32_t n : dirty_) {
    Entry* e = n < index_.size() ? index_[n] : nullptr;
    if (!e || !e->dirty) continue;
    // The file header goes last, so the blocks that it describes are written before it.
    if (n == 0) header = e;
    else write.push_back(e);
  }
  WriteEntries(write);
  if (header) WriteEntries({header});
  dirty_.clear();
  inTransaction_ = false;
  committedBlocks_ = blockCount_;
  // Changed blocks kept back from the LRU list while the transaction was open may wait there now.
  for (Entry* e : write)
    if (e->pins == 0 && !e->inLru) LruPushBack(e);
  if (header && header->pins == 0 && !header->inLru) LruPushBack(header);
  Trim();
}

void BlockCache::Abort() {
  if (!inTransaction_) return;
  std::sort(dirty_.begin(), dirty_.end());
  dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
  for (uint32_t n : dirty_) {
    Entry* e = n < index_.size() ? index_[n] : nullptr;
    if (!e || !e->dirty) continue;
    e->dirty = false;
    if (n >= committedBlocks_) continue;  // appended: dropped below
    // A block the file held: never written early, so the file still has it as it was.
    if (e->pins == 0) FreeEntry(e);
    else ReadExactly(fd_, e->bytes.get(), blockSize_, static_cast<uint64_t>(n) * blockSize_, path_);
  }
  dirty_.clear();
  // Blocks appended in the transaction are gone, also those already written early.
  for (uint32_t n = committedBlocks_; n < index_.size(); ++n) {
    Entry* e = index_[n];
    if (!e) continue;
    if (e->pins == 0) FreeEntry(e);
    else std::fill(e->bytes.get(), e->bytes.get() + blockSize_, 0);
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

BlockCache::Entry* BlockCache::NewEntry(uint32_t n) {
  Entry* e;
  if (!spare_.empty()) {
    e = spare_.back().release();
    spare_.pop_back();
  } else {
    e = new Entry;
    e->bytes.reset(new uint8_t[blockSize_]);
  }
  e->blockNum = n;
  e->pins = 0;
  e->dirty = false;
  e->inLru = false;
  e->prev = e->next = nullptr;
  if (index_.size() <= n) index_.resize(std::max<size_t>(n + 1, index_.size() + index_.size() / 2), nullptr);
  index_[n] = e;
  ramInUse_ += blockSize_;
  return e;
}

void BlockCache::FreeEntry(Entry* e) {
  if (e->inLru) LruRemove(e);
  index_[e->blockNum] = nullptr;
  ramInUse_ -= blockSize_;
  // Kept for reuse: as many as a trim lets go at once, so that a long run of appends takes its
  // memory from the blocks that left before it.
  if (spare_.size() < std::max(kSpareEntries, ramLimit_ / 8 / blockSize_)) spare_.emplace_back(e);
  else delete e;
}

void BlockCache::LruPushBack(Entry* e) {
  e->prev = lruTail_;
  e->next = nullptr;
  if (lruTail_) lruTail_->next = e;
  else lruHead_ = e;
  lruTail_ = e;
  e->inLru = true;
  lruBytes_ += blockSize_;
}

void BlockCache::LruRemove(Entry* e) {
  if (e->prev) e->prev->next = e->next;
  else lruHead_ = e->next;
  if (e->next) e->next->prev = e->prev;
  else lruTail_ = e->prev;
  e->prev = e->next = nullptr;
  e->inLru = false;
  lruBytes_ -= blockSize_;
}

void BlockCache::MarkDirty(Entry* e) {
  if (!e->dirty) {
    e->dirty = true;
    dirty_.push_back(e->blockNum);
  }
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
  Entry* e = n < index_.size() ? index_[n] : nullptr;
  if (e) {
    if (e->inLru) LruRemove(e);
  } else {
    e = NewEntry(n);
    try {
      ReadExactly(fd_, e->bytes.get(), blockSize_, static_cast<uint64_t>(n) * blockSize_, path_);
    } catch (...) {
      FreeEntry(e);
      throw;
    }
  }
  ++e->pins;
  if (forWrite) MarkDirty(e);
  return e;
}

void BlockCache::Unpin(Entry* e) {
  if (--e->pins > 0) return;
  if (MayEvict(e)) LruPushBack(e);
  if (ramInUse_ > ramLimit_) Trim();
}

void BlockCache::Trim() {
  if (ramInUse_ <= ramLimit_ || !lruHead_) return;
  // Held blocks (in use, or changed blocks kept for the transaction) may take the memory beyond
  // the limit; the blocks nobody holds keep what is left, and at least a quarter of the limit.
  const size_t held = ramInUse_ - lruBytes_;
  const size_t room = std::max(held < ramLimit_ ? ramLimit_ - held : 0, ramLimit_ / 4);
  if (lruBytes_ <= room) return;
  // Evict down to seven eighths of that at once, so that changed blocks leave in batches that can
  // be written with few calls.
  const size_t target = room - room / 8;
  std::vector<Entry*> victims;
  size_t left = lruBytes_;
  for (Entry* e = lruHead_; e && left > target; e = e->next) {
    victims.push_back(e);
    left -= blockSize_;
  }
  std::vector<Entry*> write;
  for (Entry* e : victims)
    if (e->dirty) write.push_back(e);  // appended in this transaction: written early
  std::sort(write.begin(), write.end(), [](const Entry* a, const Entry* b) { return a->blockNum < b->blockNum; });
  WriteEntries(write);
  for (Entry* e : victims) FreeEntry(e);
}

void BlockCache::WriteEntries(const std::vector<Entry*>& entries) {
  std::vector<iovec> iov;
  size_t i = 0;
  while (i < entries.size()) {
    size_t j = i + 1;
    while (j < entries.size() && entries[j]->blockNum == entries[j - 1]->blockNum + 1) ++j;
    iov.clear();
    for (size_t k = i; k < j; ++k) iov.push_back({entries[k]->bytes.get(), blockSize_});
    WriteVector(fd_, iov, static_cast<uint64_t>(entries[i]->blockNum) * blockSize_, path_);
    for (size_t k = i; k < j; ++k) entries[k]->dirty = false;
    fileBlocks_ = std::max(fileBlocks_, entries[j - 1]->blockNum + 1);
    i = j;
  }
}

BlockRef BlockCache::Read(uint32_t n) { return BlockRef(this, Fetch(n, false), false); }

BlockRef BlockCache::ReadForWrite(uint32_t n) { return BlockRef(this, Fetch(n, true), true); }

BlockRef BlockCache::Append() {
  if (fd_ < 0) throw Error("No table file is open.");
  if (readOnly_) throw Error("The table \"" + path_ + "\" is open for reading only.");
  if (!inTransaction_) throw Error("Blocks cannot be added outside a transaction.");
  if (blockCount_ == 0x7FFFFFFF) throw Error("The table \"" + path_ + "\" is full.");
  const uint32_t n = blockCount_++;
  Entry* e = n < index_.size() ? index_[n] : nullptr;
  if (e) {
    // Left over from an aborted transaction: reused as a fresh block.
    if (e->inLru) LruRemove(e);
  } else {
    e = NewEntry(n);
  }
  std::fill(e->bytes.get(), e->bytes.get() + blockSize_, 0);
  ++e->pins;
  MarkDirty(e);
  return BlockRef(this, e, true);
}

void BlockCache::ReadBlocks(uint32_t first, uint32_t count, uint8_t* out) {
  if (fd_ < 0) throw Error("No table file is open.");
  if (count == 0) return;
  if (first >= blockCount_ || count > blockCount_ - first)
    throw Error("Block " + std::to_string(first + count - 1) + " lies beyond the end of \"" + path_ + "\" (" +
                std::to_string(blockCount_) + " blocks).");
  const uint32_t onDisk = first < fileBlocks_ ? std::min(count, fileBlocks_ - first) : 0;
  if (onDisk > 0)
    ReadExactly(fd_, out, static_cast<size_t>(onDisk) * blockSize_, static_cast<uint64_t>(first) * blockSize_, path_);
  if (onDisk < count) std::fill(out + static_cast<size_t>(onDisk) * blockSize_, out + static_cast<size_t>(count) * blockSize_, 0);
  if (inTransaction_) {
    const uint32_t end = std::min<uint64_t>(static_cast<uint64_t>(first) + count, index_.size());
    for (uint32_t n = first; n < end; ++n) {
      const Entry* e = index_[n];
      if (e && (e->dirty || n >= fileBlocks_))
        std::memcpy(out + static_cast<size_t>(n - first) * blockSize_, e->bytes.get(), blockSize_);
    }
  }
}

MappedBlocks BlockCache::MapBlocks(uint32_t first, uint32_t count) {
  MappedBlocks view;
  if (fd_ < 0 || inTransaction_ || count == 0 || first >= fileBlocks_ || count > fileBlocks_ - first) return view;
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t start = static_cast<uint64_t>(first) * blockSize_;
  const uint64_t aligned = start - start % page;
  const size_t length = static_cast<size_t>(start - aligned + static_cast<uint64_t>(count) * blockSize_);
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, static_cast<off_t>(aligned));
  if (p == MAP_FAILED) return view;
  view.base_ = p;
  view.length_ = length;
  view.skip_ = static_cast<size_t>(start - aligned);
  return view;
}

void BlockCache::CopyFileFrom(BlockCache& src, const std::function<void(uint64_t, uint64_t)>& progress) {
  if (fd_ < 0 || src.fd_ < 0) throw Error("No table file is open.");
  if (readOnly_) throw Error("The table \"" + path_ + "\" is open for reading only.");
  if (inTransaction_ || src.inTransaction_) throw Error("A transaction is active.");
  if (src.blockSize_ != blockSize_) throw Error("The tables do not have the same block size.");
  for (const Entry* e : index_)
    if (e && e->pins > 0) throw Error("A block of \"" + path_ + "\" is in use.");
  // The way back.
  std::vector<uint8_t> before(static_cast<size_t>(blockCount_) * blockSize_);
  ReadBlocks(0, blockCount_, before.data());
  const uint32_t beforeBlocks = blockCount_;
  DropAll();
  const uint64_t total = static_cast<uint64_t>(src.blockCount_) * blockSize_;
  uint64_t done = 0;
  try {
    if (progress) progress(0, total);
    if (::ftruncate(fd_, 0) != 0) throw Error("Cannot write \"" + path_ + "\": " + SystemText());
    fileBlocks_ = 0;
    bool kernelCopy = true;
    std::vector<uint8_t> buffer;
    while (done < total) {
      const size_t piece = static_cast<size_t>(std::min(kCopyPiece, total - done));
      if (kernelCopy) {
        loff_t in = static_cast<loff_t>(done), out = static_cast<loff_t>(done);
        ssize_t r = ::copy_file_range(src.fd_, &in, fd_, &out, piece, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
          kernelCopy = false;  // not between these files: read and write ourselves
          continue;
        }
        if (r < 0) throw Error("Cannot copy \"" + src.path_ + "\" to \"" + path_ + "\": " + SystemText());
        if (r == 0) throw Error("Unexpected end of \"" + src.path_ + "\".");
        done += static_cast<uint64_t>(r);
      } else {
        buffer.resize(piece);
        ReadExactly(src.fd_, buffer.data(), piece, done, src.path_);
        WriteExactly(fd_, buffer.data(), piece, done, path_);
        done += piece;
      }
      if (progress) progress(done, total);
    }
  } catch (...) {
    // Back as it was; the file held only a few blocks.
    if (::ftruncate(fd_, 0) == 0) {
      try {
        WriteExactly(fd_, before.data(), before.size(), 0, path_);
      } catch (...) {
      }
    }
    fileBlocks_ = blockCount_ = committedBlocks_ = beforeBlocks;
    throw;
  }
  fileBlocks_ = blockCount_ = committedBlocks_ = src.blockCount_;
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
