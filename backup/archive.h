#pragma once
// Backup archives: zip files "HLBackup yyyy.mm.dd hh.nn.ss.zip" in the backup folder holding table
// files at their root, the rotation that keeps the newest of them, and extraction into a folder.

#include "core/dates.h"

#include <QString>

namespace hl {

// Zips every file matching `mask` (a folder and a name pattern, e.g. "/data/*.ff2") directly in
// that folder into `archivePath`, deflated at normal strength on every core, each entry by its file
// name alone. The archive gets its name only once it is complete and on disk, replacing a file of
// that name; a failure (a file that cannot be read, a full disk) leaves no archive. True when the
// archive exists afterwards. A failure is logged and raised again as Failure.
bool ZipFiles(const QString& mask, const QString& archivePath);

// The archive name for a backup taken at `when`: BackupFolder + "HLBackup " + stamp + ".zip".
QString BackupArchivePath(DateTime when);

// Zips the table files of `folder` into a new dated archive in BackupFolder.
bool ZipFolderToBackup(const QString& folder);

// Deletes the first names (by case-insensitive name order, that is the oldest) of the files
// matching folder + mask until at most `maximum` are left, logging each.
void PruneBackups(const QString& folder, const QString& mask, int maximum);

// What was being done to an archive item that failed.
enum class ZipProcess { Add, Extract, Freshen };
// Reports an item that failed with a timed error message ("Failed to add ", "Failed to extract ",
// "Failed to freshen " + the item's name, and its code when not 0) and sets the progress abort
// flag, so the work stops at its next progress report.
void zipProcessItemFailure(const QString& item, ZipProcess process, int errorCode);

// Why an extraction failed: the entry (empty when the archive as a whole could not be read or the
// files could not be put in place) and the reason, in words.
struct ExtractFailure {
  QString entry;
  QString reason;
};

// Extracts every entry of an archive into `targetFolder` by its file name alone, as one change:
// the entries are written into a staging folder inside the target first, and only when every one
// of them was written whole and its CRC-32 matched are they moved into place, each by a rename,
// replacing files of the same name (other files of the folder stay). An entry that cannot be
// extracted, or whose name would leave the folder (a parent folder, an absolute path, a symbolic
// link), is reported with ShowError ("Failed to extract " + name) and leaves the target folder as
// it was. The staging folder is removed on every outcome; one left by a killed run is removed by
// the next. An archive that holds no file fails too. 0 on success, -1 on any failure, and then
// `failure`, when given, says what failed.
// REQUIRES: `targetFolder` exists; nothing else writes to it meanwhile (its server is stopped).
int ExtractArchive(const QString& archivePath, const QString& targetFolder, ExtractFailure* failure = nullptr);

}  // namespace hl
