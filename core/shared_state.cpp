#include "core/shared_state.h"

#include "core/event_log.h"
#include "platform/app_data.h"
#include "platform/service_account.h"
#include "platform/write_all.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QSysInfo>

#include <fcntl.h>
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

// The settings file read as lines, each with its own line end (the last perhaps without), and the
// lines of its backup section: the first section named "Backup" without regard to case. A line
// that begins with "[" begins a section, its name ending at "]" or at the line's end.
struct SettingsLines {
  explicit SettingsLines(const QByteArray& content) {
    for (qsizetype start = 0; start < content.size();) {
      const qsizetype newline = content.indexOf('\n', start);
      const qsizetype next = newline < 0 ? content.size() : newline + 1;
      lines.append(content.mid(start, next - start));
      start = next;
    }
    section = 0;
    while (section < lines.size() &&
           !(IsSection(lines[section]) && SectionName(lines[section]).compare(kSection, Qt::CaseInsensitive) == 0))
      ++section;
    end = section + 1;
    while (end < lines.size() && !IsSection(lines[end])) ++end;
  }
  bool HasSection() const { return section < lines.size(); }

  // A line without its blanks and line end, and without the byte order mark an editor may have put
  // before the first.
  static QByteArray Text(const QByteArray& line) {
    QByteArray text = line.trimmed();
    if (text.startsWith("\xEF\xBB\xBF")) text = text.mid(3).trimmed();
    return text;
  }
  static bool IsSection(const QByteArray& line) { return Text(line).startsWith('['); }
  static QByteArray SectionName(const QByteArray& line) {
    const QByteArray text = Text(line);
    const qsizetype close = text.indexOf(']');
    return (close < 0 ? text.mid(1) : text.mid(1, close - 1)).trimmed();
  }
  // The key of a "key=value" line; empty for a blank line, a comment or a line without "=".
  static QByteArray Key(const QByteArray& line) {
    const QByteArray text = Text(line);
    const qsizetype equals = text.indexOf('=');
    if (text.startsWith(';') || text.startsWith('#') || equals < 0) return {};
    return text.left(equals).trimmed();
  }

  QList<QByteArray> lines;
  qsizetype section = 0;  // lines.size() when there is none
  qsizetype end = 0;      // the line after the section's last
};

// The value of a key of the backup section, the first line that has it; quotes around it dropped.
bool BackupValue(const SettingsLines& ini, const char* key, QString& value) {
  for (qsizetype i = ini.section + 1; i < ini.end; ++i) {
    if (SettingsLines::Key(ini.lines[i]).compare(key, Qt::CaseInsensitive) != 0) continue;
    QByteArray text = SettingsLines::Text(ini.lines[i]);
    text = text.mid(text.indexOf('=') + 1).trimmed();
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
      text = text.mid(1, text.size() - 2);
    value = QString::fromUtf8(text);
    return true;
  }
  return false;
}

// The settings file's bytes with the backup section's values set. A key the section has keeps its
// line, spelled as it is there, with the new value; the others are added after the section's last
// line, and the section itself at the end of the file when there is none. Every other byte (other
// programs' sections, comments, values a settings reader would re-quote, the line ends) stays as it
// was.
QByteArray WithBackupValues(const QByteArray& content, const QList<QPair<QByteArray, QByteArray>>& values) {
  const QByteArray eol = content.contains("\r\n") ? "\r\n" : "\n";
  SettingsLines ini(content);
  if (!ini.HasSection()) {
    QByteArray out = content;
    if (!out.isEmpty()) out += (out.endsWith('\n') ? QByteArray() : eol) + eol;
    out += "[" + QByteArray(kSection) + "]" + eol;
    for (const auto& [key, value] : values) out += key + "=" + value + eol;
    return out;
  }
  auto lineEnd = [](const QByteArray& line) -> QByteArray {
    if (line.endsWith("\r\n")) return "\r\n";
    return line.endsWith('\n') ? "\n" : "";
  };
  QList<bool> written(values.size(), false);
  qsizetype last = ini.section;  // the section's last line that is not blank
  for (qsizetype i = ini.section + 1; i < ini.end; ++i) {
    if (!ini.lines[i].trimmed().isEmpty()) last = i;
    const QByteArray key = SettingsLines::Key(ini.lines[i]);
    for (qsizetype k = 0; k < values.size() && !key.isEmpty(); ++k) {
      if (written[k] || key.compare(values[k].first, Qt::CaseInsensitive) != 0) continue;
      ini.lines[i] = key + "=" + values[k].second + lineEnd(ini.lines[i]);
      written[k] = true;
      break;
    }
  }
  QByteArray added;
  for (qsizetype k = 0; k < values.size(); ++k)
    if (!written[k]) added += values[k].first + "=" + values[k].second + eol;
  if (!added.isEmpty()) {
    if (lineEnd(ini.lines[last]).isEmpty()) ini.lines[last] += eol;
    ini.lines.insert(last + 1, added);
  }
  return ini.lines.join();
}

QString ErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The settings file's bytes for saving, without following a link in its place; empty when there is
// no file. `mode` gets its permissions.
QByteArray ReadForSaving(const QString& path, mode_t& mode) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw Failure(errno == ELOOP ? QString("The file is a symbolic link.") : ErrorText(errno));
  }
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    throw Failure(file.errorString());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw Failure(QString("Access denied."));
  mode = st.st_mode & 07777;
  const QByteArray content = file.readAll();
  if (file.error() != QFileDevice::NoError) throw Failure(file.errorString());
  return content;
}

// Puts `content` in the settings file's place: a new file beside it, written whole, given to the
// service account (which rewrites the file after its backups, also when root wrote it last) and
// renamed over the name. The name is replaced and never followed, so a link that the service
// account puts in the file's place at any moment is not written through by root.
void ReplaceSettingsFile(const QString& path, const QByteArray& content, mode_t mode) {
  QByteArray temp = QFile::encodeName(path) + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw Failure(ErrorText(errno));
  int error = platform::WriteAll(fd, content.constData(), static_cast<size_t>(content.size())) ? 0 : errno;
  if (error == 0 && ::fchmod(fd, mode) != 0) error = errno;
  if (error == 0) platform::GiveToServiceAccount(fd);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.constData());
    throw Failure(ErrorText(error));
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
    const QFileInfo info(SettingsFile);
    if (!info.isFile() || !info.isReadable()) throw Failure(QString("Access denied."));
    QFile file(SettingsFile);
    if (!file.open(QIODevice::ReadOnly)) throw Failure(file.errorString());
    const SettingsLines ini(file.readAll());
    QString value;
    BackupTime = BackupValue(ini, "BackupTime", value) ? ParseClock(value) : 0;
    NextBackup = ParseStamp(BackupValue(ini, "NextBackup", value) ? value : FormatStamp(NextBackup));
    MaxBackups = kDefaultMaxBackups;
    if (BackupValue(ini, "MaxBackups", value)) {
      bool ok = false;
      const int read = value.trimmed().toInt(&ok);
      if (ok) MaxBackups = read;
    }
    if (MaxBackups < kMinBackups) MaxBackups = kMinBackups;
  } catch (const std::exception& e) {
    Log("Unable to get settings from " + SettingsFile + " " + QString::fromStdString(e.what()), true);
  }
}

void SaveSettings() {
  try {
    QFileInfo info(SettingsFile);
    // The folder is the service account's: a link in the file's place could send root's write
    // anywhere, so none is written through.
    if (info.isSymLink()) throw Failure(QString("The file is a symbolic link."));
    if (info.exists() ? !info.isWritable() : !QFileInfo(info.absolutePath()).isWritable())
      throw Failure(QString("Access denied."));
    mode_t mode = 0644;
    QByteArray content = ReadForSaving(SettingsFile, mode);
    content = WithBackupValues(content, {{"BackupTime", FormatClock(BackupTime).toUtf8()},
                                         {"NextBackup", FormatStamp(NextBackup).toUtf8()},
                                         {"MaxBackups", QByteArray::number(MaxBackups)}});
    ReplaceSettingsFile(SettingsFile, content, mode);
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
