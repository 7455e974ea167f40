#include "ff2/rebuild.h"

#include "ff2/error.h"
#include "ff2/format.h"
#include "ff2/table.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlff2 {

namespace fmt = hlff2::format;

namespace {

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Puts a rename on disk: the folder's entry is synced.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void CheckOutputVersion(int32_t version) {
  if (!fmt::IsOutputVersion(version)) throw Error(fmt::OutputVersionMessage());
}

Rebuild::Rebuild(std::string path, int32_t outputVersion) : path_(std::move(path)), version_(outputVersion) {}

Rebuild::~Rebuild() { Wait(); }

void Rebuild::SetPercent(int p) {
  if (p <= percent_.load()) return;
  percent_ = p;
  if (onPercent_) onPercent_(p);
}

void Rebuild::Fail(int code, const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    errorCode_ = code;
    errorMessage_ = message;
  }
  finished_ = true;
}

void Rebuild::Run() {
  if (!fmt::IsOutputVersion(version_)) {
    Fail(kRebuildBadVersion, fmt::OutputVersionMessage());
    return;
  }
  const std::string temp = path_ + ".rebuild";
  Table src;
  try {
    src.Open(path_, OpenMode::kReadWrite);
  } catch (const std::exception& e) {
    Fail(kRebuildOpenFailed, e.what());
    return;
  }
  try {
    // A leftover of a rebuild that was stopped is only ever a partial copy.
    ::unlink(temp.c_str());
    Table dst;
    CreateOptions options;
    options.version = version_;
    options.overwrite = true;
    dst.Create(temp, src.Dict(), options);
    // The records afresh, slot after slot, the indexes built from sorted keys; the automatic
    // increment goes on from where the old table was.
    const int64_t total = src.RecordCount();
    CopyOptions copy;
    copy.fileCopy = false;
    copy.progress = [&](int64_t done, int64_t) {
      if (total > 0) SetPercent(static_cast<int>(std::min<int64_t>(98, done * 98 / total)));
    };
    dst.CopyRecordsFrom(src, copy);
    if (dst.RecordCount() != total) throw Error("The rebuild copied " + std::to_string(dst.RecordCount()) + " of " +
                                                std::to_string(total) + " records.");
    dst.Cache().Sync();
    dst.Close();
    SetPercent(99);
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) ::chmod(temp.c_str(), st.st_mode & 07777);
    // The old file stays locked by src until the new one has taken its name.
    if (::rename(temp.c_str(), path_.c_str()) != 0)
      throw Error("Cannot replace \"" + path_ + "\": " + std::strerror(errno));
    SyncFolder(FolderOf(path_));
    src.Close();
    SetPercent(100);
    finished_ = true;
  } catch (const std::exception& e) {
    ::unlink(temp.c_str());
    Fail(kRebuildFailed, e.what());
  }
}

void Rebuild::Start() {
  if (worker_.joinable()) return;
  worker_ = std::thread([this] { Run(); });
}

void Rebuild::Wait() {
  if (worker_.joinable()) worker_.join();
}

RebuildStatus Rebuild::Status() const {
  std::lock_guard lock(mutex_);
  RebuildStatus s;
  s.finished = finished_.load();
  s.percent = percent_.load();
  s.errorCode = errorCode_;
  s.errorMessage = errorMessage_;
  return s;
}

void RebuildTable(const std::string& path, int32_t outputVersion) {
  Rebuild r(path, outputVersion);
  r.Run();
  RebuildStatus s = r.Status();
  if (s.errorCode != kRebuildOk) throw Error(s.errorMessage);
}

}  // namespace hlff2
