#include "backup/archive.h"

#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/progress.h"
#include "core/shared_state.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <algorithm>
#include <memory>

namespace hl {
namespace {

constexpr int kNormalDeflate = 6;
constexpr zip_uint64_t kCopyBuffer = 1 << 20;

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
// a parent folder or carry a drive or absolute path would leave the target: those are refused.
bool SafeEntryName(const QString& entry, QString& fileName) {
  QString name = entry;
  name.replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (name.startsWith(QLatin1Char('/')) || (name.size() > 1 && name[1] == QLatin1Char(':'))) return false;
  const QStringList parts = name.split(QLatin1Char('/'));
  for (const QString& part : parts)
    if (part == "..") return false;
  fileName = parts.last();
  return true;
}

// Writes one entry into `path` through a temporary file beside it, so a damaged entry never
// leaves a half-written file; false with the libzip or file error code on failure.
bool ExtractEntry(zip_t* archive, zip_uint64_t index, const QString& path, int& errorCode) {
  zip_file_t* entry = zip_fopen_index(archive, index, 0);
  if (!entry) {
    errorCode = zip_error_code_zip(zip_get_error(archive));
    return false;
  }
  QFile out(path + ".part");
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    zip_fclose(entry);
    errorCode = static_cast<int>(out.error());
    return false;
  }
  std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  bool ok = true;
  for (;;) {
    zip_int64_t n = zip_fread(entry, buffer.get(), kCopyBuffer);
    if (n < 0) {
      errorCode = zip_error_code_zip(zip_file_get_error(entry));
      ok = false;
      break;
    }
    if (n == 0) break;
    if (out.write(buffer.get(), n) != n) {
      errorCode = static_cast<int>(out.error());
      ok = false;
      break;
    }
  }
  zip_fclose(entry);
  out.close();
  if (ok && QFile::exists(path) && !QFile::remove(path)) {
    errorCode = static_cast<int>(QFileDevice::RemoveError);
    ok = false;
  }
  if (ok && !out.rename(path)) {
    errorCode = static_cast<int>(out.error());
    ok = false;
  }
  if (!ok) out.remove();
  return ok;
}

}  // namespace

bool ZipFiles(const QString& mask, const QString& archivePath) {
  try {
    const QString folder = FolderOf(mask);
    int errorCode = 0;
    ArchiveHandle archive(zip_open(QFile::encodeName(archivePath).constData(), ZIP_CREATE, &errorCode));
    if (!archive) throw Failure(ZipErrorText(errorCode));

    for (const QString& name : MatchingFiles(folder, QFileInfo(mask).fileName())) {
      const QString path = folder + name;
      // A table that cannot be read fails the archive rather than go missing from it.
      QFile probe(path);
      if (!probe.open(QIODevice::ReadOnly)) throw Failure("Unable to read " + path + " " + probe.errorString());
      probe.close();
      zip_source_t* source = zip_source_file(archive.get(), QFile::encodeName(path).constData(), 0, -1);
      if (!source) throw Failure(ZipErrorText(zip_get_error(archive.get())));
      zip_int64_t index = zip_file_add(archive.get(), name.toUtf8().constData(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        zip_source_free(source);
        throw Failure(ZipErrorText(zip_get_error(archive.get())));
      }
      zip_set_file_compression(archive.get(), index, ZIP_CM_DEFLATE, kNormalDeflate);
    }
    if (zip_close(archive.get()) != 0) throw Failure(ZipErrorText(zip_get_error(archive.get())));
    archive.release();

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

int ExtractArchive(const QString& archivePath, const QString& targetFolder) {
  int result = 0;
  try {
    ShowProgress(QString(), QString(), 100, 10);
    int errorCode = 0;
    ArchiveHandle archive(zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY, &errorCode));
    if (!archive) throw Failure(ZipErrorText(errorCode));
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    const QString folder = AddBackslash(targetFolder);
    for (zip_int64_t i = 0; i < count && !ProgressAborted(); ++i) {
      const QString entry = QString::fromUtf8(zip_get_name(archive.get(), i, ZIP_FL_ENC_GUESS));
      QString fileName;
      if (!SafeEntryName(entry, fileName)) {
        zipProcessItemFailure(entry, ZipProcess::Extract, 0);
        break;
      }
      if (fileName.isEmpty()) continue;  // a folder entry: no folders are created
      if (!ExtractEntry(archive.get(), i, folder + fileName, errorCode)) {
        zipProcessItemFailure(entry, ZipProcess::Extract, errorCode);
        break;
      }
      UpdateProgress(QString(), static_cast<int>((i + 1) * 100 / count));
    }
    result = ProgressAborted() ? -1 : 0;
  } catch (...) {
    result = -1;
  }
  EndProgress();
  return result;
}

}  // namespace hl
