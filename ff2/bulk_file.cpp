#include "ff2/bulk_file.h"

#include "ff2/blob_store.h"
#include "ff2/error.h"
#include "ff2/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace hlff2::detail {

namespace fmt = hlff2::format;
namespace hdr = hlff2::format::header;

namespace {

constexpr size_t kWindowBytes = 1u << 20;  // blocks written at once: a piece that stays in the processor's cache
constexpr int kWindows = 3;                // one being filled, the others being written
constexpr uint32_t kMinWindowBlocks = 16;
constexpr size_t kAhead = 16;  // entries an index build reads ahead

// Copies a key of kl bytes with moves of a fixed size where it can: keys are short and many.
inline void CopyKey(uint8_t* to, const uint8_t* from, uint32_t kl) {
  if (kl >= 8 && kl <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + kl - 8, from + kl - 8, 8);
  } else if (kl >= 4 && kl < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + kl - 4, from + kl - 4, 4);
  } else {
    std::memcpy(to, from, kl);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// BlockWriter

BlockWriter::BlockWriter(int fd, std::string path, uint32_t blockSize, uint32_t first)
    : fd_(fd), path_(std::move(path)), blockSize_(blockSize), base_(first), next_(first) {
  capacity_ = std::max<uint32_t>(kMinWindowBlocks, static_cast<uint32_t>(kWindowBytes / blockSize));
  const size_t bytes = static_cast<size_t>(capacity_) * blockSize_;
  for (int i = 0; i < kWindows; ++i) {
    auto* w = static_cast<uint8_t*>(std::aligned_alloc(4096, bytes));
    if (!w) {
      for (uint8_t* f : windows_) std::free(f);
      throw std::bad_alloc();
    }
    windows_.push_back(w);
  }
  window_ = windows_[0];
  free_.assign(windows_.begin() + 1, windows_.end());
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // A process that cannot start another thread writes on the calling one (Hand), each piece
    // when it is handed over.
  } catch (...) {
    for (uint8_t* w : windows_) std::free(w);
    throw;
  }
}

BlockWriter::~BlockWriter() {
  {
    // Writes not made yet are dropped: a writer given up before Flush leaves a file nobody keeps.
    std::lock_guard lock(mutex_);
    jobs_.clear();
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (uint8_t* w : windows_) std::free(w);
}

uint32_t BlockWriter::Reserve(bool zeroed) {
  if (next_ - base_ == capacity_) Slide();
  const uint32_t n = next_++;
  if (zeroed) std::memset(window_ + static_cast<size_t>(n - base_) * blockSize_, 0, blockSize_);
  open_.push_back(n);
  return n;
}

uint8_t* BlockWriter::AsideBlock(uint32_t n) {
  for (Aside& a : aside_)
    if (a.n == n) return a.bytes.get();
  throw Error("Block " + std::to_string(n) + " of \"" + path_ + "\" was written while it was not open.");
}

void BlockWriter::Close(uint32_t n) {
  if (n >= base_) {
    auto it = std::find(open_.begin(), open_.end(), n);
    if (it != open_.end()) open_.erase(it);
    return;
  }
  for (auto it = aside_.begin(); it != aside_.end(); ++it) {
    if (it->n != n) continue;
    // After the window that held it: the writes are made in the order they are handed over.
    Job job;
    job.offset = static_cast<uint64_t>(n) * blockSize_;
    job.size = blockSize_;
    job.owned = std::move(it->bytes);
    job.bytes = job.owned.get();
    aside_.erase(it);
    Hand(std::move(job));
    return;
  }
}

void BlockWriter::Slide() {
  // Blocks still open go aside; the window is written whole (theirs are written again on Close).
  for (uint32_t n : open_) {
    Aside a{n, std::make_unique<uint8_t[]>(blockSize_)};
    std::memcpy(a.bytes.get(), Block(n), blockSize_);
    aside_.push_back(std::move(a));
  }
  open_.clear();
  if (next_ > base_) {
    Job job;
    job.bytes = window_;
    job.size = static_cast<size_t>(next_ - base_) * blockSize_;
    job.offset = static_cast<uint64_t>(base_) * blockSize_;
    job.window = true;
    Hand(std::move(job));
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return !free_.empty(); });
    window_ = free_.back();
    free_.pop_back();
  }
  base_ = next_;
}

void BlockWriter::Flush() {
  if (!open_.empty() || !aside_.empty()) throw Error("\"" + path_ + "\" was to be written with blocks still open.");
  Slide();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return jobs_.empty() && !busy_; });
  if (!error_.empty()) throw Error(error_);
}

void BlockWriter::Hand(Job job) {
  if (!thread_.joinable()) {
    // No writer thread: the piece is written here and now.
    std::string error;
    Write(job, error);
    std::lock_guard lock(mutex_);
    if (job.window) free_.push_back(job.bytes);
    if (!error.empty()) {
      if (error_.empty()) error_ = error;
      throw Error(error_);
    }
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!error_.empty()) {
      if (job.window) free_.push_back(job.bytes);
      throw Error(error_);
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void BlockWriter::Write(const Job& job, std::string& error) {
  try {
    WriteExactly(fd_, job.bytes, job.size, job.offset, path_);
    // The system starts putting the pages on disk now, so that the sync at the end has little
    // left to wait for.
    ::sync_file_range(fd_, static_cast<off_t>(job.offset), static_cast<off_t>(job.size), SYNC_FILE_RANGE_WRITE);
  } catch (const std::exception& e) {
    error = e.what();
  }
}

void BlockWriter::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopped, and nothing left to write
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    const bool failed = !error_.empty();
    busy_ = true;
    lock.unlock();
    std::string error;
    if (!failed) Write(job, error);
    lock.lock();
    busy_ = false;
    if (!error.empty() && error_.empty()) error_ = error;
    if (job.window) free_.push_back(job.bytes);
    done_.notify_all();
  }
}

// ---------------------------------------------------------------------------------------------
// BulkFile

BulkFile::BulkFile(const std::string& path, const Dictionary& dict) : dict_(dict), path_(path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw Error("Cannot open \"" + path + "\": " + SystemText());
  try {
    blockSize_ = dict.BlockSize();
    log2_ = fmt::Log2OfBlockSize(blockSize_);
    slotSize_ = dict.RecLenPlusTrailer();
    perBlock_ = dict.RecordsPerBlock();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw Error("Cannot read \"" + path + "\": " + SystemText());
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    header_.resize(blockSize_);
    indexes_.resize(blockSize_);
    if (size % blockSize_ != 0 || size < 3ull * blockSize_)
      throw Error("\"" + path + "\" is not a table as it was created.");
    ReadExactly(fd_, header_.data(), blockSize_, 0, path);
    const uint8_t* hb = header_.data();
    const uint32_t blocks = static_cast<uint32_t>(size / blockSize_);
    const int32_t ih = fmt::Get32(hb, hdr::IndexHeaderBlockNum);
    if (fmt::KindOf(hb) != fmt::btFileHeader || fmt::Get32(hb, hdr::BlockSize) != static_cast<int32_t>(blockSize_) ||
        fmt::Get32(hb, hdr::RecLenPlusTrailer) != static_cast<int32_t>(slotSize_) ||
        fmt::Get32(hb, hdr::RecordsPerBlock) != static_cast<int32_t>(perBlock_) ||
        fmt::Get32(hb, hdr::FirstDataBlock) != kNone || fmt::Get32(hb, hdr::LastBLOBBlock) != kNone ||
        fmt::Get32(hb, hdr::FirstFreeBlock) != kNone || ih <= 0 || static_cast<uint32_t>(ih) >= blocks)
      throw Error("\"" + path + "\" is not a table as it was created.");
    indexHeader_ = static_cast<uint32_t>(ih);
    ReadExactly(fd_, indexes_.data(), blockSize_, static_cast<uint64_t>(indexHeader_) * blockSize_, path);
    if (fmt::KindOf(indexes_.data()) != fmt::btIndexHeader)
      throw Error("\"" + path + "\" is not a table as it was created.");
    out_ = std::make_unique<BlockWriter>(fd_, path, blockSize_, blocks);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

BulkFile::~BulkFile() {
  out_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void BulkFile::SetLastAutoInc(int32_t value) { fmt::Set32(header_.data(), hdr::LastAutoIncValue, value); }

uint8_t* BulkFile::NewBlock(uint32_t signature, uint32_t& n, bool zeroed) {
  n = out_->Reserve(zeroed);
  uint8_t* p = out_->Block(n);
  if (!zeroed) std::memset(p, 0, fmt::data::kFirstSlot);
  fmt::EncodeFixed32(p + fmt::block::Signature.offset, signature);
  fmt::Set32(p, fmt::block::NextBlock, kNone);
  fmt::Set32(p, fmt::block::ThisBlock, static_cast<int32_t>(n));
  return p;
}

uint64_t BulkFile::AppendRecord(const uint8_t* record) {
  uint64_t ref;
  std::memcpy(NextRecord(ref), record, dict_.RecordLength());
  return ref;
}

// As SlotAppender::Append.
uint8_t* BulkFile::NextRecord(uint64_t& ref) {
  if (ended_) throw Error("\"" + path_ + "\": a record came after the indexes.");
  uint8_t* hb = header_.data();
  if (!hasData_ || slot_ == perBlock_) {
    // A slot is filled whole as its record comes (or in EndRecords), unless slots are wider
    // than a record: the block's header and the bytes after its last slot are zero-filled here.
    const bool whole = slotSize_ == fmt::data::kRecordStart + dict_.RecordLength();
    uint32_t n;
    uint8_t* p = NewBlock(fmt::kSigData, n, !whole);
    if (whole) {
      const uint32_t end = fmt::data::kFirstSlot + perBlock_ * slotSize_;
      std::memset(p + end, 0, blockSize_ - end);
    }
    fmt::Set32(p, fmt::data::RecordCount, static_cast<int32_t>(perBlock_));
    fmt::Set32(p, fmt::data::RecordLength, static_cast<int32_t>(dict_.RecordLength()));
    fmt::Set32(p, fmt::data::NextDataBlock, kNone);
    fmt::Set32(p, fmt::data::PrevDataBlock, hasData_ ? static_cast<int32_t>(dataBlock_) : kNone);
    if (hasData_) {
      fmt::Set32(out_->Block(dataBlock_), fmt::data::NextDataBlock, static_cast<int32_t>(n));
      out_->Close(dataBlock_);
    } else {
      fmt::Set32(hb, hdr::FirstDataBlock, static_cast<int32_t>(n));
    }
    fmt::Set32(hb, hdr::LastDataBlock, static_cast<int32_t>(n));
    dataBlock_ = n;
    hasData_ = true;
    slot_ = 0;
  }
  const uint32_t off = fmt::data::kFirstSlot + slot_ * slotSize_;
  uint8_t* slot = out_->Block(dataBlock_) + off;
  slot[0] = fmt::data::kLiveMark;
  ++records_;
  ++slot_;
  ref = fmt::MakeRef(dataBlock_, off, log2_);
  return slot + fmt::data::kRecordStart;
}

// As SlotAppender::Finish: the free slots of the last block go on the deleted chain.
void BulkFile::EndRecords() {
  if (ended_) return;
  ended_ = true;
  if (hasBlob_) out_->Close(blobBlock_);
  if (!hasData_) return;
  uint8_t* p = out_->Block(dataBlock_);
  uint8_t* hb = header_.data();
  uint64_t next = fmt::Get64(hb, hdr::FirstDeletedRecord);
  for (uint32_t s = perBlock_; s-- > slot_;) {
    uint8_t* slot = p + fmt::data::kFirstSlot + s * slotSize_;
    std::memset(slot, 0, slotSize_);
    slot[0] = fmt::data::kDeletedMark;
    fmt::EncodeFixed64(slot + fmt::data::kNextDeletedOffset, next);
    next = fmt::MakeRef(dataBlock_, fmt::data::kFirstSlot + s * slotSize_, log2_);
  }
  fmt::Set64(hb, hdr::FirstDeletedRecord, next);
  fmt::Set32(hb, hdr::DeletedRecordCount,
             fmt::Get32(hb, hdr::DeletedRecordCount) + static_cast<int32_t>(perBlock_ - slot_));
  out_->Close(dataBlock_);
}

uint8_t* BulkFile::Segment(uint64_t num) {
  return out_->Block(static_cast<uint32_t>(fmt::RefBlock(num, log2_))) + fmt::RefOffset(num, log2_);
}

// As BlobStore::AllocSegment. A BLOB block that new segments leave behind is closed, unless the
// BLOB being written still changes it (pinned_).
uint64_t BulkFile::AllocSegment(uint32_t units, uint32_t minUnits, uint32_t& gotUnits) {
  uint8_t* hb = header_.data();
  if (hasBlob_) {
    uint8_t* p = out_->Block(blobBlock_);
    const uint32_t next = static_cast<uint32_t>(fmt::Get32(p, fmt::blob::NextFreeOffset));
    const uint32_t avail = (blockSize_ - next) / fmt::blob::kSegmentUnit;
    if (avail >= minUnits && avail > 0) {
      gotUnits = std::min(units, avail);
      fmt::Set32(p, fmt::blob::NextFreeOffset, static_cast<int32_t>(next + gotUnits * fmt::blob::kSegmentUnit));
      return fmt::MakeRef(blobBlock_, next, log2_);
    }
    if (std::find(pinned_.begin(), pinned_.end(), blobBlock_) == pinned_.end()) out_->Close(blobBlock_);
  }
  uint32_t n;
  uint8_t* p = NewBlock(fmt::kSigBLOB, n);
  gotUnits = std::min(units, (blockSize_ - fmt::blob::kFirstSegment) / fmt::blob::kSegmentUnit);
  fmt::Set32(p, fmt::blob::NextFreeOffset,
             static_cast<int32_t>(fmt::blob::kFirstSegment + gotUnits * fmt::blob::kSegmentUnit));
  fmt::Set32(hb, hdr::LastBLOBBlock, static_cast<int32_t>(n));
  hasBlob_ = true;
  blobBlock_ = n;
  return fmt::MakeRef(n, fmt::blob::kFirstSegment, log2_);
}

// As BlobStore::Write.
uint64_t BulkFile::WriteBlob(const uint8_t* data, size_t len) {
  if (ended_) throw Error("\"" + path_ + "\": a BLOB came after the indexes.");
  if (len > BlobStore::kMaxLength) throw Error("A BLOB may hold at most 2147483647 bytes.");
  pinned_.clear();
  uint32_t got;
  const uint64_t headNum = AllocSegment(1, 1, got);
  pinned_.push_back(static_cast<uint32_t>(fmt::RefBlock(headNum, log2_)));
  {
    blob_layout::PutHeader(Segment(headNum), len);
  }
  // Content segments, each as large as the room left allows.
  std::vector<std::pair<uint64_t, uint32_t>>& entries = entries_;
  entries.clear();
  size_t pos = 0;
  while (pos < len) {
    const size_t left = len - pos;
    const uint32_t want = blob_layout::ContentUnitsWanted(left, blockSize_);
    const uint32_t minUnits = std::min<uint32_t>(want, 4);
    const uint64_t segNum = AllocSegment(want, minUnits, got);
    const uint32_t n = blob_layout::ContentBytes(left, got);
    blob_layout::PutContent(Segment(segNum), data + pos, n);
    entries.emplace_back(segNum, n);
    pos += n;
  }
  // Lookup segments, chained, each with up to kMaxLookupEntries entries.
  uint64_t first = fmt::kNoRef, prev = fmt::kNoRef;
  for (size_t e = 0; e < entries.size(); e += fmt::blob::kMaxLookupEntries) {
    const size_t cnt = std::min<size_t>(fmt::blob::kMaxLookupEntries, entries.size() - e);
    const uint32_t units = blob_layout::UnitsFor(blob_layout::LookupLength(cnt));
    const uint64_t num = AllocSegment(units, units, got);
    pinned_.push_back(static_cast<uint32_t>(fmt::RefBlock(num, log2_)));
    blob_layout::PutLookup(Segment(num), units, headNum, entries.data() + e, cnt);
    if (fmt::RefIsNone(prev))
      first = num;
    else
      fmt::EncodeFixed64(Segment(prev) + fmt::blob::kLookupNext, num);
    prev = num;
  }
  fmt::EncodeFixed64(Segment(headNum) + fmt::blob::kHdrFirstLookup, first);
  uint8_t* hb = header_.data();
  fmt::Set32(hb, hdr::BLOBCount, fmt::Get32(hb, hdr::BLOBCount) + 1);
  // The blocks this BLOB went through, but the one new segments go into, are complete.
  std::sort(pinned_.begin(), pinned_.end());
  pinned_.erase(std::unique(pinned_.begin(), pinned_.end()), pinned_.end());
  for (uint32_t n : pinned_)
    if (n != blobBlock_) out_->Close(n);
  pinned_.clear();
  return headNum;
}

// As BTree::NewPage: an empty page of index ix, counted in the index header.
uint8_t* BulkFile::NewPage(int ix, bool leaf, uint8_t level, uint32_t capacity, uint32_t& n) {
  uint8_t* p = NewBlock(fmt::kSigIndex, n);
  fmt::Set8(p, fmt::index::IndexBlockType, fmt::index::kPageBlockType);
  fmt::Set8(p, fmt::index::IsLeafPage, leaf ? 1 : 0);
  fmt::Set8(p, fmt::index::NodeLevel, level);
  fmt::Set8(p, fmt::index::KeysAreRefs, ix == 0 ? 1 : 0);
  fmt::Set16(p, fmt::index::IndexNumber, static_cast<uint16_t>(ix));
  fmt::Set16(p, fmt::index::KeyLength, dict_.Index(ix).keyLength);
  fmt::Set32(p, fmt::index::KeyCount, 0);
  fmt::Set32(p, fmt::index::MaxKeyCount, static_cast<int32_t>(capacity));
  fmt::Set32(p, fmt::index::PrevPageRef, kNone);
  const uint32_t row = static_cast<uint32_t>(ix);
  fmt::index::SetRowPageCount(indexes_.data(), row, fmt::index::RowPageCount(indexes_.data(), row) + 1);
  return p;
}

// As BTree::Build: one level at a time from the leaves up, every page full but the last of its
// level; the first entry of every page of a level is an entry of the level above.
void BulkFile::BuildIndex(int ix, const uint8_t* keys, const uint64_t* refs, const uint32_t* order, size_t count) {
  EndRecords();
  const uint32_t row = static_cast<uint32_t>(ix);
  if (fmt::index::RowRootPage(indexes_.data(), row) != kNone)
    throw Error("\"" + path_ + "\": an index was built twice.");
  if (count == 0) return;
  const uint32_t kl = KeyBytes(ix);
  struct Up {
    const uint8_t* key;
    uint64_t ref;
    uint32_t child;
  };
  std::vector<Up> level, above;
  const uint32_t leafCap = fmt::index::LeafCapacity(blockSize_, kl);
  level.reserve(count / leafCap + 1);
  for (size_t from = 0; from < count; from += leafCap) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(leafCap, count - from));
    uint32_t page;
    uint8_t* p = NewPage(ix, true, 0, leafCap, page);
    uint8_t* k = p + fmt::index::LeafKeyOffset(leafCap, kl, 0);
    if (order) {
      for (uint32_t i = 0; i < n; ++i) {
        // The entries lie scattered: the ones a little ahead are fetched while these are copied.
        if (from + i + kAhead < count) {
          const size_t ahead = order[from + i + kAhead];
          __builtin_prefetch(keys + ahead * kl);
          __builtin_prefetch(refs + ahead);
        }
        const size_t at = order[from + i];
        CopyKey(k + static_cast<size_t>(i) * kl, keys + at * kl, kl);
        fmt::EncodeFixed64(p + fmt::index::LeafRefOffset(i), refs[at]);
      }
    } else {
      if (kl) std::memcpy(k, keys + from * kl, static_cast<size_t>(n) * kl);
      for (uint32_t i = 0; i < n; ++i) fmt::EncodeFixed64(p + fmt::index::LeafRefOffset(i), refs[from + i]);
    }
    fmt::Set32(p, fmt::index::KeyCount, static_cast<int32_t>(n));
    out_->Close(page);
    const size_t first = order ? order[from] : from;
    level.push_back({keys + first * kl, refs[first], page});
  }
  const uint32_t innerCap = fmt::index::InternalCapacity(blockSize_, kl);
  for (uint32_t height = 1; level.size() > 1; ++height) {
    if (height > 255) throw Error("\"" + path_ + "\": an index grew deeper than any index can be.");
    above.clear();
    for (size_t from = 0; from < level.size(); from += innerCap) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(innerCap, level.size() - from));
      uint32_t page;
      uint8_t* p = NewPage(ix, false, static_cast<uint8_t>(height), innerCap, page);
      for (uint32_t i = 0; i < n; ++i) {
        const Up& e = level[from + i];
        if (kl) std::memcpy(p + fmt::index::InternalKeyOffset(innerCap, kl, i), e.key, kl);
        fmt::EncodeFixed64(p + fmt::index::InternalRefOffset(innerCap, i), e.ref);
        fmt::EncodeFixed32(p + fmt::index::InternalChildOffset(i), e.child);
      }
      fmt::Set32(p, fmt::index::KeyCount, static_cast<int32_t>(n));
      out_->Close(page);
      above.push_back({level[from].key, level[from].ref, page});
    }
    level.swap(above);
  }
  fmt::index::SetRowRootPage(indexes_.data(), row, static_cast<int32_t>(level[0].child));
  fmt::index::SetRowKeyCount(indexes_.data(), row,
                             fmt::index::RowKeyCount(indexes_.data(), row) + static_cast<int32_t>(count));
}

void BulkFile::Finish() {
  EndRecords();
  out_->Flush();
  uint8_t* hb = header_.data();
  fmt::Set32(hb, hdr::UsedBlocks, static_cast<int32_t>(out_->Count()));
  fmt::Set32(hb, hdr::RecordCount, fmt::Get32(hb, hdr::RecordCount) + static_cast<int32_t>(records_));
  // The file header last, as a commit writes it.
  WriteExactly(fd_, indexes_.data(), blockSize_, static_cast<uint64_t>(indexHeader_) * blockSize_, path_);
  WriteExactly(fd_, header_.data(), blockSize_, 0, path_);
  if (::fdatasync(fd_) != 0) throw Error("Cannot write \"" + path_ + "\" to disk: " + SystemText());
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw Error("Cannot write \"" + path_ + "\": " + SystemText());
}

std::vector<uint32_t> KeyOrder(const uint8_t* keys, uint32_t kl, size_t n) {
  auto key = [&](size_t i) { return keys + i * kl; };
  size_t sorted = 1;
  while (sorted < n && CompareKeys(key(sorted - 1), key(sorted), kl) <= 0) ++sorted;
  if (sorted >= n) return {};
  // The first sixteen bytes of a key as two big-endian numbers (bytes past a shorter key as 0).
  const size_t end = n * kl;
  const uint64_t maskHi = kl >= 8 ? ~uint64_t{0} : ~uint64_t{0} << (64 - 8 * kl);
  const uint64_t maskLo = kl >= 16 ? ~uint64_t{0} : kl <= 8 ? 0 : ~uint64_t{0} << (128 - 8 * kl);
  auto prefix = [&](size_t i, uint64_t& hi, uint64_t& lo) {
    uint8_t b[16] = {};
    if (i * kl + 16 <= end)
      std::memcpy(b, key(i), 16);
    else
      std::memcpy(b, key(i), std::min<uint32_t>(kl, 16));
    uint64_t x, y;
    std::memcpy(&x, b, 8);
    std::memcpy(&y, b + 8, 8);
    hi = __builtin_bswap64(x) & maskHi;
    lo = __builtin_bswap64(y) & maskLo;
  };
  uint64_t andHi = ~uint64_t{0}, orHi = 0, andLo = ~uint64_t{0}, orLo = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t hi, lo;
    prefix(i, hi, lo);
    andHi &= hi, orHi |= hi, andLo &= lo, orLo |= lo;
  }
  // The highest bit in which two keys differ, counted in the 128 bits of hi and lo.
  const uint64_t dHi = andHi ^ orHi, dLo = andLo ^ orLo;
  const int top = dHi ? 64 + 63 - std::countl_zero(dHi) : dLo ? 63 - std::countl_zero(dLo) : -1;
  const int shift = std::max(0, top - 15);
  auto bucket = [&](size_t i) -> uint32_t {
    if (top < 0) return 0;  // the first sixteen bytes alike: one bucket
    uint64_t hi, lo;
    prefix(i, hi, lo);
    if (shift >= 64) return static_cast<uint32_t>((hi >> (shift - 64)) & 0xFFFF);
    if (shift == 0) return static_cast<uint32_t>(lo & 0xFFFF);
    return static_cast<uint32_t>(((lo >> shift) | (hi << (64 - shift))) & 0xFFFF);
  };
  std::vector<uint16_t> buckets(n);
  std::vector<uint32_t> start(65537, 0);
  for (size_t i = 0; i < n; ++i) {
    buckets[i] = static_cast<uint16_t>(bucket(i));
    ++start[buckets[i] + 1u];
  }
  for (size_t b = 0; b < 65536; ++b) start[b + 1] += start[b];
  // Each key is compared with the last one put into its bucket, by the first sixteen bytes of
  // that one kept here (the keys themselves lie all over memory), and by the whole keys only where
  // those are alike and keys are longer: a bucket whose keys all came in order needs no sorting.
  std::vector<uint32_t> order(n);
  std::vector<uint8_t> unordered(65536, 0);
  {
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    std::vector<std::pair<uint64_t, uint64_t>> last(65536);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t b = buckets[i];
      const uint32_t at = next[b]++;
      uint64_t hi, lo;
      prefix(i, hi, lo);
      if (at > start[b] && !unordered[b]) {
        const std::pair<uint64_t, uint64_t> now{hi, lo};
        if (last[b] > now || (kl > 16 && last[b] == now && std::memcmp(key(order[at - 1]), key(i), kl) > 0))
          unordered[b] = 1;
      }
      last[b] = {hi, lo};
      order[at] = static_cast<uint32_t>(i);
    }
  }
  auto less = [&](uint32_t a, uint32_t b) {
    const int c = CompareKeys(key(a), key(b), kl);
    return c < 0 || (c == 0 && a < b);
  };
  for (size_t b = 0; b < 65536; ++b)
    if (unordered[b]) std::sort(order.begin() + start[b], order.begin() + start[b + 1], less);
  return order;
}

}  // namespace hlff2::detail
