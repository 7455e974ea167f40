/*
 * Tests the backup archive code end to end. Files are zipped through ZipWriter or ZipFiles, read
 * back with libzip and checked with the unzip tool. Archives built by hand with libzip, whole,
 * damaged or hostile, are given to ExtractArchive. The fixture sets up shared state and a
 * recording dialogs object for each test, so a test can read the log lines and the messages shown.
 * Crash behaviour is checked by forking a child that does the work, killing it at random moments
 * and looking at what is left on disk, and full-disk tests mount a small tmpfs or skip.
 */
#include "backup/archive.h"

#include "backup/archive_deflate.h"
#include "backup/archive_writer.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/progress.h"
#include "core/shared_state.h"
#include "testing/test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>

namespace hl {
namespace {

// Stands in for the user: every question is answered no and no file is chosen. Each timed message
// is kept in `shown`, so a test can count and read the messages an extraction raised.
class RecordingDialogs : public Dialogs {
 public:
  bool AskYesNo(const QString&, bool) override { return false; }
  void ShowTimedMessage(const QString& message, MessageKind, int) override { shown << message; }
  bool ChooseFile(const QString&, QString&, const QString&) override { return false; }
  QStringList shown;
};

// Seeded bytes that hardly compress; the same seed gives the same bytes, so a test can rebuild the
// expected content instead of keeping it.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Compressible bytes that still need dynamic codes: records of words and numbers.
std::string TextBytes(size_t size) {
  // With the fixed seed 7, every call with the same size returns the same text. Each record is a
  // word, a number below 1000 and a newline, and the text is cut to exactly `size` bytes.
  static const char* words[] = {"punch", "employee", "in", "out", "break", "Monday", "2016.03.15", "late"};
  std::mt19937 random(7);
  std::string text;
  while (text.size() < size) text += std::string(words[random() % 8]) + " " + std::to_string(random() % 1000) + "\n";
  text.resize(size);
  return text;
}

// Entries of an archive read by libzip: name → (content, compression method).
std::map<std::string, std::pair<std::string, int>> ReadArchive(const QString& path) {
  std::map<std::string, std::pair<std::string, int>> entries;
  int error = 0;
  // ZIP_CHECKCONS makes libzip check the archive's consistency on open. An archive it rejects
  // gives an empty map, which the tests see as a wrong entry count.
  zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    // A short read marks the content instead of failing here, so the comparison with the expected
    // content reports it.
    if (!file || zip_fread(file, content.data(), st.size) != static_cast<zip_int64_t>(st.size)) content = "<unreadable>";
    char rest;
    // Reading one byte past the declared size reaches the end of the entry, where libzip reports a
    // CRC mismatch as an error. Any non-zero result means surplus data or a failed check.
    if (file && zip_fread(file, &rest, 1) != 0) content = "<bad CRC or size>";
    if (file) zip_fclose(file);
    // Keyed by entry name, so a duplicated name keeps only its last entry and shows as a smaller
    // count.
    entries[st.name] = {content, st.comp_method};
  }
  zip_discard(archive);
  return entries;
}

bool UnzipAccepts(const QString& path) {
  // Runs the unzip tool quietly in test mode; only exit status 0, every entry tested without
  // error, counts as accepted.
  return std::system(("unzip -qqt '" + path.toStdString() + "' >/dev/null 2>&1").c_str()) == 0;
}

// Writes an archive with the given entries stored uncompressed, so a test can find and damage
// them; an entry whose content starts with "->" is a symbolic link to the rest.
void WriteStoredArchive(const QString& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    // rfind at position 0 only tests whether the content begins with "->".
    const bool link = content.rfind("->", 0) == 0;
    auto* copy = new std::string(link ? content.substr(2) : content);  // lives until the archive is written
    zip_source_t* source = zip_source_buffer(archive, copy->data(), copy->size(), 0);
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, 0);
    // Stored, not deflated, so the content's bytes appear unchanged in the file and a test can
    // find and alter one of them.
    zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
    // The upper 16 bits of the external attributes carry a Unix mode. S_IFLNK with all permissions
    // marks the entry as a symbolic link whose target is its content.
    if (link) zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
  }
  zip_close(archive);
}

// Every file and folder under `folder`, hidden ones too, with the contents of the files.
std::map<QString, std::string> Snapshot(const QString& folder) {
  std::map<QString, std::string> items;
  // Subdirectories walks the whole tree, and Hidden and System also list staging folders, links
  // and FIFOs.
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    // Folders get a marker value, so adding or removing an empty folder still changes the
    // snapshot; keys are full paths.
    items[path] = it.fileInfo().isDir() ? "<folder>" : hltest::ReadFile(path.toStdString());
  }
  return items;
}

// A tmpfs of a few hundred KB mounted for the test, where the test may mount one.
class SmallFileSystem {
 public:
  // The folder is made first because mount needs an existing mount point; the size option caps the
  // tmpfs at `kilobytes` KiB.
  explicit SmallFileSystem(const QString& path, int kilobytes) : path_(QFile::encodeName(path).toStdString()) {
    QDir().mkpath(path);
    // Mounting needs privileges; where it fails, mounted_ stays false and the tests that need it
    // skip.
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + std::to_string(kilobytes) + "k").c_str()) == 0;
  }
  ~SmallFileSystem() {
    // MNT_DETACH unmounts even while something in the file system is still open.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// SetUp installs `dialogs` as the program's dialogs and TearDown removes them, so nothing keeps a
// pointer to a destroyed member between tests.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitSharedState(ProgramForm::Monitor, {});
    SetDialogs(&dialogs);
  }
  void TearDown() override { SetDialogs(nullptr); }
  // Gives an empty list while no log file exists yet, so a count taken before any line is written
  // is 0.
  QStringList LogLines() { return QFile::exists(CurrentLogFilePath()) ? ReadLogLines(CurrentLogFilePath()) : QStringList(); }
  void Put(const QString& path, const std::string& content) { hltest::WriteFile(path.toStdString(), content); }

  // Runs `work` in a child process and kills it at a random moment of its run, `runs` times, and
  // calls `check` after each kill; the moments spread over the time one whole run takes here.
  template <typename Work, typename Check>
  void KillAtRandomMoments(int runs, Work work, Check check) {
    // Fixed seed, so every run of the test draws the same moments.
    std::mt19937 random(11);
    int64_t whole = 0;
    // run starts at -1: that pass times one whole run and kills nothing, and `runs` killed passes
    // follow it.
    for (int run = -1; run < runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // In the child, any exception from `work` is swallowed. _exit then ends the process without
      // running destructors or exit handlers for the state copied from the test process, such as
      // the fixture's members.
      if (child == 0) {
        try {
          work(run);
        } catch (...) {
        }
        ::_exit(0);
      }
      if (run < 0) {  // the first run is timed, not killed
        ::waitpid(child, nullptr, 0);
        // Duration in microseconds of the untouched run, at least 1.
        whole = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - start).count());
        continue;
      }
      // Sleeps up to 120% of the timed run: with whole = 500000 µs the delay falls in 0..600000
      // µs. Some kills therefore land after the child has finished, and the check also sees
      // completed work.
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(random() % (whole * 6 / 5 + 1))));
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      // check runs only after waitpid has reaped the child, so nothing is still writing.
      check();
    }
  }

  hltest::ScopedAppData appData;
  RecordingDialogs dialogs;
};

// The chunks of an entry are compressed apart and joined into one deflate stream: stored, fixed
// and dynamic blocks at the joins, chunks of one byte, empty entries, on several threads.
TEST_F(ArchiveTest, ChunksJoinIntoOneValidStream) {
  std::string mixed;
  // Alternates 20000-byte blocks of text and random bytes, so chunk joins fall between data the
  // deflater encodes differently.
  for (int i = 0; i < 10; ++i) mixed += i % 2 ? RandomBytes(20000, i) : TextBytes(20000);
  const struct {
    const char* name;
    std::string content;
    size_t chunk;
  } cases[] = {
      {"text.ff2", TextBytes(300000), 4096},
      {"random.ff2", RandomBytes(200000, 1), 65536 + 13},
      {"bytewise.ff2", TextBytes(1000), 1},
      {"mixed.ff2", mixed, 50000},
      {"zeros.ff2", std::string(1 << 20, '\0'), 100000},
      {"empty.ff2", "", 4096},
  };
  // Each case is archived twice under two names, so the second entry must start a fresh header and
  // stream after the first entry's last chunk.
  for (const auto& c : cases) {
    Put(TempFolder + c.name, c.content);
    const QString archive = TempFolder + c.name + ".zip";
    ZipWriter writer(archive, {c.chunk, 2});
    writer.Add(TempFolder + c.name, c.name);
    writer.Add(TempFolder + c.name, QString("again/") + c.name);
    writer.Commit();
    auto entries = ReadArchive(archive);
    // Exactly two entries also shows that neither name was lost or merged.
    ASSERT_EQ(entries.size(), 2u) << c.name;
    EXPECT_TRUE(entries[c.name].first == c.content) << c.name;
    EXPECT_EQ(entries[c.name].second, ZIP_CM_DEFLATE);
    EXPECT_TRUE(entries[std::string("again/") + c.name].first == c.content) << c.name;
    // unzip checks each entry's CRC and the records independently of libzip.
    EXPECT_TRUE(UnzipAccepts(archive)) << c.name;
  }
}

TEST_F(ArchiveTest, AStreamThatIsCutShortIsNotJoined) {
  const std::string text = TextBytes(100000);
  ChunkDeflater deflater;
  std::vector<uint8_t> stream;
  // The whole text is compressed as one final chunk, so the stream ends with its last block.
  deflater.Compress(reinterpret_cast<const uint8_t*>(text.data()), text.size(), true, stream);
  const DeflateStreamEnd end = FindDeflateStreamEnd(stream.data(), stream.size());
  // The end bit rounded up to whole bytes must equal the stream's length: an end at bit 8001 needs
  // 1001 bytes.
  EXPECT_EQ((end.endBit + 7) / 8, stream.size());
  // Half the stream has no final block, so FindDeflateStreamEnd throws instead of reporting an
  // end.
  EXPECT_THROW(FindDeflateStreamEnd(stream.data(), stream.size() / 2), Failure);
}

// ZIP64 records (local and central sizes, the end records) are written for an entry of 4 GiB or
// more; here every entry is given them, as a real one would take minutes to compress and check.
TEST_F(ArchiveTest, Zip64RecordsAreReadBack) {
  const std::string text = TextBytes(70000);
  Put(TempFolder + "A.ff2", text);
  Put(TempFolder + "B.ff2", "");
  ZipWriterOptions options;
  // zip64From of 0 means every entry's size reaches the limit, the empty one included.
  options.zip64From = 0;
  const QString archive = TempFolder + "zip64.zip";
  ZipWriter writer(archive, options);
  writer.Add(TempFolder + "A.ff2", "A.ff2");
  writer.Add(TempFolder + "B.ff2", "B.ff2");
  writer.Commit();
  auto entries = ReadArchive(archive);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries["A.ff2"].first == text);
  EXPECT_EQ(entries["B.ff2"].first, "");
  EXPECT_TRUE(UnzipAccepts(archive));
  // ReadArchive reports only content and method, so the raw bytes are searched for the ZIP64 extra
  // field as well.
  EXPECT_NE(hltest::ReadFile(archive.toStdString()).find(std::string("\x01\x00\x10\x00", 4)), std::string::npos)
      << "a ZIP64 extra field with both sizes";
}

TEST_F(ArchiveTest, ZipsTheMatchingTablesDeflatedAtTheRoot) {
  std::string big(100000, 'a');
  Put(DataFolder + "A.ff2", big);
  Put(DataFolder + "B.ff2", "");
  Put(DataFolder + "notes.txt", "not a table");
  // A folder whose name matches the mask; the count of two below shows it does not become an
  // entry.
  QDir().mkpath(DataFolder + "sub.ff2");
  QString archive = BackupArchivePath(ParseStamp("2016.03.15 23.05.09"));
  EXPECT_EQ(archive, BackupFolder + "HLBackup 2016.03.15 23.05.09.zip");
  // An archive of the same name (two backups in one second) is replaced, not merged.
  WriteStoredArchive(archive, {{"old.ff2", "old"}});

  // The mask picks A.ff2 and B.ff2; notes.txt and the sub.ff2 folder are left out.
  EXPECT_TRUE(ZipFiles(DataFolder + "*.ff2", archive));
  auto entries = ReadArchive(archive);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["A.ff2"].first, big);
  EXPECT_EQ(entries["A.ff2"].second, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries["B.ff2"].first, "");
  EXPECT_TRUE(UnzipAccepts(archive));
  // Only the archive is in the backup folder: the old file was replaced and no temporary file
  // remains.
  EXPECT_EQ(QDir(BackupFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList({"HLBackup 2016.03.15 23.05.09.zip"}));
  EXPECT_TRUE(LogLines().last().endsWith("hlMonitorGUI: Backup " + DataFolder + "*.ff2 to " + archive + " complete."));
}

// A file that matches the mask but cannot be archived fails the archive: a link to nowhere cannot be
// read whatever our rights, and a FIFO with no writer is no table (and must not hang the backup).
TEST_F(ArchiveTest, AFileThatCannotBeReadFailsTheArchive) {
  Put(DataFolder + "A.ff2", "alpha");
  const struct {
    const char* what;
    std::function<bool(const QString&)> make;
  } cases[] = {
      {"link to nowhere", [&](const QString& path) { return QFile::link(DataFolder + "gone", path); }},
      {"FIFO", [](const QString& path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; }},
  };
  for (const auto& c : cases) {
    // The bad B.ff2 sits beside the readable A.ff2, so the archive fails even though another table
    // could be read.
    ASSERT_TRUE(c.make(DataFolder + "B.ff2")) << c.what;
    QString archive = BackupFolder + "HLBackup x.zip";
    EXPECT_THROW(ZipFiles(DataFolder + "*.ff2", archive), Failure) << c.what;
    // After the failure, neither a partial archive nor its temporary file is left in the folder.
    EXPECT_TRUE(QDir(BackupFolder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        << c.what << ": no archive that lacks a table, and no temporary file";
    EXPECT_TRUE(LogLines().last().contains("hlMonitorGUI: Error. Zip " + DataFolder + "*.ff2 to " + archive +
                                           " failed. Unable to read " + DataFolder + "B.ff2 "))
        << c.what;
    // Removed so the next case can make its own B.ff2 under the same name.
    ASSERT_TRUE(QFile::remove(DataFolder + "B.ff2"));
  }
}

TEST_F(ArchiveTest, AFullDiskFailsTheArchiveAndLeavesNothing) {
  SmallFileSystem small(TempFolder + "small/", 512);
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  Put(DataFolder + "A.ff2", TextBytes(100000));
  // 2 MiB of random bytes hardly compress, so the archive cannot fit in 512 KiB and a write fails
  // with ENOSPC.
  Put(DataFolder + "B.ff2", RandomBytes(2 << 20, 3));
  const QString archive = TempFolder + "small/HLBackup x.zip";
  EXPECT_THROW(ZipFiles(DataFolder + "*.ff2", archive), Failure);
  // Nothing is left on the small file system, not even the temporary file that ran out of space.
  EXPECT_TRUE(QDir(TempFolder + "small/").isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
  EXPECT_TRUE(LogLines().last().contains("failed. Unable to write " + archive + " No space left on device"))
      << LogLines().last().toStdString();
}

TEST_F(ArchiveTest, AKilledRunLeavesEitherACompleteArchiveOrNone) {
  // About 2.5 MiB of input, so a run lasts long enough for kills to land in its middle.
  Put(DataFolder + "A.ff2", TextBytes(2 << 20));
  Put(DataFolder + "B.ff2", RandomBytes(1 << 19, 9));
  QStringList checked;
  KillAtRandomMoments(
      20,
      [&](int run) {
        // Run -1 writes "HLBackup 00.zip" and the killed runs write 01 to 20, so no run replaces
        // an archive that an earlier run completed.
        ZipFiles(DataFolder + "*.ff2", BackupFolder + QString("HLBackup %1.zip").arg(run + 1, 2, 10, QChar('0')));
      },
      [&] {
        for (const QString& name : QDir(BackupFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
          // An archive that was already checked is not read again; `checked` also counts the
          // completed archives.
          if (checked.contains(name)) continue;
          // A killed run may leave nothing but a finished archive under its final name.
          EXPECT_TRUE(name.startsWith("HLBackup ")) << "a temporary file left: " << name.toStdString();
          EXPECT_EQ(ReadArchive(BackupFolder + name).size(), 2u) << name.toStdString();
          EXPECT_TRUE(UnzipAccepts(BackupFolder + name)) << name.toStdString();
          checked << name;
        }
      });
  EXPECT_TRUE(ZipFiles(DataFolder + "*.ff2", BackupFolder + "HLBackup last.zip"));
  // Every checked archive is still there, plus the last one; a temporary file left by any run
  // would raise the count.
  EXPECT_EQ(QDir(BackupFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), checked.size() + 1);
}

TEST_F(ArchiveTest, NothingToZipGivesNoArchiveAndNoLine) {
  int before = LogLines().size();
  // TempFolder holds no .ff2 files here, so ZipFiles returns false without throwing.
  EXPECT_FALSE(ZipFiles(TempFolder + "*.ff2", BackupFolder + "HLBackup empty.zip"));
  EXPECT_FALSE(QFile::exists(BackupFolder + "HLBackup empty.zip"));
  EXPECT_EQ(LogLines().size(), before);
}

TEST_F(ArchiveTest, AZipFailureIsLoggedAndRaised) {
  Put(DataFolder + "A.ff2", "x");
  // The archive's folder does not exist, so the writer cannot even create its file.
  QString archive = BaseFolder + "no such folder/x.zip";
  EXPECT_THROW(ZipFiles(DataFolder + "*.ff2", archive), Failure);
  EXPECT_TRUE(LogLines().last().contains("hlMonitorGUI: Error. Zip " + DataFolder + "*.ff2 to " + archive + " failed. "));
}

TEST_F(ArchiveTest, PruningDeletesTheSmallestNamesFirst) {
  QStringList names = {"HLBackup 2016.03.15 23.05.09.zip", "HLBackup 2016.03.16.zip", "HLBackup abc.zip",
                       "hlbackup 2016.03.14 01.00.00.zip"};
  // With the four names above, 12 files match the mask, so 2 must go to reach the limit of 10;
  // other.zip does not match.
  for (int day = 1; day <= 8; ++day) names << QString("HLBackup 2016.04.%1 10.00.00.zip").arg(day, 2, 10, QChar('0'));
  for (const QString& name : names) Put(BackupFolder + name, "zip");
  Put(BackupFolder + "other.zip", "zip");

  // The lower-case name also matches and sorts first when case is ignored, so it is deleted first,
  // followed by the next smallest name.
  PruneBackups(BackupFolder, "HLBackup *.zip", 10);
  EXPECT_FALSE(QFile::exists(BackupFolder + "hlbackup 2016.03.14 01.00.00.zip"));
  EXPECT_FALSE(QFile::exists(BackupFolder + "HLBackup 2016.03.15 23.05.09.zip"));
  EXPECT_TRUE(QFile::exists(BackupFolder + "HLBackup 2016.03.16.zip"));
  EXPECT_TRUE(QFile::exists(BackupFolder + "HLBackup abc.zip")) << "letters sort after digits";
  EXPECT_TRUE(QFile::exists(BackupFolder + "other.zip"));
  QStringList lines = LogLines();
  // One log line per deletion, in the order the files were deleted.
  EXPECT_TRUE(lines[lines.size() - 2].endsWith("Max Backups=10. Deleted oldest backup file " + BackupFolder +
                                               "hlbackup 2016.03.14 01.00.00.zip"));
  EXPECT_TRUE(lines.last().endsWith("Max Backups=10. Deleted oldest backup file " + BackupFolder +
                                    "HLBackup 2016.03.15 23.05.09.zip"));
}

TEST_F(ArchiveTest, ExtractsEntriesByFileNameIntoTheTarget) {
  Put(DataFolder + "A.ff2", "old alpha");
  Put(DataFolder + "extra.ff2", "stays");
  // Table names do not heed case: an entry replaces the file whose name differs only in case,
  // and that file keeps its name, rather than a second table of the same name appearing.
  Put(DataFolder + "times.ff2", "old times");
  WriteStoredArchive(TempFolder + "a.zip",
                     {{"A.ff2", "alpha"}, {"inner/B.ff2", "beta"}, {"inner/", ""}, {"TIMES.FF2", "times"}});
  // Filled in beforehand, so the test shows that a success clears both fields.
  ExtractFailure failure{"x", "y"};
  // Entries land by file name alone: inner/B.ff2 becomes B.ff2 in the target, and the folder entry
  // inner/ makes nothing.
  EXPECT_EQ(ExtractArchive(TempFolder + "a.zip", DataFolder, &failure), 0);
  EXPECT_EQ(Snapshot(DataFolder), (std::map<QString, std::string>{{DataFolder + "A.ff2", "alpha"},
                                                                  {DataFolder + "B.ff2", "beta"},
                                                                  {DataFolder + "extra.ff2", "stays"},
                                                                  {DataFolder + "times.ff2", "times"}}))
      << "no folder made, no staging folder left";
  EXPECT_TRUE(failure.entry.isEmpty() && failure.reason.isEmpty());
  EXPECT_TRUE(dialogs.shown.isEmpty());
  // Every progress scope the extraction opened has been closed.
  EXPECT_EQ(ProgressNesting(), 0);
}

TEST_F(ArchiveTest, ArchivesWeWriteAreExtractedWhole) {
  Put(TempFolder + "A.ff2", TextBytes(3 << 20));
  Put(TempFolder + "B.ff2", RandomBytes(100000, 5));
  ASSERT_TRUE(ZipFiles(TempFolder + "*.ff2", TempFolder + "ours.zip"));
  EXPECT_EQ(ExtractArchive(TempFolder + "ours.zip", DataFolder), 0);
  // Rebuilt from the same seeds, so the expected contents need not be kept.
  EXPECT_TRUE(hltest::ReadFile((DataFolder + "A.ff2").toStdString()) == TextBytes(3 << 20));
  EXPECT_TRUE(hltest::ReadFile((DataFolder + "B.ff2").toStdString()) == RandomBytes(100000, 5));
}

// A damaged, foreign or hostile archive changes nothing in the target, and says what failed.
TEST_F(ArchiveTest, AFailedExtractionChangesNothing) {
  const std::string damaged(5000, 'b');
  // Each case either lists entries for WriteStoredArchive or gives raw bytes. "truncate" and
  // "damage" in `bytes` are instructions applied to the written archive, not content.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;  // empty: raw bytes below instead
    std::string bytes;
    // The entry named in the failure and in the single dialog message; empty when the archive as a
    // whole is rejected and no dialog appears.
    QString failedEntry;
  } cases[] = {
      {"no archive at all", {}, "", ""},
      {"not a zip", {}, "PK this is not a zip archive, only text", ""},
      {"no entries", {}, std::string("PK\x05\x06", 4) + std::string(18, '\0'), ""},
      {"truncated", {{"A.ff2", "alpha"}, {"B.ff2", damaged}}, "truncate", ""},
      {"second entry damaged", {{"A.ff2", "alpha"}, {"B.ff2", damaged}, {"C.ff2", "gamma"}}, "damage", "B.ff2"},
      {"parent folder", {{"A.ff2", "alpha"}, {"../x.ff2", "owned"}}, "", "../x.ff2"},
      {"parent folder further in", {{"A.ff2", "alpha"}, {"a/../../x.ff2", "owned"}}, "", "a/../../x.ff2"},
      {"absolute path", {{"A.ff2", "alpha"}, {"/tmp/abs.ff2", "owned"}}, "", "/tmp/abs.ff2"},
      {"symbolic link", {{"A.ff2", "alpha"}, {"B.ff2", "->/etc/passwd"}}, "", "B.ff2"},
      {"staging folder name", {{"A.ff2", "alpha"}, {".hlrestore-x", "owned"}}, "", ".hlrestore-x"},
      {"folder in the way", {{"A.ff2", "alpha"}, {"sub", "owned"}}, "", "sub"},
  };
  // The target before any case; every case must leave exactly this, down to the nested folder.
  Put(DataFolder + "A.ff2", "old alpha");
  Put(DataFolder + "keep.txt", "kept");
  QDir().mkpath(DataFolder + "sub");
  Put(DataFolder + "sub/inner", "inner");
  const auto before = Snapshot(DataFolder);
  for (const auto& c : cases) {
    const QString archive = TempFolder + "case.zip";
    // Removed first, so "no archive at all" finds no file left by the previous case.
    QFile::remove(archive);
    if (!c.entries.empty()) WriteStoredArchive(archive, c.entries);
    // A case built from entries reads back the file just written; the other cases start from their
    // raw bytes.
    std::string bytes = QFile::exists(archive) ? hltest::ReadFile(archive.toStdString()) : c.bytes;
    // Half of the file keeps the first entries but loses the central directory at its end.
    if (c.bytes == "truncate") bytes.resize(bytes.size() / 2);
    // 2500 bytes into B's 5000 stored bytes, so B's CRC no longer matches while A before it is
    // intact.
    if (c.bytes == "damage") bytes[bytes.find(damaged) + 2500] = 'X';
    // The "no archive at all" case writes nothing, so the archive stays missing.
    if (!c.bytes.empty() || !c.entries.empty()) hltest::WriteFile(archive.toStdString(), bytes);
    dialogs.shown.clear();
    ExtractFailure failure;

    EXPECT_EQ(ExtractArchive(archive, DataFolder, &failure), -1) << c.what;
    EXPECT_EQ(Snapshot(DataFolder), before) << c.what;
    // No file from the escaping entries appeared at the paths they name.
    EXPECT_FALSE(QFile::exists(TempFolder + "x.ff2") || QFile::exists("/tmp/abs.ff2")) << c.what;
    EXPECT_EQ(failure.entry, c.failedEntry) << c.what;
    EXPECT_FALSE(failure.reason.isEmpty()) << c.what;
    if (c.failedEntry.isEmpty()) {
      EXPECT_TRUE(dialogs.shown.isEmpty()) << c.what;
    } else {
      ASSERT_EQ(dialogs.shown.size(), 1) << c.what;
      EXPECT_TRUE(dialogs.shown[0].startsWith("Failed to extract " + c.failedEntry)) << c.what;
    }
    EXPECT_EQ(ProgressNesting(), 0);
  }
}

TEST_F(ArchiveTest, AStaleStagingFolderIsRemovedAndALiveOneOrALinkKept) {
  QDir().mkpath(DataFolder + ".hlrestore-killed/new");
  Put(DataFolder + ".hlrestore-killed/new/A.ff2", "half written");
  // A lock file that no process holds marks the folder of a run that has ended, here a killed one.
  Put(DataFolder + ".hlrestore-killed/lock", "");
  // A link of that name is not a staging folder: what it points to is not touched.
  QDir().mkpath(TempFolder + "elsewhere");
  Put(TempFolder + "elsewhere/precious", "precious");
  // A symbolic link with a staging folder's name, pointing at a folder outside the target.
  ASSERT_TRUE(QFile::link(TempFolder + "elsewhere", DataFolder + ".hlrestore-link"));
  QDir().mkpath(DataFolder + ".hlrestore-running");
  const int lock = ::open(QFile::encodeName(DataFolder + ".hlrestore-running/lock").constData(), O_CREAT | O_RDWR, 0600);
  // This lock, held for the rest of the test, stands for another run still in progress; its folder
  // must survive.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  WriteStoredArchive(TempFolder + "a.zip", {{"A.ff2", "alpha"}});
  EXPECT_EQ(ExtractArchive(TempFolder + "a.zip", DataFolder), 0);
  EXPECT_EQ(hltest::ReadFile((DataFolder + "A.ff2").toStdString()), "alpha");
  // The stale folder is gone together with its half-written file.
  EXPECT_FALSE(QFileInfo::exists(DataFolder + ".hlrestore-killed"));
  EXPECT_TRUE(QFileInfo::exists(DataFolder + ".hlrestore-running/lock")) << "another run's folder";
  // The link's target folder still has its file.
  EXPECT_EQ(hltest::ReadFile((TempFolder + "elsewhere/precious").toStdString()), "precious");
  ::close(lock);
}

// Killed at any moment, an extraction leaves each file whole, old or new; what it staged is
// cleared by the next run, which succeeds.
TEST_F(ArchiveTest, AKilledExtractionLeavesWholeFilesAndDoesNotBlockTheNext) {
  // The new contents differ from the short old strings, so every file read later must be exactly
  // one of two known values.
  const std::string newA = TextBytes(3 << 20), newB = RandomBytes(1 << 20, 4);
  Put(TempFolder + "A.ff2", newA);
  Put(TempFolder + "B.ff2", newB);
  ASSERT_TRUE(ZipFiles(TempFolder + "*.ff2", TempFolder + "new.zip"));
  Put(DataFolder + "A.ff2", "old alpha");
  Put(DataFolder + "B.ff2", "old beta");
  QDir().mkpath(TempFolder + "timed/");
  // The timed run extracts into timed/, so DataFolder still holds the old files when the killed
  // runs begin.
  KillAtRandomMoments(
      20, [&](int run) { ExtractArchive(TempFolder + "new.zip", run < 0 ? TempFolder + "timed/" : DataFolder); },
      [&] {
        // After a kill, only the two tables and staging folders may be in the target; the next run
        // clears the staging folders.
        for (const QString& name : QDir(DataFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
          EXPECT_TRUE(name == "A.ff2" || name == "B.ff2" || name.startsWith(".hlrestore-")) << name.toStdString();
        const std::string a = hltest::ReadFile((DataFolder + "A.ff2").toStdString());
        const std::string b = hltest::ReadFile((DataFolder + "B.ff2").toStdString());
        // A file must hold all of its old content or all of its new content; a partly written file
        // matches neither.
        EXPECT_TRUE(a == "old alpha" || a == newA);
        EXPECT_TRUE(b == "old beta" || b == newB);
      });

  // The run after all the kills succeeds and leaves no staging folder behind.
  EXPECT_EQ(ExtractArchive(TempFolder + "new.zip", DataFolder), 0);
  EXPECT_EQ(QDir(DataFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList({"A.ff2", "B.ff2"}));
  EXPECT_TRUE(hltest::ReadFile((DataFolder + "A.ff2").toStdString()) == newA);
}

TEST_F(ArchiveTest, AnExtractionThatRunsOutOfSpaceChangesNothing) {
  const QString target = TempFolder + "small/";
  SmallFileSystem small(target, 512);
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  Put(target + "A.ff2", "old alpha");
  Put(target + "B.ff2", "old beta");
  const auto before = Snapshot(target);
  // Two stored entries of 300000 random bytes: A fits in 524288 bytes, but A and B together,
  // 600000 bytes, do not, so the failure is reported at B.
  WriteStoredArchive(TempFolder + "big.zip", {{"A.ff2", RandomBytes(300000, 1)}, {"B.ff2", RandomBytes(300000, 2)}});
  ExtractFailure failure;
  EXPECT_EQ(ExtractArchive(TempFolder + "big.zip", target, &failure), -1);
  // Everything was rolled back: A's new content did not replace the old one.
  EXPECT_EQ(Snapshot(target), before);
  EXPECT_EQ(failure.entry, "B.ff2");
  EXPECT_TRUE(failure.reason.contains("No space left on device")) << failure.reason.toStdString();
}

}  // namespace
}  // namespace hl
