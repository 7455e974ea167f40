#pragma once
// Rebuild (pack): writes the live records of a table into a new file of a requested version
// beside the old one and then replaces the old file with it atomically (rename). A rebuild that
// is stopped at any moment, by failure or by a kill, leaves the old table intact; a leftover
// "<name>.rebuild" file beside it is removed by the next rebuild. That file has the table's rights
// from its creation on: it holds the table's records.
//
// The new file is nobody's until it takes the table's name, so it is written without the block
// cache and its journal: the records slot after slot as record bytes (tidied, not decoded), their
// BLOBs afresh, and every index bottom-up from its keys put in order, in large sequential writes
// (bulk_file.h); it is on disk before the rename.
//
// The table must not be open elsewhere (it is opened exclusively). Progress, the finished flag
// and the error are readable from any thread while the rebuild runs.

#include "ff2/format.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace hlff2 {

// Error codes of a rebuild.
enum RebuildError : int {
  kRebuildOk = 0,
  kRebuildBadVersion = 1,   // "The output version must be >= 21000 and <= 21500"
  kRebuildOpenFailed = 2,   // the table could not be opened (message from the engine)
  kRebuildFailed = 3,       // reading, writing or replacing failed (message from the engine)
};

// Throws Error "The output version must be >= 21000 and <= 21500" for a version outside.
void CheckOutputVersion(int32_t version);

struct RebuildStatus {
  int percent = 0;
  bool finished = false;
  int errorCode = kRebuildOk;
  std::string errorMessage;
};

class Rebuild {
 public:
  Rebuild(std::string path, int32_t outputVersion);
  ~Rebuild();  // waits for a started worker
  Rebuild(const Rebuild&) = delete;
  Rebuild& operator=(const Rebuild&) = delete;

  // Runs the rebuild on the calling thread. Never throws: the result is in Status().
  void Run();
  // Runs it on a worker thread; Wait joins it.
  void Start();
  void Wait();

  // Called on the rebuild's own thread each time the percentage grows. REQUIRES: set before Run
  // or Start.
  void OnPercent(std::function<void(int)> hook) { onPercent_ = std::move(hook); }

  // A consistent snapshot; safe from any thread.
  RebuildStatus Status() const;
  int Percent() const { return percent_.load(); }
  bool Finished() const { return finished_.load(); }

 private:
  void SetPercent(int p);
  void Fail(int code, const std::string& message);

  std::string path_;
  int32_t version_;
  std::atomic<int> percent_{0};
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;
  int errorCode_ = kRebuildOk;
  std::string errorMessage_;
  std::thread worker_;
  std::function<void(int)> onPercent_;
};

// Convenience: rebuilds on the calling thread and throws Error with the message on failure.
void RebuildTable(const std::string& path, int32_t outputVersion = format::kCurrentVersion);

}  // namespace hlff2
