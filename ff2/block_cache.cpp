#include "ff2/block_cache.h"

#include "ff2/error.h"
#include "ff2/file_io.h"
#include "ff2/format.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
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

using detail::ReadExactly;
using detail::SystemText;
using detail::WriteExactly;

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

// The rollback journal. A head: magic, block size, the file's blocks before the transaction, the
// number of pieces held, their bytes, a check of the file header (block 0) as the transaction
// found it, and which file the journal is for. Then the pieces: each names a block and a range of
// bytes within one page of the file (4096 bytes), and holds the old bytes of that range. Only the
// bytes that the transaction changed are held. A head without the magic is a journal that is done.
//
// Before a journal is put back, the table must be one that the transaction can have left: the
// same file, at least as long as it was, and with a header that, with the journal's ranges of it
// put back, is the one the transaction found (a commit writes the header last; adding or deleting
// records changes its counts, free list or automatic numbers). A journal beside a table that
// something else has written since (a restore over it, in place) is taken as not the table's and
// is not applied to it, unless that table's header is byte for byte the one the transaction found.
//
// The first form of the journal (whole blocks, no checks) is still put back when it is found.
constexpr char kJournalMagic[8] = {'F', 'F', '2', 'J', 'R', 'N', 'L', '2'};
constexpr char kJournalMagicV1[8] = {'F', 'F', '2', 'J', 'R', 'N', 'L', '1'};
constexpr size_t kJournalHead = 64;
constexpr size_t kHeadBlockSize = 8, kHeadBlocks = 12, kHeadCount = 16, kHeadBytes = 24, kHeadHeaderCheck = 32,
                 kHeadFileId = 40;
constexpr size_t kJournalHeadV1 = 48, kHeadFileIdV1 = 20;
constexpr size_t kFileIdSize = 20;
constexpr size_t kPieceHead = 12;  // block, offset, length
constexpr uint32_t kPage = 4096;    // the unit in which the system writes a file whole
constexpr size_t kJournalFlush = 8u << 20;  // bytes of pieces gathered before a write
constexpr uint64_t kJournalKeep = 64u << 20;  // a done journal larger than this gives its room back
// Bytes of blocks that a commit puts into the journal and then writes at a time (at least
// kLeastCommitPiece blocks): a piece's blocks, their old bytes and the file's pages they are written
// into then stay in the processor's caches from the comparison for the journal to the write, which
// a piece larger than those caches loses (the blocks of a large commit are far apart in memory and
// were last used long before it).
constexpr size_t kCommitPieceBytes = 256u << 10;
constexpr size_t kLeastCommitPiece = 16;
constexpr size_t kKeptBefore = 1u << 20;  // bytes of old blocks a transaction keeps for its journal
constexpr uint32_t kRecentlyAppended = 64;  // the last blocks appended, which the cache keeps longer
// Writes are cut at multiples of this many bytes of the file. The system keeps a file's cached
// pages in units as large as the writes that made them (up to 2 MB), and a later write of one
// block into such a unit costs the system a walk through the whole unit: a B-tree page written
// in place at each commit costs several times as much inside a unit of 2 MB as inside one of
// 256 KB, while writing the file in pieces of 256 KB costs no more than in larger ones.
constexpr uint64_t kWriteUnit = 256u << 10;

std::string JournalPath(const std::string& table) { return table + ".journal"; }

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// A check of a range of bytes (not cryptographic: it tells a table's own bytes from others).
uint64_t Check(const uint8_t* p, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    h = (h ^ Load64(p)) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  for (; n > 0; ++p, --n) h = (h ^ *p) * 0x100000001B3ull;
  return h ^ (h >> 29);
}

// Which file a journal is for: its inode number and, where the file system keeps it, its birth
// time (zero where it does not), so that a journal left beside a table that was since replaced
// (restored from an archive, packed) is not applied to it. False when the system tells neither.
bool FileId(int fd, uint8_t* out) {
  std::memset(out, 0, kFileIdSize);
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_INO)) {
    std::memcpy(out, &sx.stx_ino, 8);
    if (sx.stx_mask & STATX_BTIME) {
      std::memcpy(out + 8, &sx.stx_btime.tv_sec, 8);
      std::memcpy(out + 16, &sx.stx_btime.tv_nsec, 4);
    }
    return true;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const uint64_t ino = st.st_ino;
  std::memcpy(out, &ino, 8);
  return true;
}

// Whether a journal naming `stored` is for the file named `now`: the same inode, and the same birth
// time where both know it.
bool SameFile(const uint8_t* stored, const uint8_t* now) {
  static const uint8_t none[kFileIdSize - 8] = {};
  if (std::memcmp(stored, now, 8) != 0) return false;
  if (std::memcmp(stored + 8, none, sizeof none) == 0 || std::memcmp(now + 8, none, sizeof none) == 0) return true;
  return std::memcmp(stored + 8, now + 8, kFileIdSize - 8) == 0;
}

// Reads up to n bytes at offset; answers how many the file holds there.
size_t ReadSome(int fd, uint8_t* buf, size_t n, uint64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Error("Cannot read \"" + path + "\": " + SystemText());
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

// A journal's head as read from its file.
struct JournalHead {
  int version = 0;  // 0: done (or no journal); 1 or 2: armed, of that form
  uint8_t bytes[kJournalHead] = {};
  uint32_t blockSize() const { return Load32(bytes + kHeadBlockSize); }
  uint32_t blocks() const { return Load32(bytes + kHeadBlocks); }
  uint32_t count() const { return Load32(bytes + kHeadCount); }
};

JournalHead ReadHead(int j, const std::string& journal) {
  JournalHead h;
  const size_t got = ReadSome(j, h.bytes, kJournalHead, 0, journal);
  if (got >= kJournalHeadV1 && std::memcmp(h.bytes, kJournalMagicV1, sizeof kJournalMagicV1) == 0) h.version = 1;
  else if (got == kJournalHead && std::memcmp(h.bytes, kJournalMagic, sizeof kJournalMagic) == 0) h.version = 2;
  if (h.version != 0 && !fmt::IsValidBlockSize(h.blockSize())) throw Error("Invalid journal \"" + journal + "\".");
  return h;
}

// Visits the pieces of an armed journal of the second form: fn(block, offset, length, old bytes).
template <typename F>
void ForEachPiece(int j, const std::string& journal, const JournalHead& h, F&& fn) {
  uint64_t at = kJournalHead;
  uint8_t head[kPieceHead];
  std::vector<uint8_t> old;
  for (uint32_t i = 0; i < h.count(); ++i) {
    ReadExactly(j, head, kPieceHead, at, journal);
    const uint32_t n = Load32(head), offset = Load32(head + 4), length = Load32(head + 8);
    if (length == 0 || length > kPage || offset >= h.blockSize() || length > h.blockSize() - offset || n >= h.blocks())
      throw Error("Invalid journal \"" + journal + "\".");
    old.resize(length);
    ReadExactly(j, old.data(), length, at + kPieceHead, journal);
    fn(n, offset, length, old.data());
    at += kPieceHead + length;
  }
}

// Whether the table open on fd is one that the transaction of the journal (armed, of the second
// form) can have left (see above).
bool JournalFits(int fd, const std::string& path, int j, const std::string& journal, const JournalHead& h) {
  uint8_t id[kFileIdSize];
  if (!FileId(fd, id)) throw Error("Cannot read \"" + path + "\": " + SystemText());
  if (!SameFile(h.bytes + kHeadFileId, id)) return false;
  const uint32_t blockSize = h.blockSize();
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw Error("Cannot read \"" + path + "\": " + SystemText());
  if (static_cast<uint64_t>(st.st_size) < static_cast<uint64_t>(h.blocks()) * blockSize) return false;
  if (h.blocks() == 0) return true;
  std::vector<uint8_t> header(blockSize);
  ReadExactly(fd, header.data(), blockSize, 0, path);
  ForEachPiece(j, journal, h, [&](uint32_t n, uint32_t offset, uint32_t length, const uint8_t* old) {
    if (n == 0) std::memcpy(header.data() + offset, old, length);
  });
  return Check(header.data(), blockSize) == Load64(h.bytes + kHeadHeaderCheck);
}

// Whether the journal of the first form is for the table open on fd.
bool JournalFitsV1(int fd, const JournalHead& h) {
  uint8_t id[kFileIdSize];
  return FileId(fd, id) && Load64(id) != 0 && std::memcmp(h.bytes + kHeadFileIdV1, id, kFileIdSize) == 0;
}

// Whether a journal of the table open on fd says that a change to it was cut short.
bool JournalArmed(int fd, const std::string& path) {
  const std::string journal = JournalPath(path);
  int j = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  // A journal that is there but cannot be read may hold a change cut short: it counts as one.
  if (j < 0) return errno != ENOENT;
  bool armed = true;
  try {
    const JournalHead h = ReadHead(j, journal);
    armed = h.version == 1 ? JournalFitsV1(fd, h) : h.version == 2 ? JournalFits(fd, path, j, journal, h) : false;
  } catch (const Error&) {
    armed = true;
  }
  ::close(j);
  return armed;
}
constexpr uint64_t kCopyPiece = 8u << 20;  // bytes per call of a file copy

// Puts back what the journal of a table left by a killed process holds, into the table open on
// fd (read-write, locked exclusively), and removes the journal.
void Recover(int fd, const std::string& path) {
  const std::string journal = JournalPath(path);
  int j = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  // One that is there but cannot be read may hold a change cut short, which is then not taken back.
  if (j < 0 && errno != ENOENT) throw Error("Cannot read \"" + journal + "\": " + SystemText());
  if (j < 0) return;
  try {
    const JournalHead h = ReadHead(j, journal);
    const uint32_t blockSize = h.blockSize();
    if (h.version == 1 && JournalFitsV1(fd, h)) {
      std::vector<uint8_t> entry(4 + static_cast<size_t>(blockSize));
      for (uint32_t i = 0; i < h.count(); ++i) {
        ReadExactly(j, entry.data(), entry.size(), kJournalHeadV1 + static_cast<uint64_t>(i) * entry.size(), journal);
        WriteExactly(fd, entry.data() + 4, blockSize, static_cast<uint64_t>(Load32(entry.data())) * blockSize, path);
      }
    } else if (h.version == 2 && JournalFits(fd, path, j, journal, h)) {
      ForEachPiece(j, journal, h, [&](uint32_t n, uint32_t offset, uint32_t length, const uint8_t* old) {
        WriteExactly(fd, old, length, static_cast<uint64_t>(n) * blockSize + offset, path);
      });
    } else {
      ::close(j);
      ::unlink(journal.c_str());  // done, or not this table's
      return;
    }
    if (::ftruncate(fd, static_cast<off_t>(static_cast<uint64_t>(h.blocks()) * blockSize)) != 0)
      throw Error("Cannot write \"" + path + "\": " + SystemText());
  } catch (...) {
    ::close(j);
    throw;
  }
  ::close(j);
  ::unlink(journal.c_str());
}

// Appends to out the pieces of a journal for block n: the ranges in which now differs from old,
// none across a page of the file. The blocks are compared a line of 64 bytes at a time; ranges
// fewer than two equal lines apart are taken as one (a B-tree page changes in its head and in a
// stretch of each of its arrays). The lines of the block compared next (nextOld, nextNow; either may
// be null) are asked for from memory along the way, one for each line compared here, so that they
// arrive while this block is compared, without a burst of requests that the processor cannot hold.
void AppendPieces(std::vector<uint8_t>& out, uint32_t n, const uint8_t* old, const uint8_t* now, uint32_t blockSize,
                  const uint8_t* nextOld, const uint8_t* nextNow) {
  constexpr uint32_t kLine = 64;
  auto differs = [&](uint32_t at) {
    if (nextNow) __builtin_prefetch(nextNow + at);
    if (nextOld) __builtin_prefetch(nextOld + at);
    uint64_t x = 0;
    for (uint32_t k = 0; k < kLine; k += 8) x |= Load64(old + at + k) ^ Load64(now + at + k);
    return x != 0;
  };
  auto emit = [&](uint32_t from, uint32_t to) {
    while (Load64(old + from) == Load64(now + from)) from += 8;  // to the first and last word that differ
    while (Load64(old + to - 8) == Load64(now + to - 8)) to -= 8;
    uint8_t head[kPieceHead];
    Store32(head, n);
    Store32(head + 4, from);
    Store32(head + 8, to - from);
    out.insert(out.end(), head, head + kPieceHead);
    out.insert(out.end(), old + from, old + to);
  };
  for (uint32_t page = 0; page < blockSize; page += kPage) {
    bool open = false;
    uint32_t from = 0, to = 0;
    for (uint32_t at = page; at < page + kPage; at += kLine) {
      if (!differs(at)) continue;
      if (open && at - to >= 2 * kLine) {
        emit(from, to);
        open = false;
      }
      if (!open) from = at, open = true;
      to = at + kLine;
    }
    if (open) emit(from, to);
  }
}

// Where a table was left with a journal by a process that died, puts it back, when nobody else
// has the table open, and answers whether a change was left. A table that cannot be opened for
// writing is an error when `required`; otherwise it is left to the caller's own open to say why.
bool PutBackIfLeft(const std::string& path, bool required) {
  if (::access(JournalPath(path).c_str(), F_OK) != 0) return false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (required) throw Error("Cannot open \"" + path + "\": " + SystemText());
    return false;
  }
  bool left = false;
  try {
    // Another opener that holds the table took back, when it opened it, whatever was left.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(fd, path)) {
      left = JournalArmed(fd, path);
      Recover(fd, path);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return left;
}

}  // namespace

bool TakeBackUnfinishedChange(const std::string& path) { return PutBackIfLeft(path, true); }

bool StillNamed(int fd, const std::string& path) {
  struct stat locked {}, named {};
  return ::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
         locked.st_ino == named.st_ino;
}

void CarryOwner(const std::string& path, const struct stat& was) {
  if (::chown(path.c_str(), was.st_uid, was.st_gid) != 0) (void)!::chown(path.c_str(), static_cast<uid_t>(-1), was.st_gid);
}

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
  // A file that lost its name before it was locked is let go, and the one that has the name now
  // is opened (a few times at most: each time another process replaced the table meanwhile).
  for (int attempt = 0;; ++attempt) {
    // Only an open for writing puts back a change cut short: a read-only open never writes.
    if (mode != OpenMode::kReadOnly) PutBackIfLeft(path, false);
    readOnly = mode == OpenMode::kReadOnly;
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
    if (StillNamed(fd, path)) break;
    ::close(fd);
    if (attempt == 8) throw Error("The table \"" + path + "\" is in use.");
  }
  if (JournalArmed(fd, path)) {  // left by a process that died, and not put back above
    ::close(fd);
    throw Error("The table \"" + path + "\" was left in the middle of a change, which only an open for writing takes back.");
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

void BlockCache::Create(const std::string& path, uint32_t blockSize, mode_t mode) {
  Close();
  if (!fmt::IsValidBlockSize(blockSize)) throw Error("Invalid block size: " + std::to_string(blockSize) + ".");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) throw Error("Cannot create \"" + path + "\": " + SystemText());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw Error("The table \"" + path + "\" is in use.");
  }
  if (::ftruncate(fd, 0) != 0) {
    ::close(fd);
    throw Error("Cannot create \"" + path + "\": " + SystemText());
  }
  ::unlink(JournalPath(path).c_str());  // of a table that was there before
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
  lru_ = appendedLru_ = {};
  lruBytes_ = 0;
  dirty_.clear();
  ramInUse_ = 0;
  beforeBytes_ = 0;
  beforeSpare_.clear();
}

void BlockCache::Close() {
  if (fd_ < 0) return;
  DropAll();
  spare_.clear();
  inTransaction_ = false;
  if (journalFd_ >= 0) {
    ::close(journalFd_);
    // A journal of a transaction that was not ended is kept for the next open to put back.
    if (!journalArmed_) ::unlink(JournalPath(path_).c_str());
    journalFd_ = -1;
  }
  journalArmed_ = false;
  journaled_.clear();
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

bool BlockCache::Rename(const std::string& path, bool replace) {
  if (fd_ < 0) throw Error("No table file is open.");
  if (inTransaction_) throw Error("A transaction is active.");
  if (journalArmed_) throw Error("The table \"" + path_ + "\" must be opened again after a change that failed.");
  int renamed = replace ? ::rename(path_.c_str(), path.c_str())
                        : ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (renamed != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
    // A file system that cannot rename without replacing: a second name made, then the first gone.
    renamed = ::link(path_.c_str(), path.c_str());
    if (renamed == 0) ::unlink(path_.c_str());
  }
  if (renamed != 0 && !replace && errno == EEXIST) return false;
  if (renamed != 0) throw Error("Cannot write \"" + path + "\": " + SystemText());
  if (journalFd_ >= 0) {
    ::close(journalFd_);
    journalFd_ = -1;
    ::unlink(JournalPath(path_).c_str());
  }
  path_ = path;
  return true;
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
  // An abort that could not put the blocks back leaves the journal armed for the next open.
  if (journalArmed_) throw Error("The table \"" + path_ + "\" must be opened again after a change that failed.");
  inTransaction_ = true;
  committedBlocks_ = blockCount_;
}

void BlockCache::Commit() {
  if (!inTransaction_) throw Error("No transaction is active.");
  std::sort(dirty_.begin(), dirty_.end());
  dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
  std::vector<Entry*> appended, held;
  appended.reserve(dirty_.size());
  Entry* header = nullptr;
  for (uint32_t n : dirty_) {
    Entry* e = n < index_.size() ? index_[n] : nullptr;
    if (!e || !e->dirty) continue;
    // The file header goes last, so the blocks that it describes are written before it.
    if (n == 0) header = e;
    else if (n >= committedBlocks_) appended.push_back(e);
    else held.push_back(e);
  }
  // Blocks appended in the transaction go first: they lie past the end of the file as the last
  // commit left it, so a write refused there (a full disk) has changed nothing that the file held,
  // and an abort still takes the transaction back whole. Blocks the file held are written over in
  // place, which takes no new room.
  WriteEntries(appended);
  // In pieces, each put into the journal and then written while its blocks are warm in memory.
  std::vector<Entry*> piece;
  for (size_t at = 0; at < held.size(); at += PieceBlocks()) {
    piece.assign(held.begin() + static_cast<std::ptrdiff_t>(at),
                 held.begin() + static_cast<std::ptrdiff_t>(std::min(held.size(), at + PieceBlocks())));
    WriteEntries(piece);
  }
  if (header) WriteEntries({header});
  JournalDone();
  EndBefore();
  dirty_.clear();
  inTransaction_ = false;
  committedBlocks_ = blockCount_;
  EndAppendedLru();
  // Changed blocks kept back from the LRU list while the transaction was open may wait there now.
  for (Entry* e : held)
    if (e->pins == 0 && !e->inLru) LruPushBack(e);
  if (header && header->pins == 0 && !header->inLru) LruPushBack(header);
  Trim(0);
}

void BlockCache::Abort() {
  if (!inTransaction_) return;
  if (journalArmed_) {
    // A commit that failed part-way may have written over blocks the file held.
    try {
      RollBack();
      JournalDone();
    } catch (const Error&) {
      // The journal stays armed: the next open puts the table back.
    }
  }
  std::sort(dirty_.begin(), dirty_.end());
  dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
  EndBefore();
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
  // Blocks appended in the transaction are gone, also those already written early, whole or in
  // part (a write refused part-way may have lengthened the file without our counting it).
  for (uint32_t n = committedBlocks_; n < index_.size(); ++n) {
    Entry* e = index_[n];
    if (!e) continue;
    if (e->pins == 0) FreeEntry(e);
    else std::fill(e->bytes.get(), e->bytes.get() + blockSize_, 0);
  }
  if (blockCount_ > committedBlocks_ || fileBlocks_ > committedBlocks_) {
    blockCount_ = committedBlocks_;
    if (::ftruncate(fd_, static_cast<off_t>(static_cast<uint64_t>(committedBlocks_) * blockSize_)) == 0)
      fileBlocks_ = committedBlocks_;
  }
  inTransaction_ = false;
  EndAppendedLru();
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
  DropBefore(e);
  index_[e->blockNum] = nullptr;
  ramInUse_ -= blockSize_;
  // Kept for reuse: as many as a trim lets go at once, so that a long run of appends takes its
  // memory from the blocks that left before it.
  if (spare_.size() < std::max(kSpareEntries, ramLimit_ / 8 / blockSize_)) spare_.emplace_back(e);
  else delete e;
}

void BlockCache::LruPushBack(Entry* e) {
  e->inAppendedLru = inTransaction_ && e->blockNum >= committedBlocks_;
  LruList& list = e->inAppendedLru ? appendedLru_ : lru_;
  e->prev = list.tail;
  e->next = nullptr;
  if (list.tail) list.tail->next = e;
  else list.head = e;
  list.tail = e;
  e->inLru = true;
  lruBytes_ += blockSize_;
}

void BlockCache::LruRemove(Entry* e) {
  LruList& list = e->inAppendedLru ? appendedLru_ : lru_;
  if (e->prev) e->prev->next = e->next;
  else list.head = e->next;
  if (e->next) e->next->prev = e->prev;
  else list.tail = e->prev;
  e->prev = e->next = nullptr;
  e->inLru = false;
  lruBytes_ -= blockSize_;
}

void BlockCache::EndAppendedLru() {
  if (!appendedLru_.head) return;
  for (Entry* e = appendedLru_.head; e; e = e->next) e->inAppendedLru = false;
  appendedLru_.tail->next = lru_.head;
  if (lru_.head) lru_.head->prev = appendedLru_.tail;
  else lru_.tail = appendedLru_.tail;
  lru_.head = appendedLru_.head;
  appendedLru_ = {};
}

void BlockCache::MarkDirty(Entry* e) {
  if (e->dirty) return;
  e->dirty = true;
  dirty_.push_back(e->blockNum);
  // A block the file held is kept as the file holds it (it is not changed yet) for the journal,
  // for the first blocks a transaction changes; beyond them the commit reads the old bytes from the
  // file again, neighbours with one call (the file holds them until the commit writes the block).
  // A copy of every block costs a large transaction more than reading them back: it is written
  // to memory when the block is first changed and read from there again at the commit.
  if (inTransaction_ && e->blockNum < committedBlocks_ && !e->before &&
      beforeBytes_ + blockSize_ <= std::min(ramLimit_, kKeptBefore)) {
    if (!beforeSpare_.empty()) {
      e->before = std::move(beforeSpare_.back());
      beforeSpare_.pop_back();
    } else {
      e->before.reset(new uint8_t[blockSize_]);
    }
    std::memcpy(e->before.get(), e->bytes.get(), blockSize_);
    beforeBytes_ += blockSize_;
    beforeMost_ = std::max(beforeMost_, beforeBytes_ / blockSize_);
  }
}

void BlockCache::DropBefore(Entry* e) {
  if (!e->before) return;
  beforeBytes_ -= blockSize_;
  beforeSpare_.push_back(std::move(e->before));
}

void BlockCache::EndBefore() {
  // As many spares as the transaction took are kept for the next one of its kind.
  for (uint32_t n : dirty_)
    if (n < index_.size() && index_[n]) DropBefore(index_[n]);
  if (beforeSpare_.size() > beforeMost_) beforeSpare_.resize(beforeMost_);
  beforeMost_ = 0;
}

void BlockCache::RequireWhole() const {
  // An abort that could not put back what a failed commit wrote leaves part of that change in the
  // file until the next open takes it back: nothing is read from it before then.
  if (journalArmed_ && !inTransaction_)
    throw Error("The table \"" + path_ + "\" must be opened again after a change that failed.");
}

BlockCache::Entry* BlockCache::Fetch(uint32_t n, bool forWrite) {
  if (fd_ < 0) throw Error("No table file is open.");
  RequireWhole();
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
    Trim(blockSize_);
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

// Never trims: it runs in BlockRef's destructor, where a write that fails could not be reported.
// Memory is made room for where blocks come in (Fetch, Append).
void BlockCache::Unpin(Entry* e) {
  if (--e->pins > 0) return;
  if (MayEvict(e)) LruPushBack(e);
}

void BlockCache::Trim(size_t incoming) {
  if (ramInUse_ + incoming <= ramLimit_ || (!lru_.head && !appendedLru_.head)) return;
  // Held blocks (in use, or changed blocks kept for the transaction) may take the memory beyond
  // the limit; the blocks nobody holds keep what is left, and at least a quarter of the limit.
  const size_t held = ramInUse_ - lruBytes_ + incoming;
  const size_t room = std::max(held < ramLimit_ ? ramLimit_ - held : 0, ramLimit_ / 4);
  if (lruBytes_ <= room) return;
  // Evict down to seven eighths of that at once, so that changed blocks leave in batches that can
  // be written with few calls.
  const size_t target = room - room / 8;
  std::vector<Entry*> victims;
  size_t left = lruBytes_;
  // Blocks appended in the open transaction leave first, all but the last few: a large change
  // appends blocks that it fills and does not come back to, while the blocks the file held that it
  // changes (pages of its indexes) it comes back to at each commit, and would read again.
  auto longAgo = [this](const Entry* e) { return e->blockNum + kRecentlyAppended < blockCount_; };
  for (Entry* e = appendedLru_.head; e && left > target; e = e->next) {
    if (!longAgo(e)) continue;
    victims.push_back(e);
    left -= blockSize_;
  }
  for (Entry* e = lru_.head; e && left > target; e = e->next) {
    victims.push_back(e);
    left -= blockSize_;
  }
  for (Entry* e = appendedLru_.head; e && left > target; e = e->next) {
    if (longAgo(e)) continue;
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

void BlockCache::JournalWrites(const std::vector<Entry*>& entries) {
  if (!inTransaction_) return;
  std::vector<Entry*> fresh;
  for (Entry* e : entries)
    if (e->blockNum < committedBlocks_ && !journaled_.count(e->blockNum)) fresh.push_back(e);
  if (journalArmed_ && fresh.empty()) return;
  const std::string journal = JournalPath(path_);
  if (journalFd_ < 0) {
    // The journal holds blocks of the table: whoever may read the table may read it (and so can
    // tell a table left in the middle of a change).
    struct stat table {};
    const mode_t mode = ::fstat(fd_, &table) == 0 ? (table.st_mode & 0666) : 0600;
    journalFd_ = ::open(journal.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (journalFd_ < 0) throw Error("Cannot write \"" + journal + "\": " + SystemText());
  }
  // Old bytes read back from the file (kept from call to call: a commit reads them piece by piece).
  std::vector<uint8_t>& old = journalOld_;
  auto room = [&](size_t bytes) {
    if (old.size() < bytes) old.resize(bytes);
  };
  if (!journalArmed_) {
    journalEnd_ = kJournalHead;
    journalCount_ = 0;
    // The header as the transaction found it: nothing of the transaction has reached the file yet.
    headerCheck_ = 0;
    if (committedBlocks_ > 0) {
      room(blockSize_);
      ReadExactly(fd_, old.data(), blockSize_, 0, path_);
      headerCheck_ = Check(old.data(), blockSize_);
    }
  }
  // The old bytes first, then the head that counts them: a journal cut short by a kill never
  // counts a piece it does not hold, and the blocks it does not hold were not written over yet.
  // Pieces count once they are in the journal: an abort after a write of them failed puts back
  // only what the journal holds (beyond it lie the pieces of an earlier transaction).
  std::vector<uint8_t>& buffer = journalBuffer_;
  buffer.clear();
  uint32_t buffered = 0;
  auto flush = [&] {
    WriteExactly(journalFd_, buffer.data(), buffer.size(), journalEnd_, journal);
    journalEnd_ += buffer.size();
    journalCount_ += buffered;
    buffered = 0;
    buffer.clear();
  };
  // The old bytes as kept in memory, else as the file still holds them (neighbouring blocks read
  // with one call).
  for (size_t i = 0; i < fresh.size();) {
    size_t k = i + 1;
    const bool kept = fresh[i]->before != nullptr;
    if (!kept) {
      while (k < fresh.size() && k - i < PieceBlocks() && !fresh[k]->before &&
             fresh[k]->blockNum == fresh[k - 1]->blockNum + 1)
        ++k;
      room((k - i) * blockSize_);
      ReadExactly(fd_, old.data(), (k - i) * blockSize_, static_cast<uint64_t>(fresh[i]->blockNum) * blockSize_, path_);
    }
    for (size_t m = i; m < k; ++m) {
      // The blocks were changed long before the commit and are no longer in the processor's
      // caches: the next one is asked for while this one is compared (its old bytes too, where
      // they are kept; those read back from the file just now are near already).
      const Entry* next = m + 1 < fresh.size() ? fresh[m + 1] : nullptr;
      const size_t had = buffer.size();
      const uint8_t* before = kept ? fresh[m]->before.get() : old.data() + (m - i) * blockSize_;
      AppendPieces(buffer, fresh[m]->blockNum, before, fresh[m]->bytes.get(), blockSize_,
                   next ? next->before.get() : nullptr, next ? next->bytes.get() : nullptr);
      for (size_t at = had; at < buffer.size(); at += kPieceHead + Load32(buffer.data() + at + 8)) ++buffered;
    }
    if (buffer.size() >= kJournalFlush) flush();
    i = k;
  }
  if (!buffer.empty()) flush();
  uint8_t head[kJournalHead] = {};
  std::memcpy(head, kJournalMagic, sizeof kJournalMagic);
  Store32(head + kHeadBlockSize, blockSize_);
  Store32(head + kHeadBlocks, committedBlocks_);
  Store32(head + kHeadCount, journalCount_);
  Store64(head + kHeadBytes, journalEnd_ - kJournalHead);
  Store64(head + kHeadHeaderCheck, headerCheck_);
  if (!FileId(fd_, head + kHeadFileId)) throw Error("Cannot read \"" + path_ + "\": " + SystemText());
  WriteExactly(journalFd_, head, sizeof head, 0, journal);
  journalArmed_ = true;
  for (const Entry* e : fresh) journaled_.insert(e->blockNum);
}

void BlockCache::JournalDone() {
  if (!journalArmed_) return;
  const std::string journal = JournalPath(path_);
  const uint8_t done[sizeof kJournalMagic] = {};
  WriteExactly(journalFd_, done, sizeof done, 0, journal);
  // The next transaction writes over the room this one took; a journal that grew very large
  // gives it back (it is done either way).
  if (journalEnd_ > kJournalKeep) (void)!::ftruncate(journalFd_, 0);
  if (journalOld_.size() > kKeptBefore) std::vector<uint8_t>().swap(journalOld_);  // of large blocks
  journalArmed_ = false;
  journaled_.clear();
}

void BlockCache::RollBack() {
  const std::string journal = JournalPath(path_);
  uint8_t piece[kPieceHead];
  std::vector<uint8_t> old;
  uint64_t at = kJournalHead;
  for (uint32_t i = 0; i < journalCount_; ++i) {
    ReadExactly(journalFd_, piece, kPieceHead, at, journal);
    const uint32_t n = Load32(piece), offset = Load32(piece + 4), length = Load32(piece + 8);
    // Only pieces this transaction wrote (a journal that says otherwise is left for the next open).
    if (length == 0 || length > kPage || offset >= blockSize_ || length > blockSize_ - offset || n >= committedBlocks_ ||
        at + kPieceHead + length > journalEnd_)
      throw Error("Invalid journal \"" + journal + "\".");
    old.resize(length);
    ReadExactly(journalFd_, old.data(), length, at + kPieceHead, journal);
    WriteExactly(fd_, old.data(), length, static_cast<uint64_t>(n) * blockSize_ + offset, path_);
    at += kPieceHead + length;
    // Written and marked clean by the failed commit: changed again, so that Abort drops it.
    if (n < index_.size() && index_[n] && !index_[n]->dirty) {
      index_[n]->dirty = true;
      if (index_[n]->inLru) LruRemove(index_[n]);
    }
  }
  if (fileBlocks_ > committedBlocks_ || FileSize() > static_cast<uint64_t>(committedBlocks_) * blockSize_) {
    if (::ftruncate(fd_, static_cast<off_t>(static_cast<uint64_t>(committedBlocks_) * blockSize_)) != 0)
      throw Error("Cannot write \"" + path_ + "\": " + SystemText());
    fileBlocks_ = committedBlocks_;
  }
}

size_t BlockCache::PieceBlocks() const { return std::max(kLeastCommitPiece, kCommitPieceBytes / blockSize_); }

void BlockCache::WriteEntries(const std::vector<Entry*>& entries) {
  JournalWrites(entries);
  std::vector<iovec> iov;
  size_t i = 0;
  // Neighbours with one call, up to the next multiple of the write unit.
  const uint32_t unit = static_cast<uint32_t>(std::max<uint64_t>(1, kWriteUnit / blockSize_));
  while (i < entries.size()) {
    size_t j = i + 1;
    while (j < entries.size() && entries[j]->blockNum == entries[j - 1]->blockNum + 1 && entries[j]->blockNum % unit != 0)
      ++j;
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
  const uint32_t n = blockCount_;
  if (n >= index_.size() || !index_[n]) Trim(blockSize_);  // may write blocks early, and fail
  Entry* e = n < index_.size() ? index_[n] : nullptr;
  ++blockCount_;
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
  RequireWhole();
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
  if (fd_ < 0 || inTransaction_ || journalArmed_ || count == 0 || first >= fileBlocks_ || count > fileBlocks_ - first)
    return view;
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t start = static_cast<uint64_t>(first) * blockSize_;
  // Touching a mapped page that lies past the end of the file kills the process (SIGBUS). Our lock
  // keeps other engines from changing the file, but not every program: a file cut short since it
  // was opened is read, so that what is gone is an error.
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) < start + static_cast<uint64_t>(count) * blockSize_)
    return view;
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
  // A source whose failed change could not be taken back holds part of that change: the next
  // open takes it back, and a copy now would keep it.
  if (src.journalArmed_)
    throw Error("The table \"" + src.path_ + "\" must be opened again after a change that failed.");
  if (src.blockSize_ != blockSize_) throw Error("The tables do not have the same block size.");
  for (const Entry* e : index_)
    if (e && e->pins > 0) throw Error("A block of \"" + path_ + "\" is in use.");
  // The copy is written to a file of its own beside the table and takes the table's name only
  // when it is whole, so a copy that fails or is killed part-way leaves the table as it was; a
  // copy file left by a killed copy is removed by the next.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw Error("Cannot read \"" + path_ + "\": " + SystemText());
  const std::string temporary = path_ + ".copy";
  // Made afresh: a name left there (by a killed copy, or a link planted to lead the copy to a
  // file elsewhere) is removed, not written through. The table's lock is ours, so no other copy
  // into it is at work.
  ::unlink(temporary.c_str());
  int out = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) throw Error("Cannot create \"" + temporary + "\": " + SystemText());
  const uint64_t total = static_cast<uint64_t>(src.blockCount_) * blockSize_;
  uint64_t done = 0;
  try {
    if (::flock(out, LOCK_EX | LOCK_NB) != 0) throw Error("The table \"" + path_ + "\" is in use.");
    if (::fchmod(out, st.st_mode & 07777) != 0) throw Error("Cannot write \"" + temporary + "\": " + SystemText());
    if (progress) progress(0, total);
    bool kernelCopy = true;
    std::vector<uint8_t> buffer;
    while (done < total) {
      const size_t piece = static_cast<size_t>(std::min(kCopyPiece, total - done));
      if (kernelCopy) {
        loff_t in = static_cast<loff_t>(done), at = static_cast<loff_t>(done);
        ssize_t r = ::copy_file_range(src.fd_, &in, out, &at, piece, 0);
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
        WriteExactly(out, buffer.data(), piece, done, path_);
        done += piece;
      }
      if (progress) progress(done, total);
    }
    // The copy and the table trade names, and the table's old file goes with the copy's name. To
    // anyone who opens the table this is the same as renaming the copy over it; but a rename over
    // a file makes some file systems (ext4) write the whole copy to disk before the rename returns,
    // and the copy would wait for the disk where `cp` waits for nobody. Where names cannot be
    // traded, the copy is renamed over the table.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) == 0)
      ::unlink(temporary.c_str());  // a copy file left here by a kill is removed by the next
    else if (::rename(temporary.c_str(), path_.c_str()) != 0)
      throw Error("Cannot write \"" + path_ + "\": " + SystemText());
  } catch (...) {
    ::close(out);
    ::unlink(temporary.c_str());
    throw;
  }
  // The table's name holds the copy now, and the cache takes the copy's descriptor (with its lock);
  // the old file goes with its own.
  ::close(fd_);
  fd_ = out;
  DropAll();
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
