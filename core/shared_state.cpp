#include "core/shared_state.h"

#include "core/event_log.h"
#include "platform/app_data.h"
#include "platform/service_account.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QSettings>
#include <QSysInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hl {

QString ProgramFolder;
QString BaseFolder;
QString DataFolder;
QString BackupFolder;
QString SampleFolder;
QString ExportFolder;
QString TempFolder;
QString SettingsFile;

DateTime BackupTime = 0;
DateTime NextBackup = 0;
int MaxBackups = 20;

QString WindowsVersionText;

namespace {

ProgramForm g_form = ProgramForm::Monitor;

constexpr int kDefaultMaxBackups = 20;
constexpr int kMinBackups = 10;
const char* const kSection = "Backup";

QString ExecutableFolder() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return QDir::currentPath();
  return QFileInfo(QString::fromLocal8Bit(buffer, n)).absolutePath();
}

// The folders the services write are the service account's (when root makes them for it).
void MakeFolder(const QString& path) {
  QDir().mkpath(path);
  platform::GiveToServiceAccount(QFile::encodeName(path).toStdString());
}

// A section or key name as the settings file spells it, when one there matches without regard to
// case (the file may have been edited by hand); `name` itself otherwise.
QString SpelledAsInFile(const QStringList& names, const QString& name) {
  for (const QString& existing : names)
    if (existing.compare(name, Qt::CaseInsensitive) == 0) return existing;
  return name;
}

// Opens the backup section under its spelling in the file; key() gives a key's spelling there.
struct BackupSection {
  explicit BackupSection(QSettings& s) : settings(s) {
    settings.beginGroup(SpelledAsInFile(settings.childGroups(), kSection));
    keys = settings.childKeys();
  }
  ~BackupSection() { settings.endGroup(); }
  QString key(const char* name) const { return SpelledAsInFile(keys, name); }
  QSettings& settings;
  QStringList keys;
};

QString SettingsFailureText(const QSettings& settings) {
  switch (settings.status()) {
    case QSettings::AccessError:
      return "Access denied.";
    case QSettings::FormatError:
      return "The file is not a valid settings file.";
    default:
      return {};
  }
}

}  // namespace

ProgramForm CurrentForm() { return g_form; }
void SetProgramForm(ProgramForm form) { g_form = form; }

void InitSharedState(ProgramForm form, const QStringList& arguments) {
  SetProgramForm(form);
  SetLogSource(form == ProgramForm::Monitor ? "hlMonitorGUI" : "hlMonitor");

  // 1. Version text of this machine.
  WindowsVersionText = QSysInfo::prettyProductName() + " build " + QSysInfo::kernelVersion();
  // 2. The network stack: asking for the interfaces once brings it up.
  QNetworkInterface::allInterfaces();
  // 3. A random backup time between 00:00:00 and 03:59:59, today.
  BackupTime = QRandomGenerator::global()->bounded(14400) / 86400.0;
  NextBackup = Today() + BackupTime;
  MaxBackups = kDefaultMaxBackups;
  // 4. The dotted formats are fixed in FormatStamp and FormatClock.
  // 5.
  InitFolders(arguments);
}

void InitFolders(const QStringList& arguments) {
  ProgramFolder = AddBackslash(ExecutableFolder());
  BaseFolder = AddBackslash(GetSpecialFolder(kCommonAppData)) + "Hourloom/";
  DataFolder = BaseFolder + "Data/";
  BackupFolder = BaseFolder + "Backup/";
  SampleFolder = BaseFolder + "Sample/";
  ExportFolder = BaseFolder + "Export/";
  TempFolder = BaseFolder + "Temp/";
  SettingsFile = BaseFolder + "hlmonitor.ini";

  for (const QString& folder : {BaseFolder, BackupFolder, ExportFolder, TempFolder, DataFolder, SampleFolder})
    MakeFolder(folder);

  LoadSettings();

  for (const QString& argument : arguments)
    if (argument.compare("demo", Qt::CaseInsensitive) == 0) DataFolder = SampleFolder;
}

void LoadSettings() {
  if (!QFileInfo::exists(SettingsFile)) {
    SaveSettings();
    return;
  }
  try {
    if (!QFileInfo(SettingsFile).isReadable()) throw Failure(QString("Access denied."));
    QSettings settings(SettingsFile, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) throw Failure(SettingsFailureText(settings));
    BackupSection section(settings);
    BackupTime = ParseClock(settings.value(section.key("BackupTime"), QString()).toString());
    NextBackup = ParseStamp(settings.value(section.key("NextBackup"), FormatStamp(NextBackup)).toString());
    bool ok = false;
    int max = settings.value(section.key("MaxBackups"), kDefaultMaxBackups).toString().trimmed().toInt(&ok);
    MaxBackups = ok ? max : kDefaultMaxBackups;
    if (MaxBackups < kMinBackups) MaxBackups = kMinBackups;
  } catch (const std::exception& e) {
    Log("Unable to get settings from " + SettingsFile + " " + QString::fromStdString(e.what()), true);
  }
}

void SaveSettings() {
  try {
    QFileInfo info(SettingsFile);
    if (info.exists() ? !info.isWritable() : !QFileInfo(info.absolutePath()).isWritable())
      throw Failure(QString("Access denied."));
    QSettings settings(SettingsFile, QSettings::IniFormat);
    {
      BackupSection section(settings);
      settings.setValue(section.key("BackupTime"), FormatClock(BackupTime));
      settings.setValue(section.key("NextBackup"), FormatStamp(NextBackup));
      settings.setValue(section.key("MaxBackups"), MaxBackups);
    }
    settings.sync();
    if (settings.status() != QSettings::NoError) throw Failure(SettingsFailureText(settings));
    // The monitor service rewrites the file after its backups, also when root wrote it last.
    platform::GiveToServiceAccount(QFile::encodeName(SettingsFile).toStdString());
  } catch (const std::exception& e) {
    Log("Unable to save settings to " + SettingsFile + " " + QString::fromStdString(e.what()), true);
  }
}

QString GetSpecialFolder(int folderId) {
  if (folderId != kCommonAppData) return {};
  QString root = QString::fromStdString(platform::CommonAppDataRoot());
  return root.isEmpty() ? QString() : AddBackslash(root);
}

QString AddBackslash(const QString& path) {
  if (path.isEmpty() || path.endsWith(QLatin1Char('/'))) return path;
  return path + QLatin1Char('/');
}

FileMatch FindFirstMatch(const QString& mask) {
  QFileInfo info(mask);
  QString folder = mask.left(mask.lastIndexOf(QLatin1Char('/')) + 1);
  QDir dir(folder.isEmpty() ? QString(".") : folder);
  dir.setNameFilters({info.fileName()});
  dir.setFilter(QDir::Files | QDir::Hidden | QDir::System);
  dir.setSorting(QDir::Name);
  const QStringList names = dir.entryList();
  if (names.isEmpty()) return {};
  return {true, folder + names.first()};
}

int DeleteMatching(const QString& mask) {
  for (;;) {
    FileMatch match = FindFirstMatch(mask);
    if (!match.found) return 0;
    if (int code = EraseFile(match.path); code != 0) return code;
  }
}

int EraseFile(const QString& path) {
  QByteArray name = QFile::encodeName(path);
  struct stat st {};
  if (lstat(name.constData(), &st) != 0) return errno;
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return EACCES;
  return unlink(name.constData()) == 0 ? 0 : errno;
}

QString SystemErrorText(int errorCode) { return QString::fromLocal8Bit(std::strerror(errorCode)) + "."; }

void RaiseWithSystemError(const QString& text) {
  int code = errno;
  throw Failure(text + " " + SystemErrorText(code));
}

}  // namespace hl
