#pragma once
// Backup archives: zip files "HLBackup yyyy.mm.dd hh.nn.ss.zip" in the backup folder holding table
// files at their root, the rotation that keeps the newest of them, and extraction into a folder.

#include "core/dates.h"

#include <QString>

namespace hl {

// Zips every file matching `mask` (a folder and a name pattern, e.g. "/data/*.ff2") directly in
// that folder into `archivePath`, deflated at normal strength, each entry by its file name alone.
// True when the archive exists afterwards. A failure is logged and raised again as Failure.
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

// Extracts every entry of an archive into `targetFolder` by its file name alone. An entry that
// cannot be extracted, or whose name would leave the folder, is reported with ShowError and stops
// the extraction. 0 on success, -1 on any failure.
int ExtractArchive(const QString& archivePath, const QString& targetFolder);

}  // namespace hl
