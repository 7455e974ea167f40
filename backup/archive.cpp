#include "backup/archive.h"

#include "backup/archive_writer.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/progress.h"
#include "core/shared_state.h"
#include "platform/scope_exit.h"
#include "platform/write_all.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

namespace hl {
namespace {

constexpr zip_uint64_t kCopyBuffer = 1 << 20;
// Staging folders of an extraction, inside its target folder: the prefix and a random suffix.
constexpr char kStagingPrefix[] = ".hlrestore-";

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveCloser>;

QString ZipErrorText(zip_error_t* error) { return QString::fromLocal8Bit(zip_error_strerror(error)); }

QString ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  QString text = ZipErrorText(&error);
  zip_error_fini(&error);
  return text;
}

// The files (not folders, any attributes) matching a mask, by name.
QStringList MatchingFiles(const QString& folder, const QString& pattern) {
  QDir dir(folder.isEmpty() ? QString(".") : folder);
  dir.setNameFilters({pattern});
  dir.setFilter(QDir::Files | QDir::Hidden | QDir::System);
  dir.setSorting(QDir::Name | QDir::IgnoreCase);
  return dir.entryList();
}

QString FolderOf(const QString& mask) { return mask.left(mask.lastIndexOf(QLatin1Char('/')) + 1); }

// An entry's file name as written to disk, or empty when the entry is a folder. Entries that name
// a parent folder or carry a drive or absolute path would leave the target: those are refused, and
// so are names that would stand for the folder itself or for a staging folder.
bool SafeEntryName(const QString& entry, QString& fileName) {
  QString name = entry;
  name.replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (name.startsWith(QLatin1Char('/')) || (name.size() > 1 && name[1] == QLatin1Char(':'))) return false;
  const QStringList parts = name.split(QLatin1Char('/'));
  for (const QString& part : parts)
    if (part == "..") return false;
  fileName = parts.last();
  return fileName != "." && !fileName.startsWith(kStagingPrefix) && !fileName.contains(QChar(0));
}

QString SystemText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

// What went wrong in an extraction, with the code the item failure message shows.
struct StagedFailure {
  QString entry;
  QString reason;
  int code = 0;
};

// Removes a folder and everything in it, without following symbolic links: a link (or any other
// file) at `path` itself is left alone.
void RemoveTree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (DIR* dir = ::fdopendir(fd)) {
    while (const dirent* item = ::readdir(dir)) {
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat st = {};
      if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        RemoveTree(child);
      else
        ::unlink(child.c_str());
    }
    ::closedir(dir);
  } else {
    ::close(fd);
  }
  ::rmdir(path.c_str());
}

// An extraction into a staging folder inside the target, put in place as a whole.
class StagedExtraction {
 public:
  // REQUIRES: `target` ends in the separator.
  explicit StagedExtraction(const QString& target) : target_(QFile::encodeName(target).toStdString()) {}
  ~StagedExtraction() {
    if (lock_ >= 0) ::close(lock_);
    if (!staging_.empty()) RemoveTree(staging_);
  }

  bool Run(const QString& archivePath, StagedFailure& failed) {
    RemoveStaleStaging();
    if (!MakeStaging(failed)) return false;
    int error = 0;
    ArchiveHandle archive(zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
      failed.reason = ZipErrorText(error);
      return false;
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t st;
      if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
        total += st.size;
    }
    for (zip_int64_t i = 0; i < count; ++i) {
      if (!Extract(archive.get(), static_cast<zip_uint64_t>(i), total, failed)) return false;
      if (ProgressAborted()) {
        failed.reason = "The extraction was stopped.";
        return false;
      }
    }
    // An archive of nothing (or of folders alone) would restore nothing; that is no success.
    if (names_.empty()) {
      failed.reason = "The archive holds no files.";
      return false;
    }
    return PutInPlace(failed);
  }

 private:
  // Staging folders of runs that were killed: a live run holds the lock in its folder.
  void RemoveStaleStaging() {
    DIR* dir = ::opendir(target_.c_str());
    if (!dir) return;
    std::vector<std::string> stale;
    while (const dirent* item = ::readdir(dir)) {
      const std::string name = item->d_name;
      if (name.rfind(kStagingPrefix, 0) != 0) continue;
      const std::string path = target_ + name;
      const int lock = ::open((path + "/lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock);
        continue;
      }
      if (lock >= 0) ::close(lock);
      stale.push_back(path);
    }
    ::closedir(dir);
    for (const std::string& path : stale) RemoveTree(path);
  }

  bool MakeStaging(StagedFailure& failed) {
    std::string pattern = target_ + kStagingPrefix + "XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      failed.code = errno;
      failed.reason = "Unable to make a staging folder in " + QFile::decodeName(target_.c_str()) + " " + SystemText(errno);
      return false;
    }
    staging_ = pattern;
    lock_ = ::open((staging_ + "/lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0 || ::mkdir((staging_ + "/new").c_str(), 0700) != 0 ||
        ::mkdir((staging_ + "/old").c_str(), 0700) != 0) {
      failed.code = errno;
      failed.reason = "Unable to make a staging folder in " + QFile::decodeName(target_.c_str()) + " " + SystemText(errno);
      return false;
    }
    return true;
  }

  bool Extract(zip_t* archive, zip_uint64_t index, uint64_t total, StagedFailure& failed) {
    const char* rawName = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    failed.entry = rawName ? QString::fromUtf8(rawName) : QString("#%1").arg(index);
    if (!rawName) {
      failed.code = zip_error_code_zip(zip_get_error(archive));
      failed.reason = ZipErrorText(zip_get_error(archive));
      return false;
    }
    QString fileName;
    if (!SafeEntryName(failed.entry, fileName)) {
      failed.reason = "The entry's name would put it outside the folder or in place of a folder.";
      return false;
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    const mode_t type = zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
                                system == ZIP_OPSYS_UNIX
                            ? static_cast<mode_t>((attributes >> 16) & S_IFMT)
                            : 0;
    if (type == S_IFLNK) {
      failed.reason = "The entry is a symbolic link.";
      return false;
    }
    if (fileName.isEmpty() || type == S_IFDIR) return true;  // a folder: no folders are created
    zip_stat_t st;
    if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      failed.code = zip_error_code_zip(zip_get_error(archive));
      failed.reason = ZipErrorText(zip_get_error(archive));
      return false;
    }
    const std::string name = QFile::encodeName(fileName).toStdString();
    if (!WriteEntry(archive, index, st.size, staging_ + "/new/" + name, total, failed)) return false;
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
    failed = StagedFailure();
    return true;
  }

  // Writes one entry whole; libzip checks its CRC-32 when the last byte has been read.
  bool WriteEntry(zip_t* archive, zip_uint64_t index, uint64_t size, const std::string& path, uint64_t total,
                  StagedFailure& failed) {
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (!entry) {
      failed.code = zip_error_code_zip(zip_get_error(archive));
      failed.reason = ZipErrorText(zip_get_error(archive));
      return false;
    }
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closeEntry(entry, zip_fclose);
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (out < 0) {
      failed.code = errno;
      failed.reason = "Unable to write " + QFile::decodeName(path.c_str()) + " " + SystemText(errno);
      return false;
    }
    std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
    uint64_t written = 0;
    bool ok = true;
    for (;;) {
      const zip_int64_t n = zip_fread(entry, buffer.get(), kCopyBuffer);
      if (n < 0) {
        failed.code = zip_error_code_zip(zip_file_get_error(entry));
        failed.reason = ZipErrorText(zip_file_get_error(entry));
        ok = false;
        break;
      }
      if (n == 0) break;
      if (!platform::WriteAll(out, buffer.get(), static_cast<size_t>(n))) {
        failed.code = errno;
        failed.reason = "Unable to write " + QFile::decodeName(path.c_str()) + " " + SystemText(errno);
        ok = false;
        break;
      }
      written += static_cast<uint64_t>(n);
      done_ += static_cast<uint64_t>(n);
      if (total > 0) UpdateProgress(QString(), static_cast<int>(done_ * 100 / total));
    }
    if (ok && written != size) {
      failed.reason = QString("The entry holds %1 bytes instead of %2.").arg(written).arg(size);
      ok = false;
    }
    // On disk before anything is put in place, so a crash cannot leave an empty table behind.
    if (ok && ::fdatasync(out) != 0) {
      failed.code = errno;
      failed.reason = "Unable to write " + QFile::decodeName(path.c_str()) + " " + SystemText(errno);
      ok = false;
    }
    if (::close(out) != 0 && ok) {
      failed.code = errno;
      failed.reason = "Unable to write " + QFile::decodeName(path.c_str()) + " " + SystemText(errno);
      ok = false;
    }
    return ok;
  }

  // Moves every staged file into place. The files it replaces are first linked into the staging
  // folder, so a failed rename puts back every file already replaced.
  bool PutInPlace(StagedFailure& failed) {
    const std::vector<std::string> present = TargetNames();
    std::vector<std::string> targets;
    for (const std::string& name : names_) targets.push_back(TargetName(name, present));
    std::vector<bool> hadOld(names_.size(), false);
    for (size_t i = 0; i < names_.size(); ++i) {
      const std::string current = target_ + targets[i];
      struct stat st = {};
      if (::lstat(current.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return Refuse(i, targets[i], errno, failed);
      }
      if (S_ISDIR(st.st_mode)) return Refuse(i, targets[i], EISDIR, failed);
      if (::link(current.c_str(), (staging_ + "/old/" + names_[i]).c_str()) != 0)
        return Refuse(i, targets[i], errno, failed);
      hadOld[i] = true;
    }
    for (size_t i = 0; i < names_.size(); ++i) {
      if (::rename((staging_ + "/new/" + names_[i]).c_str(), (target_ + targets[i]).c_str()) == 0) continue;
      const int code = errno;
      for (size_t j = i; j-- > 0;) {
        const std::string current = target_ + targets[j];
        if (hadOld[j])
          ::rename((staging_ + "/old/" + names_[j]).c_str(), current.c_str());
        else
          ::unlink(current.c_str());
      }
      return Refuse(i, targets[i], code, failed);
    }
    const int folder = ::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
    return true;
  }

  // The names in the target folder, staging folders left out.
  std::vector<std::string> TargetNames() const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(target_.c_str())) {
      while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name != "." && name != ".." && name.rfind(kStagingPrefix, 0) != 0) names.push_back(name);
      }
      ::closedir(dir);
    }
    return names;
  }

  // The name a staged file takes in the target: its own, unless only a name that differs from it
  // in case is there. Table names do not heed case, and archives come from systems whose file
  // names do not either, so the entry replaces that file under the file's name instead of
  // putting a second table of the same name beside it.
  std::string TargetName(const std::string& name, const std::vector<std::string>& present) const {
    if (std::find(present.begin(), present.end(), name) != present.end()) return name;
    const QString wanted = QFile::decodeName(name.c_str());
    for (const std::string& other : present)
      if (QFile::decodeName(other.c_str()).compare(wanted, Qt::CaseInsensitive) == 0) return other;
    return name;
  }

  bool Refuse(size_t index, const std::string& target, int code, StagedFailure& failed) {
    failed.entry = QFile::decodeName(names_[index].c_str());
    failed.code = code;
    failed.reason = "Unable to replace " + QFile::decodeName((target_ + target).c_str()) + " " + SystemText(code);
    return false;
  }

  const std::string target_;
  std::string staging_;
  int lock_ = -1;
  std::vector<std::string> names_;  // staged file names, each once, in archive order
  uint64_t done_ = 0;
};

}  // namespace

bool ZipFiles(const QString& mask, const QString& archivePath) {
  try {
    const QString folder = FolderOf(mask);
    const QStringList names = MatchingFiles(folder, QFileInfo(mask).fileName());
    if (!names.isEmpty()) {
      // A table that cannot be read fails the archive rather than go missing from it. The writer
      // opens each file without blocking and takes regular files only, so a FIFO or a device that
      // matches the mask fails the archive too instead of hanging it.
      qint64 total = 0;
      for (const QString& name : names) total += QFileInfo(folder + name).size();
      ShowProgress(QString(), "Zipping " + QFileInfo(archivePath).fileName(), 100, 1);
      platform::ScopeExit endProgress([] { EndProgress(); });
      ZipWriter writer(archivePath);
      for (const QString& name : names) writer.Add(folder + name, name);
      writer.Commit([total](uint64_t done) {
        if (total > 0) UpdateProgress(QString(), static_cast<int>(std::min<uint64_t>(done * 100 / total, 100)));
      });
    }
    bool exists = QFileInfo::exists(archivePath);
    if (exists) Log("Backup " + mask + " to " + archivePath + " complete.");
    return exists;
  } catch (const std::exception& e) {
    Log("Zip " + mask + " to " + archivePath + " failed. " + QString::fromStdString(e.what()), true);
    throw;
  }
}

QString BackupArchivePath(DateTime when) { return BackupFolder + "HLBackup " + FormatStamp(when) + ".zip"; }

bool ZipFolderToBackup(const QString& folder) { return ZipFiles(folder + "*.ff2", BackupArchivePath(Now())); }

void PruneBackups(const QString& folder, const QString& mask, int maximum) {
  QStringList names = MatchingFiles(folder, mask);
  std::sort(names.begin(), names.end(),
            [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
  while (names.size() > maximum) {
    const QString name = names.takeFirst();
    QFile::remove(folder + name);
    Log("Max Backups=" + QString::number(maximum) + ". Deleted oldest backup file " + folder + name);
  }
}

void zipProcessItemFailure(const QString& item, ZipProcess process, int errorCode) {
  switch (process) {
    case ZipProcess::Add:
      ShowError("Failed to add " + item, errorCode);
      break;
    case ZipProcess::Extract:
      ShowError("Failed to extract " + item, errorCode);
      break;
    case ZipProcess::Freshen:
      ShowError("Failed to freshen " + item, errorCode);
      break;
  }
  AbortProgress();
}

int ExtractArchive(const QString& archivePath, const QString& targetFolder, ExtractFailure* failure) {
  int result = 0;
  StagedFailure failed;
  try {
    ShowProgress(QString(), QString(), 100, 10);
    StagedExtraction extraction(AddBackslash(targetFolder));
    if (!extraction.Run(archivePath, failed)) {
      if (!failed.entry.isEmpty()) zipProcessItemFailure(failed.entry, ZipProcess::Extract, failed.code);
      result = -1;
    }
  } catch (const std::exception& e) {
    failed.reason = QString::fromStdString(e.what());
    result = -1;
  }
  EndProgress();
  if (failure) *failure = result == 0 ? ExtractFailure() : ExtractFailure{failed.entry, failed.reason};
  return result;
}

}  // namespace hl
