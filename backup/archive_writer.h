#pragma once
// Writes a standard zip archive of files, deflating them on every core. Files are cut into chunks
// that the worker threads read and compress at the same time (libdeflate); the chunks of one file
// join into a single deflate stream (see archive_deflate.h) and are written in order, with CRC-32,
// sizes and ZIP64 records where sizes or offsets need them.
//
// The archive is built in an unnamed file in the destination folder and only given its name once
// everything is written and flushed to disk, so a failed or killed run never leaves a partial file
// that looks like an archive.

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hl {

struct ZipWriterOptions {
  // Files are read and compressed in pieces of this size.
  size_t chunkSize = size_t{4} << 20;
  // Worker threads; 0 for one per core.
  int threads = 0;
  // Entries of at least this many bytes carry ZIP64 sizes from their local header on, so that a
  // compressed size above 4 GiB still fits.
  uint64_t zip64From = 0xF0000000u;
};

class ZipWriter {
 public:
  // Starts an archive that becomes `archivePath` on Commit. Throws Failure when the folder of
  // `archivePath` cannot take a new file.
  explicit ZipWriter(const QString& archivePath, const ZipWriterOptions& options = {});
  // An archive that was not committed leaves nothing behind.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Queues the file at `path` as the entry `entryName` (UTF-8, '/' separated); work on it starts at
  // once. REQUIRES: Commit has not been called. A file that cannot be read fails the Commit.
  void Add(const QString& path, const QString& entryName);

  // Hears, on the thread that called Commit, how many bytes of the files are in the archive so far.
  using Progress = std::function<void(uint64_t bytesDone)>;

  // Waits for every queued file, writes the central directory, flushes the archive to disk and
  // names it `archivePath` (replacing a file of that name). Throws Failure naming the first
  // problem (an unreadable or changing file, a full disk); nothing is left behind then.
  // `progress`, when given, is called about every quarter second while the files are compressed.
  // REQUIRES: called at most once.
  void Commit(const Progress& progress = {});

 private:
  struct Entry;
  struct Source;
  struct Chunk;

  void Work();
  bool AllWritten() const;
  bool TakeChunk(std::unique_lock<std::mutex>& lock, Chunk& chunk);
  void OpenNextSource();
  void WriteReady();
  void Fail(const std::string& message);
  void StopWorkers();
  void Write(const void* data, size_t size);
  void WriteAt(uint64_t offset, const void* data, size_t size);
  void WriteCentralDirectory();
  void NameArchive();

  const std::string archivePath_;
  const ZipWriterOptions options_;
  int fd_ = -1;
  std::string tempPath_;  // empty while the archive is an unnamed file
  uint64_t offset_ = 0;
  bool committed_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  size_t nextEntry_ = 0;              // the next entry whose file is opened for reading
  std::shared_ptr<Source> source_;    // the file whose chunks are being handed out
  uint64_t nextJob_ = 0;              // chunks handed out so far
  uint64_t written_ = 0;              // chunks written so far, in order
  uint64_t bytesWritten_ = 0;         // bytes of the files in those chunks
  std::map<uint64_t, Chunk> ready_;   // compressed chunks waiting for their turn
  size_t window_ = 0;                 // chunks that may be in work or waiting at once
  bool closing_ = false;
  bool failed_ = false;
  std::string error_;
  std::vector<std::thread> workers_;
};

}  // namespace hl
