#pragma once
// The state both programs set up before their own code runs: the folder layout under the common
// application-data folder, the backup settings of hlmonitor.ini, the system version text, and the
// small file and path utilities the other parts use.

#include "core/dates.h"

#include <QString>
#include <QStringList>

#include <stdexcept>
#include <string>

namespace hl {

// Which program this process is. The monitor service reports some failures differently from the
// monitor program and writes "Error: " rather than "Error. " in its log lines.
enum class ProgramForm { Monitor, Service };
ProgramForm CurrentForm();
void SetProgramForm(ProgramForm form);

// The failure every core and command operation raises; what() is the message.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const QString& message) : std::runtime_error(message.toStdString()) {}
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
  QString message() const { return QString::fromStdString(what()); }
};

// Shared folder paths; each ends in the path separator.
extern QString ProgramFolder;
extern QString BaseFolder;
extern QString DataFolder;
extern QString BackupFolder;
extern QString SampleFolder;
extern QString ExportFolder;
extern QString TempFolder;
extern QString SettingsFile;

// Backup settings.
extern DateTime BackupTime;  // only the time of day counts
extern DateTime NextBackup;
extern int MaxBackups;

// Product name, " build " and the kernel release of this machine.
extern QString WindowsVersionText;

// Runs once per process before the program's main code: version text, network stack, the random
// default backup time, folders and settings. Sets the log source name for the form.
void InitSharedState(ProgramForm form, const QStringList& arguments);
// Builds the folder layout, reads the settings, applies the "demo" switch.
void InitFolders(const QStringList& arguments);
// Section and key names of the settings file are matched without regard to case, on reading and
// on writing, so a hand-edited "[backup]" or "nextbackup=" counts. Both work on the lines of the
// "Backup" section alone: saving leaves every other line of the file as it was, and reading is not
// stopped by damage elsewhere in it.
void LoadSettings();
void SaveSettings();

// Identifier of the common application-data folder.
constexpr int kCommonAppData = 35;
// The path of a special folder with a trailing separator; empty when it has none.
QString GetSpecialFolder(int folderId);
QString AddBackslash(const QString& path);

struct FileMatch {
  bool found = false;
  QString path;
};
// The first file (not folder; hidden and read-only files included) matching a mask such as
// "/x/y/*.ff2"; the name part is matched without regard to case.
FileMatch FindFirstMatch(const QString& mask);
// Deletes matching files one by one until none is left or a deletion fails; 0 or that failure's code.
int DeleteMatching(const QString& mask);
// Deletes one file; 0 when deleted, else the system's error code. A read-only file is refused with
// EACCES, as the data it protects is not ours to drop.
int EraseFile(const QString& path);

QString SystemErrorText(int errorCode);
// REQUIRES: errno holds the failure of the last system call.
[[noreturn]] void RaiseWithSystemError(const QString& text);

}  // namespace hl
