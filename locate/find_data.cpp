#include "locate/find_data.h"

#include "backup/archive.h"
#include "core/busy_gate.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/progress.h"
#include "core/shared_state.h"
#include "platform/scope_exit.h"
#include "platform/text.h"
#include "server/server_control.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <vector>

namespace hl {
namespace {

// Two file names of one table, as the server matches them: the same but for the case of A to Z.
bool SameTableName(const QString& a, const QString& b) {
  return platform::SameText(QFile::encodeName(a).toStdString(), QFile::encodeName(b).toStdString());
}

QString FolderPart(const QString& path) { return path.left(path.lastIndexOf(QLatin1Char('/')) + 1); }

// Closes a file handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(int fd = -1) : fd_(fd) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int get() const { return fd_; }
  // Closes now; false (errno set) when the close reported a failure.
  bool Reset() {
    if (fd_ < 0) return true;
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0;
  }

 private:
  int fd_;
};

// Hears how many bytes of the file being copied are copied so far.
using CopyProgress = std::function<void(off_t copied)>;

// The kernel copies this much at a time, so progress is heard during a large table too.
constexpr off_t kCopyPiece = off_t{64} << 20;

// Copies `size` bytes from the start of `in` to `out`; the kernel copies within a file system, plain
// reads and writes serve where it cannot (or where it reports the end early, as some file systems
// do). 0 or the failure's errno; EIO when the source ended before `size` or grew past it.
int CopyContents(int in, int out, off_t size, const CopyProgress& progress) {
  off_t copied = 0;
  while (copied < size) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(std::min(size - copied, kCopyPiece)), 0);
    if (n > 0) {
      copied += n;
      progress(copied);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return errno;
  }
  // Both offsets stand at `copied`; the rest goes through a buffer.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
    copied += n;
    progress(copied);
  }
  // A table that changed while it was copied is no sound copy.
  return copied == size ? 0 : EIO;
}

struct StagedCopy {
  QString source;
  QString target;
  QByteArray temporary;
  bool targetExists = false;
  // Other files of the data folder whose names differ from the target's only in case: the same
  // table to the server, replaced along with it.
  QStringList variants;
  // How the copy took its place: the old table and the copy exchanged names (the temporary name
  // holds the old table now), the copy is a new table, or it replaced the old one for good.
  enum class Placed { No, Exchanged, Created, Replaced } placed = Placed::No;
};

QString CopyFailure(const QString& source, const QString& target, int code) {
  return "Copy of " + source + " to " + target + " failed. " + SystemErrorText(code);
}

// Copies one file in full to a new temporary file beside `target`, with the source's times and
// the permissions the target has (or the source's, writable by its owner, for a new table),
// telling `progress` how far it has come. Empty, or the error text.
QString StageCopy(StagedCopy& copy, const CopyProgress& progress) {
  const QByteArray source = QFile::encodeName(copy.source);
  // Not blocking: a pipe of a table's name would wait for a writer, with the server stopped.
  Handle in(open(source.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat sourceInfo {};
  if (in.get() < 0 || fstat(in.get(), &sourceInfo) != 0) return CopyFailure(copy.source, copy.target, errno);
  if (!S_ISREG(sourceInfo.st_mode))
    return CopyFailure(copy.source, copy.target, S_ISDIR(sourceInfo.st_mode) ? EISDIR : EINVAL);

  // Only a file is replaced: a folder in the way fails the copy before anything is renamed.
  struct stat targetInfo {};
  const bool targetExists = stat(QFile::encodeName(copy.target).constData(), &targetInfo) == 0;
  if (targetExists && S_ISDIR(targetInfo.st_mode)) return CopyFailure(copy.source, copy.target, EISDIR);
  copy.targetExists = targetExists;

  const QFileInfo target(copy.target);
  QByteArray name = QFile::encodeName(target.path() + "/." + target.fileName() + ".XXXXXX");
  Handle out(mkostemp(name.data(), O_CLOEXEC));
  if (out.get() < 0) return CopyFailure(copy.source, copy.target, errno);
  copy.temporary = name;

  const mode_t mode = targetExists ? targetInfo.st_mode & 07777 : (sourceInfo.st_mode & 0777) | S_IWUSR;
  const struct timespec times[2] = {sourceInfo.st_atim, sourceInfo.st_mtim};

  int code = CopyContents(in.get(), out.get(), sourceInfo.st_size, progress);
  if (code == 0 && fchmod(out.get(), mode) != 0) code = errno;
  if (code == 0 && futimens(out.get(), times) != 0) code = errno;
  // On disk before it takes the table's name, so a crash leaves the old table or the whole new one.
  if (code == 0 && fsync(out.get()) != 0) code = errno;
  if (!out.Reset() && code == 0) code = errno;
  return code == 0 ? QString() : CopyFailure(copy.source, copy.target, code);
}

void RemoveTemporaries(const std::vector<StagedCopy>& copies) {
  for (const StagedCopy& copy : copies)
    if (!copy.temporary.isEmpty()) unlink(copy.temporary.constData());
}

// Puts the copy in the place of its target, so that Unplace can undo it: the two names are
// exchanged in one step, or the copy takes a name that nothing holds. Where the file system cannot
// exchange names, the copy replaces the target for good. 0 or the failure's errno.
int Place(StagedCopy& copy) {
  const QByteArray target = QFile::encodeName(copy.target);
  const unsigned flags = copy.targetExists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (renameat2(AT_FDCWD, copy.temporary.constData(), AT_FDCWD, target.constData(), flags) == 0) {
    copy.placed = copy.targetExists ? StagedCopy::Placed::Exchanged : StagedCopy::Placed::Created;
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (rename(copy.temporary.constData(), target.constData()) != 0) return errno;
  copy.placed = copy.targetExists ? StagedCopy::Placed::Replaced : StagedCopy::Placed::Created;
  return 0;
}

// Gives the tables placed so far their old contents back, the latest first. A copy whose old table
// cannot be put back keeps the temporary name that holds the old table, so nothing is lost.
void Unplace(std::vector<StagedCopy>& copies) {
  for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
    const QByteArray target = QFile::encodeName(it->target);
    if (it->placed == StagedCopy::Placed::Exchanged &&
        renameat2(AT_FDCWD, it->temporary.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) != 0)
      it->temporary.clear();
    else if (it->placed == StagedCopy::Placed::Created)
      unlink(target.constData());
    it->placed = StagedCopy::Placed::No;
  }
}

// Steps 8 to 10: the copy of the folder's tables into the data folder, with its log lines.
FindDataOutcome CopyIntoDataFolder(const QString& folder) {
  const QStringList sources = TableFilesIn(folder);
  if (sources.isEmpty()) {
    LogToMainWindow("Nothing to copy from " + folder, true);
    return FindDataOutcome::NothingToCopy;
  }
  // A server that still runs (or is still on its way down) keeps the old tables open and would go
  // on writing into them after they were replaced, so nothing is copied then.
  if (ServerRunning()) {
    LogToMainWindow("The server is still running. Nothing copied from " + folder, true);
    return FindDataOutcome::ServerNotStopped;
  }
  LogToMainWindow("Copying from " + folder);
  QDir().mkpath(DataFolder);
  const QString error = CopyTableFiles(sources, DataFolder);
  if (!error.isEmpty()) {
    LogToMainWindow(error, true);
    return FindDataOutcome::CopyFailed;
  }
  LogToMainWindow(QString::number(sources.size()) + " files copied to " + DataFolder);
  return FindDataOutcome::Copied;
}

}  // namespace

QString SelectedFolder(const FileSearchAnswer& answer) {
  if (!answer.rowSelected) throw Failure(QStringLiteral("No folder selected"));
  return AddBackslash(FolderPart(answer.selectedPath));
}

QStringList TableFilesIn(const QString& folder) {
  QDir dir(folder);
  if (folder.isEmpty() || !dir.exists()) return {};
  dir.setNameFilters({"*.ff2"});
  dir.setFilter(QDir::Files | QDir::Hidden | QDir::System);
  dir.setSorting(QDir::Unsorted);
  QStringList paths;
  const QString base = AddBackslash(folder);
  for (const QString& name : dir.entryList()) paths << base + name;
  return paths;
}

QString CopyTableFiles(const QStringList& sources, const QString& targetFolder) {
  const QString folder = AddBackslash(targetFolder);
  QDir targetDir(folder);
  targetDir.setFilter(QDir::Files | QDir::Hidden | QDir::System);
  targetDir.setSorting(QDir::Name);
  QStringList existing = targetDir.entryList();
  // A copy killed before it finished leaves its temporary files (each a whole table, perhaps an
  // old one that had exchanged names with its copy, which the archive holds): they go now.
  static const QRegularExpression temporary(QStringLiteral("^\\..+\\.ff2\\.[A-Za-z0-9]{6}$"),
                                            QRegularExpression::CaseInsensitiveOption);
  for (auto it = existing.begin(); it != existing.end();) {
    if (temporary.match(*it).hasMatch() && QFile::remove(folder + *it)) it = existing.erase(it);
    else ++it;
  }

  std::vector<StagedCopy> copies;
  copies.reserve(static_cast<size_t>(sources.size()));
  auto fail = [&copies](const QString& error) {
    Unplace(copies);
    RemoveTemporaries(copies);
    return error;
  };
  for (const QString& source : sources) {
    const QString name = QFileInfo(source).fileName();
    StagedCopy copy;
    copy.source = source;
    copy.target = folder + name;
    // Two tables of one name in the chosen folder: which one is meant cannot be told.
    for (const StagedCopy& earlier : copies)
      if (SameTableName(QFileInfo(earlier.source).fileName(), name))
        return fail(CopyFailure(source, earlier.target, EEXIST) + " " + earlier.source + " has the same name.");
    // "times.ff2" in the data folder is the table "Times.FF2" of the source: it is replaced under its
    // own name (the exact one when there is one), not joined by a second file of the same table.
    for (const QString& present : existing)
      if (SameTableName(present, name)) copy.variants << present;
    if (!copy.variants.isEmpty()) {
      const QString kept = copy.variants.contains(name) ? name : copy.variants.first();
      copy.variants.removeOne(kept);
      copy.target = folder + kept;
    }
    copies.push_back(std::move(copy));
    // The progress window shows the table being copied and how much of it is.
    ShowProgress(QString(), "Copying " + name, 100, 1);
    platform::ScopeExit endProgress([] { EndProgress(); });
    const qint64 size = QFileInfo(source).size();
    const QString error = StageCopy(copies.back(), [size](off_t copied) {
      if (size > 0) UpdateProgress(QString(), static_cast<int>(std::min<qint64>(copied * 100 / size, 100)));
    });
    if (!error.isEmpty()) return fail(error);
  }
  // Nothing has been replaced yet. From here on a failure puts the old tables back.
  for (StagedCopy& copy : copies)
    if (const int code = Place(copy); code != 0) return fail(CopyFailure(copy.source, copy.target, code));
  for (const StagedCopy& copy : copies) {
    if (copy.placed == StagedCopy::Placed::Exchanged) unlink(copy.temporary.constData());  // the old table
    for (const QString& variant : copy.variants) unlink(QFile::encodeName(folder + variant).constData());
  }
  // The new names on disk as well.
  Handle dir(open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync(dir.get());
  return {};
}

FindDataOutcome AdoptDataFolder(ServerControl& server, const QString& chosen) {
  const QString folder = AddBackslash(chosen);
  if (FindFirstMatch(DataFolder + "times.ff2").found &&
      !Confirm("Copy data files from " + folder + " to " + DataFolder +
               " ? Current data will be backed up and overwritten."))
    return FindDataOutcome::Declined;

  BusySection busy;
  // From the stop on, the server is started again whatever happens.
  FindDataOutcome outcome;
  try {
    server.StopServer();
    ZipFolderToBackup(DataFolder);
    outcome = CopyIntoDataFolder(folder);
  } catch (...) {
    server.StartAndConnect();
    throw;
  }
  server.StartAndConnect();
  return outcome;
}

FindDataOutcome FindDataCommand(ServerControl& server, const FileSearchWindow& searchWindow) {
  const FileSearchAnswer answer = searchWindow({"Search for data files", "Use data in selected folder", "Times.FF2"});
  if (!answer.ok) return FindDataOutcome::Cancelled;
  if (!answer.rowSelected) {
    ShowError("No folder selected");
    return FindDataOutcome::NoFolderSelected;
  }
  return AdoptDataFolder(server, SelectedFolder(answer));
}

}  // namespace hl
