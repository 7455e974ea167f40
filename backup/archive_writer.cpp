/*
 * Writes a zip archive of deflated files on several threads and gives the file its name only once
 * it is complete on disk. Add queues files, and worker threads take fixed-size chunks of the
 * current file in job order. Each worker reads its chunk with pread, computes its CRC-32 and
 * deflates it separately; the worker that finishes a chunk writes every ready chunk in order, with
 * a local header before an entry's first chunk and its CRC and sizes patched in after the last.
 * All shared state is guarded by mutex_, and changed_ wakes waiters. Commit waits for all chunks,
 * writes the central directory, fsyncs and names the file; without Commit, the destructor drops
 * the file.
 */
#include "backup/archive_writer.h"

#include "backup/archive_deflate.h"
#include "core/shared_state.h"

#include <QFile>

#include <libdeflate.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <system_error>

namespace hl {
namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kFlagUtf8Name = 1u << 11;
constexpr uint16_t kVersionDeflate = 20;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kMadeOnUnix = 3u << 8;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFFu;
constexpr size_t kLocalHeaderSize = 30;

// Text for the current errno, so it must be called right after the failing call.
std::string SystemText() { return std::strerror(errno); }

// Little-endian fields appended to a byte buffer.
class Bytes {
 public:
  // Each call appends the low 2, 4 or 8 bytes of v, lowest byte first; higher bits are dropped.
  Bytes& U16(uint32_t v) { return Put(v, 2); }
  Bytes& U32(uint64_t v) { return Put(v, 4); }
  Bytes& U64(uint64_t v) { return Put(v, 8); }
  Bytes& Text(const std::string& text) {
    data_.insert(data_.end(), text.begin(), text.end());
    return *this;
  }
  const std::vector<uint8_t>& Data() const { return data_; }
  size_t Size() const { return data_.size(); }

 private:
  Bytes& Put(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> data_;
};

// The file's modification time as MS-DOS date and time, in local time.
void DosTime(time_t when, uint16_t& date, uint16_t& time) {
  struct tm t = {};
  localtime_r(&when, &t);
  // tm_year values below 80 come before the first year a DOS date can hold, so they get its
  // earliest date.
  if (t.tm_year < 80) {
    date = (1u << 5) | 1;  // 1980-01-01
    time = 0;
    return;
  }
  // The DOS year field has 7 bits, so it holds at most 127 years past its start.
  t.tm_year = std::min(t.tm_year, 80 + 127);
  date = static_cast<uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  // Seconds are stored halved in 5 bits: 13:45:30 becomes (13 << 11) | (45 << 5) | 15 = 28079.
  time = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Keeps the trailing slash: "/b/x.zip" gives "/b/", and a bare name gives "." for the working
  // folder.
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// A name beside `path` that no archive mask matches: "." + file name + "." + random letters.
std::string HiddenNameBeside(const std::string& path) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Seeded once per thread from random_device, so threads share no generator state.
  thread_local std::mt19937_64 random{std::random_device{}()};
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string suffix(8, 'x');
  // sizeof counts the terminating zero, hence the - 1: 8 draws from 36 characters, with name
  // clashes left to the callers' retries.
  for (char& c : suffix) c = kLetters[random() % (sizeof kLetters - 1)];
  return folder + "." + name + "." + suffix;
}

}  // namespace

// One queued file. Add sets its path and name, OpenNextSource sets its size, mode and time, and
// localOffset, crc and compressedSize build up in WriteReady as its chunks are written.
struct ZipWriter::Entry {
  std::string path;
  std::string name;  // UTF-8
  uint64_t size = 0;
  uint16_t dosDate = 0;
  uint16_t dosTime = 0;
  uint32_t mode = 0;
  bool zip64 = false;  // ZIP64 sizes from the local header on
  uint64_t localOffset = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
};

// The file whose chunks are being handed out. Chunks hold it by shared_ptr, so its descriptor
// stays open until the last worker reading it lets go, even after source_ has moved to the next
// file.
struct ZipWriter::Source {
  int fd = -1;
  size_t entry = 0;
  uint64_t size = 0;
  uint64_t chunks = 0;
  uint64_t next = 0;  // chunks handed out
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

// One unit of work: job is its place in the write order, and offset and length mark the slice of
// the file. crc is that slice's CRC-32 and data its deflated bytes; first and last mark where the
// entry's header and end go.
struct ZipWriter::Chunk {
  uint64_t job = 0;
  std::shared_ptr<Source> source;
  size_t entry = 0;
  uint64_t offset = 0;
  size_t length = 0;
  bool first = false;
  bool last = false;
  uint32_t crc = 0;
  std::vector<uint8_t> data;
};

ZipWriter::ZipWriter(const QString& archivePath, const ZipWriterOptions& options)
    : archivePath_(QFile::encodeName(archivePath).toStdString()), options_(options) {
  const std::string folder = FolderOf(archivePath_);
  // O_TMPFILE makes an unnamed file in the archive's folder; it vanishes on close unless
  // NameArchive links it to a name.
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
    // A file system without unnamed files: a hidden name that no archive mask matches instead.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      tempPath_ = HiddenNameBeside(archivePath_);
      fd_ = ::open(tempPath_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
  }
  if (fd_ < 0) {
    tempPath_.clear();
    throw Failure("Unable to create " + archivePath_ + " " + SystemText());
  }
  // hardware_concurrency may report 0, which the clamp turns into 1; 16 threads at most.
  int threads = options_.threads > 0 ? options_.threads : static_cast<int>(std::thread::hardware_concurrency());
  threads = std::clamp(threads, 1, 16);
  // Jobs may run this far ahead of the next chunk to be written: with 4 threads, 10 chunks can be
  // in work or waiting at once, which caps the memory held by chunks finished out of order.
  window_ = static_cast<size_t>(2 * threads + 2);
  try {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  } catch (const std::system_error& e) {
    // Joins the threads already started, which see failed_ set and leave, before the file is
    // dropped.
    StopWorkers();
    ::close(fd_);
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    throw Failure("Unable to start the compression threads " + std::string(e.what()));
  }
}

// After a failed or missing Commit, fd_ still holds the unfinished archive: closing an unnamed
// file discards it, and a hidden temporary file is unlinked.
ZipWriter::~ZipWriter() {
  StopWorkers();
  if (fd_ >= 0) ::close(fd_);
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
}

void ZipWriter::Add(const QString& path, const QString& entryName) {
  Entry entry;
  entry.path = QFile::encodeName(path).toStdString();
  entry.name = entryName.toUtf8().toStdString();
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  // Wakes workers that are waiting in TakeChunk for an entry to open.
  changed_.notify_all();
}

void ZipWriter::Fail(const std::string& message) {
  // Only the first error is kept, and it is the one Commit throws; callers hold mutex_.
  if (!failed_) {
    failed_ = true;
    error_ = message;
  }
  changed_.notify_all();
}

void ZipWriter::StopWorkers() {
  {
    std::lock_guard lock(mutex_);
    // closing_ alone would let workers finish what is queued; failed_ makes TakeChunk return false
    // at once.
    closing_ = true;
    // An archive given up before its Commit: the workers drop what they hold.
    if (!workers_.empty()) failed_ = true;
  }
  changed_.notify_all();
  // Joined after the lock is released, since the workers need the lock to see the flags.
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

// Opens the next entry's file and sets it up as the source of chunks. REQUIRES: mutex_ held.
void ZipWriter::OpenNextSource() {
  Entry& entry = entries_[nextEntry_];
  auto source = std::make_shared<Source>();
  // nextEntry_ moves on before any check can throw, so a failing entry is not opened again.
  source->entry = nextEntry_++;
  // Not blocking on a FIFO or a device: only regular files are archived.
  source->fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (source->fd < 0) throw Failure("Unable to read " + entry.path + " " + SystemText());
  struct stat st = {};
  if (::fstat(source->fd, &st) != 0) throw Failure("Unable to read " + entry.path + " " + SystemText());
  // A FIFO, device or folder that matches the mask fails here instead of being read.
  if (!S_ISREG(st.st_mode)) throw Failure("Unable to read " + entry.path + " It is not a regular file.");
  entry.size = static_cast<uint64_t>(st.st_size);
  entry.mode = st.st_mode;
  // Decided from the uncompressed size; a plain entry whose compressed data reaches 4 GiB is
  // caught later in WriteReady.
  entry.zip64 = entry.size >= options_.zip64From;
  DosTime(st.st_mtime, entry.dosDate, entry.dosTime);
  source->size = entry.size;
  // At least one chunk, so an empty file still gets a header and an end of stream. With chunkSize
  // 65549, a 200000-byte file takes 4 chunks, the last one 3353 bytes long.
  source->chunks = std::max<uint64_t>(1, (entry.size + options_.chunkSize - 1) / options_.chunkSize);
  source_ = std::move(source);
}

// Gives the calling worker its next chunk and waits while none can be given. Returns false when
// the archive has failed, or once closing_ is set and every queued entry has been handed out;
// mutex_ is held through `lock`.
bool ZipWriter::TakeChunk(std::unique_lock<std::mutex>& lock, Chunk& chunk) {
  for (;;) {
    if (failed_) return false;
    const bool sourceDone = !source_ || source_->next == source_->chunks;
    if (sourceDone && nextEntry_ == entries_.size() && closing_) return false;
    // The window bounds how far handed-out jobs may run ahead of written_; beyond it the worker
    // waits for WriteReady to catch up.
    if (nextJob_ < written_ + window_) {
      // A new file is opened only after every chunk of the current one is handed out, so one
      // entry's jobs are consecutive and WriteReady can write header, data and end in job order.
      if (sourceDone && nextEntry_ < entries_.size()) {
        try {
          OpenNextSource();
        } catch (const std::exception& e) {
          Fail(e.what());
          return false;
        }
      }
      if (source_ && source_->next < source_->chunks) {
        chunk.job = nextJob_++;
        chunk.source = source_;
        chunk.entry = source_->entry;
        chunk.offset = source_->next * options_.chunkSize;
        // Only the last chunk can be shorter than chunkSize; an empty file's single chunk has
        // length 0.
        chunk.length = static_cast<size_t>(std::min<uint64_t>(options_.chunkSize, source_->size - chunk.offset));
        chunk.first = source_->next == 0;
        chunk.last = ++source_->next == source_->chunks;
        return true;
      }
    }
    changed_.wait(lock);
  }
}

void ZipWriter::Work() {
  std::unique_lock lock(mutex_);
  try {
    // The deflater and buffer are made without the lock, which other workers need in the meantime.
    lock.unlock();
    ChunkDeflater deflater;
    std::vector<uint8_t> input;
    lock.lock();
    Chunk chunk;
    while (TakeChunk(lock, chunk)) {
      // Copied while the lock is held, since Add may change entries_ while this worker reads.
      const std::string path = entries_[chunk.entry].path;
      lock.unlock();
      input.resize(chunk.length);
      // pread can return fewer bytes than asked for, so the loop continues from `done`; EINTR is
      // retried.
      for (size_t done = 0; done < chunk.length;) {
        const ssize_t n = ::pread(chunk.source->fd, input.data() + done, chunk.length - done,
                                  static_cast<off_t>(chunk.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure("Unable to read " + path + " " + SystemText());
        // End of file before the chunk is full means the file shrank after fstat took its size.
        if (n == 0) throw Failure("The file " + path + " changed while it was archived.");
        done += static_cast<size_t>(n);
      }
      // Reads one byte past the last chunk: any data there means the file grew, which would make
      // the sizes in the headers wrong.
      if (chunk.last) {
        char extra;
        const ssize_t n = ::pread(chunk.source->fd, &extra, 1, static_cast<off_t>(chunk.offset + chunk.length));
        if (n < 0) throw Failure("Unable to read " + path + " " + SystemText());
        if (n > 0) throw Failure("The file " + path + " changed while it was archived.");
      }
      // Drops this chunk's hold on the file, so its descriptor closes as soon as no chunk needs
      // it.
      chunk.source.reset();
      chunk.crc = static_cast<uint32_t>(libdeflate_crc32(0, input.data(), input.size()));
      // Only the last chunk is compressed as the end of the deflate stream, so an entry's chunks
      // join into one stream.
      deflater.Compress(input.data(), input.size(), chunk.last, chunk.data);
      lock.lock();
      const uint64_t job = chunk.job;
      ready_.emplace(job, std::move(chunk));
      chunk = Chunk();
      // The worker that finishes a chunk writes every chunk now ready, in order and under the
      // lock; a write error thrown there is caught below.
      WriteReady();
    }
  } catch (const std::exception& e) {
    // The throw may come with or without the lock held, and Fail needs it held.
    if (!lock.owns_lock()) lock.lock();
    Fail(e.what());
  }
}

// Writes the compressed chunks that are next in order. REQUIRES: mutex_ held.
void ZipWriter::WriteReady() {
  // Starts at written_, the next job in order, and stops at the first gap. A later chunk waits in
  // ready_ until the worker holding the missing one writes it.
  for (auto it = ready_.find(written_); it != ready_.end(); it = ready_.find(written_)) {
    Chunk& chunk = it->second;
    Entry& entry = entries_[chunk.entry];
    if (chunk.first) {
      entry.localOffset = offset_;
      Bytes header;
      // Version 45 marks ZIP64 fields, and the UTF-8 flag is set when any name byte has its high
      // bit set. A ZIP64 entry writes the maximum value for both sizes and adds a 20-byte extra
      // field: 4 bytes of id and length plus two 8-byte sizes, filled in at the end.
      header.U32(kLocalHeaderSignature)
          .U16(entry.zip64 ? kVersionZip64 : kVersionDeflate)
          .U16(std::any_of(entry.name.begin(), entry.name.end(), [](char c) { return c & 0x80; }) ? kFlagUtf8Name : 0)
          .U16(kMethodDeflate)
          .U16(entry.dosTime)
          .U16(entry.dosDate)
          .U32(0)  // CRC-32 and sizes are filled in once the entry is written
          .U32(entry.zip64 ? kMax32 : 0)
          .U32(entry.zip64 ? kMax32 : 0)
          .U16(static_cast<uint32_t>(entry.name.size()))
          .U16(entry.zip64 ? 20 : 0)
          .Text(entry.name);
      if (entry.zip64) header.U16(kZip64ExtraId).U16(16).U64(0).U64(0);
      Write(header.Data().data(), header.Size());
    }
    Write(chunk.data.data(), chunk.data.size());
    entry.compressedSize += chunk.data.size();
    // Folds the chunk's CRC into the entry's CRC using the chunk's length; because entry.crc
    // starts at 0, the first chunk's CRC passes through unchanged.
    entry.crc = static_cast<uint32_t>(crc32_combine64(entry.crc, chunk.crc, static_cast<z_off64_t>(chunk.length)));
    if (chunk.last) {
      // A plain entry's 4-byte size field cannot hold 4 GiB or more of compressed data.
      if (!entry.zip64 && entry.compressedSize >= kMax32)
        throw Failure("The entry " + entry.name + " grew past the size of a zip entry.");
      Bytes crc;
      crc.U32(entry.crc);
      // The CRC sits 14 bytes into the local header, after the signature, version, flag, method,
      // time and date.
      WriteAt(entry.localOffset + 14, crc.Data().data(), crc.Size());
      Bytes sizes;
      if (entry.zip64) {
        sizes.U64(entry.size).U64(entry.compressedSize);
        // The ZIP64 sizes follow the 30-byte header, the name, and the extra field's id and
        // length; for "A.ff2" they start 39 bytes after the header's start.
        WriteAt(entry.localOffset + kLocalHeaderSize + entry.name.size() + 4, sizes.Data().data(), sizes.Size());
      } else {
        // Compressed size at 18, uncompressed size at 22.
        sizes.U32(entry.compressedSize).U32(entry.size);
        WriteAt(entry.localOffset + 18, sizes.Data().data(), sizes.Size());
      }
    }
    // Counts input bytes, the unit Commit passes to its progress callback.
    bytesWritten_ += chunk.length;
    ready_.erase(it);
    ++written_;
    // Frees a window slot, so waiting workers may take more chunks.
    changed_.notify_all();
  }
}

// Appends at the file position; offset_ mirrors that position, and localOffset and the central
// directory's start rely on it.
void ZipWriter::Write(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd_, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure instead of being retried endlessly; a full disk ends
    // here with ENOSPC's text.
    if (n <= 0) throw Failure("Unable to write " + archivePath_ + " " + (n < 0 ? SystemText() : std::string("Nothing was written.")));
    done += static_cast<size_t>(n);
  }
  offset_ += size;
}

// pwrite leaves the file position alone, so patching a header does not move where Write appends
// next.
void ZipWriter::WriteAt(uint64_t offset, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure("Unable to write " + archivePath_ + " " + (n < 0 ? SystemText() : std::string("Nothing was written.")));
    done += static_cast<size_t>(n);
  }
}

void ZipWriter::WriteCentralDirectory() {
  const uint64_t start = offset_;
  for (const Entry& entry : entries_) {
    // An offset that does not fit 32 bits goes into the ZIP64 extra field, after the sizes, which
    // only ZIP64 entries carry.
    const bool bigOffset = entry.localOffset >= kMax32;
    Bytes extra;
    if (entry.zip64) extra.U64(entry.size).U64(entry.compressedSize);
    if (bigOffset) extra.U64(entry.localOffset);
    Bytes header;
    // The version-made-by field puts the Unix host in its high byte, and the external attributes
    // carry st_mode in their upper 16 bits, so extracting tools see the file type and permissions.
    header.U32(kCentralHeaderSignature)
        .U16(kMadeOnUnix | kVersionZip64)
        .U16(entry.zip64 || bigOffset ? kVersionZip64 : kVersionDeflate)
        .U16(std::any_of(entry.name.begin(), entry.name.end(), [](char c) { return c & 0x80; }) ? kFlagUtf8Name : 0)
        .U16(kMethodDeflate)
        .U16(entry.dosTime)
        .U16(entry.dosDate)
        .U32(entry.crc)
        .U32(entry.zip64 ? kMax32 : entry.compressedSize)
        .U32(entry.zip64 ? kMax32 : entry.size)
        .U16(static_cast<uint32_t>(entry.name.size()))
        .U16(extra.Size() ? static_cast<uint32_t>(extra.Size() + 4) : 0)
        .U16(0)                     // comment
        .U16(0)                     // disk
        .U16(0)                     // internal attributes
        .U32(uint64_t{entry.mode} << 16)
        .U32(bigOffset ? kMax32 : entry.localOffset)
        .Text(entry.name);
    // The extra field's id and data length come before the data written right after the header: 16
    // bytes of sizes, or 24 with an offset.
    if (extra.Size()) header.U16(kZip64ExtraId).U16(static_cast<uint32_t>(extra.Size()));
    Write(header.Data().data(), header.Size());
    if (extra.Size()) Write(extra.Data().data(), extra.Size());
  }
  const uint64_t size = offset_ - start;
  const uint64_t count = entries_.size();
  Bytes end;
  // ZIP64 end records are added only when a count, size or offset overflows the plain end record,
  // whose fields then hold their maximum values.
  if (count >= kMax16 || size >= kMax32 || start >= kMax32) {
    const uint64_t zip64End = offset_;
    // 44 is the size of the ZIP64 end record after its signature and this size field.
    end.U32(kZip64EndSignature)
        .U64(44)
        .U16(kMadeOnUnix | kVersionZip64)
        .U16(kVersionZip64)
        .U32(0)
        .U32(0)
        .U64(count)
        .U64(count)
        .U64(size)
        .U64(start);
    // The locator points at the ZIP64 end record and gives a total of 1 disk.
    end.U32(kZip64LocatorSignature).U32(0).U64(zip64End).U32(1);
  }
  end.U32(kEndSignature)
      .U16(0)
      .U16(0)
      .U16(std::min<uint64_t>(count, kMax16))
      .U16(std::min<uint64_t>(count, kMax16))
      .U32(std::min<uint64_t>(size, kMax32))
      .U32(std::min<uint64_t>(start, kMax32))
      .U16(0);
  Write(end.Data().data(), end.Size());
}

// Gives the finished, flushed archive its name, replacing a file of that name.
void ZipWriter::NameArchive() {
  const auto failed = [this](const std::string& what) {
    return Failure("Unable to write " + archivePath_ + " " + what + SystemText());
  };
  // The data is made durable before the file gets a name, so the name never points at an archive
  // that a crash could leave incomplete.
  if (::fsync(fd_) != 0) throw failed("");
  if (tempPath_.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    // The unnamed file gets its name through its /proc descriptor link; linkat refuses an existing
    // name with EEXIST instead of replacing it.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, archivePath_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno != EEXIST) throw failed("");
      // An archive of that name exists (two in one second): replaced at once by a rename.
      for (int attempt = 0; tempPath_.empty(); ++attempt) {
        const std::string temp = HiddenNameBeside(archivePath_);
        // Linked to a hidden name first, then renamed over the old archive below, since rename
        // replaces the target in one step.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
          tempPath_ = temp;
        else if (errno != EEXIST || attempt == 100)
          throw failed("");
      }
    }
  }
  if (!tempPath_.empty()) {
    if (::rename(tempPath_.c_str(), archivePath_.c_str()) != 0) throw failed("");
    tempPath_.clear();
  }
  // Fsyncing the folder makes the new name durable as well; a folder that cannot be opened is
  // skipped.
  const int folder = ::open(FolderOf(archivePath_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

// Every queued file is read and every chunk of it written. REQUIRES: mutex_ held.
bool ZipWriter::AllWritten() const {
  const bool sourceDone = !source_ || source_->next == source_->chunks;
  // True once the current source is fully handed out, every queued entry has been opened, and
  // every handed-out job has been written.
  return sourceDone && nextEntry_ == entries_.size() && written_ == nextJob_;
}

void ZipWriter::Commit(const Progress& progress) {
  {
    std::unique_lock lock(mutex_);
    // With closing_ set, workers leave once every queued entry is handed out, so the join below
    // returns when the work is done.
    closing_ = true;
    changed_.notify_all();
    // With a progress callback, waits in steps of 250 ms and reports bytesWritten_ each time,
    // calling the callback without the lock so it cannot stall the workers.
    while (progress && !failed_ && !AllWritten()) {
      changed_.wait_for(lock, std::chrono::milliseconds(250), [this] { return failed_ || AllWritten(); });
      const uint64_t done = bytesWritten_;
      lock.unlock();
      progress(done);
      lock.lock();
    }
  }
  changed_.notify_all();
  // Without a progress callback, the join itself is the wait.
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  try {
    if (failed_) throw Failure(error_);
    // Checked after the join: every handed-out job must be written and every queued entry opened
    // before the archive is finished.
    if (written_ != nextJob_ || nextEntry_ != entries_.size()) throw Failure(std::string("The archive was left unfinished."));
    WriteCentralDirectory();
    NameArchive();
    committed_ = true;
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    tempPath_.clear();
    throw;
  }
  // The data reached the disk with the fsync before the archive got its name.
  ::close(fd_);
  fd_ = -1;
}

}  // namespace hl
