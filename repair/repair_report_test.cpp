/*
 * Checks the report's texts and the whole run. CountText and SummaryText are compared with fixed
 * strings; ProcessPath is then run over sample tables in temporary folders, with a CollectingSink
 * gathering every line, message and FileReport. A test first damages chosen fields of a table
 * through TableBytes, then compares the exact lines, the outcome word and the result. FailingSink
 * stops a run part-way by throwing from Progress, as a disk read failure would.
 */
#include "repair/repair_report.h"

#include "ff2/error.h"
#include "repair/repair_test_util.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace hlrepair {
namespace {

namespace fs = std::filesystem;
using testing::CollectingSink;

// The singular form is chosen only for a count of 1; 0 takes the plural, as with 12.
TEST(RepairReport, CountText) {
  EXPECT_EQ(CountText(1, "error", "errors"), "1 error");
  EXPECT_EQ(CountText(0, "error", "errors"), "0 errors");
  EXPECT_EQ(CountText(12, "error", "errors"), "12 errors");
}

TEST(RepairReport, Summaries) {
  // The separator that joins the parts of a summary: a blank line, CR LF CR LF.
  const std::string br = "\r\n\r\n";
  struct Case {
    RunMode mode;
    int errors, fixes;
    std::vector<int> codes;
    bool limit;
    std::string text;
  };
  // The verify cases show the assessment the codes select. 30 alone can be mended without a pack.
  // 30 with 41 cannot be salvaged. 30 with 32 needs mending and a pack. 2 or 32 needs only a pack.
  // The limit sentence comes before the assessment.
  const Case cases[] = {
      {RunMode::Verify, 0, 0, {}, false, "Verification complete. No errors were found."},
      {RunMode::Verify, 1, 0, {30}, false,
       "Verification complete. Found 1 error." + br + "All errors can be successfully repaired without packing the file." +
           br + "Allow this utility to repair the file."},
      {RunMode::Verify, 2, 0, {30, 41}, false,
       "Verification complete. Found 2 errors." + br + "The file and its data cannot be salvaged." + br +
           "Restore this file from the last known good backup."},
      {RunMode::Verify, 2, 0, {30, 32}, false,
       "Verification complete. Found 2 errors." + br +
           "Some of the errors can be manually repaired but other errors require the file to be packed." + br +
           "Allow this utility to repair and restructure the file."},
      {RunMode::Verify, 2, 0, {2, 32}, false,
       "Verification complete. Found 2 errors." + br + "The errors in the file require the file to be packed." + br +
           "Allow this utility to pack the file."},
      {RunMode::Verify, 1, 0, {2}, false,
       "Verification complete. Found 1 error." + br + "The errors in the file require the file to be packed." + br +
           "Allow this utility to pack the file."},
      {RunMode::Verify, 10000, 0, {26}, true,
       "Verification complete. Found 10000 errors." + br + "The error limit was reached. There may be additional errors." +
           br + "The errors in the file require the file to be packed." + br + "Allow this utility to pack the file."},
      {RunMode::Repair, 0, 0, {}, false, "Repair complete. No errors were found."},
      {RunMode::Repair, 3, 2, {30, 32, 32}, false,
       "Repair complete. Found 3 errors and repaired 2 errors. The table was packed."},
      {RunMode::Repair, 1, 1, {30}, false, "Repair complete. Found 1 error and repaired 1 error."},
      {RunMode::Repair, 2, 0, {32, 41}, false,
       "Repair did not complete successfully. Found 2 errors and repaired 0 errors."},
  };
  // Each case runs through SummaryText alone, with no table, so only the text is checked here.
  for (const Case& c : cases) EXPECT_EQ(SummaryText(c.mode, c.errors, c.fixes, c.codes, c.limit), c.text);
}

class ProcessPathTest : public ::testing::Test {
 protected:
  // Every test starts from a fresh sample table set in dir_; the later tests take Times.ff2 and
  // log.ff2 from it.
  void SetUp() override { hlff2::MakeSample(dir_.path(), {3, 40, 1, 4096}); }
  hltest::TempDir dir_;
};

TEST_F(ProcessPathTest, FolderWithoutTablesReportsOnlyTheEnd) {
  // This folder is separate from dir_, so the sample tables there are not listed; notes.txt does
  // not match "*.ff2", so the run has no table and reports only the end line.
  hltest::TempDir empty;
  hltest::WriteFile(empty / "notes.txt", "not a table");
  CollectingSink sink;
  ProcessResult r = ProcessPath(empty.path(), RunMode::Verify, sink);
  EXPECT_FALSE(r.failed);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"FINISHED PROCESSING ALL FILES"}));
}

// The oversized log table is deleted instead of repaired (its content is in the archive made
// before); at the limit, and under verify, it is worked on like any table.
TEST_F(ProcessPathTest, LogTableAboveTheLimitIsDeletedByARepair) {
  const std::string log = dir_ / "log.ff2";
  // The size exactly at the limit must be kept; only a size above it counts as oversized.
  for (int64_t size : {kLogTableLimit, kLogTableLimit + 1}) {
    // The sample is made again on each pass, as the previous repair may have deleted the log
    // table.
    hlff2::MakeSample(dir_.path(), {3, 40, 1, 4096});
    fs::resize_file(log, size);
    for (RunMode mode : {RunMode::Verify, RunMode::Repair}) {
      CollectingSink sink;
      ProcessPath(log, mode, sink);
      // Only a repair of the larger size deletes the table; a verify of either size works on it
      // like any other table.
      const bool deleted = mode == RunMode::Repair && size > kLogTableLimit;
      EXPECT_EQ(fs::exists(log), !deleted) << size;
      if (deleted) {
        EXPECT_EQ(sink.lines, (std::vector<std::string>{"Log.ff2 file backed up and reset.", "FINISHED PROCESSING ALL FILES"}));
        ASSERT_EQ(sink.files.size(), 1u);
        EXPECT_EQ(sink.files[0].outcome, "reset");
      } else {
        EXPECT_EQ(sink.lines.front(), "Working on " + log) << size;
      }
    }
  }
}

// A table that cannot be opened ends the run at that table; the end line comes all the same, then
// the failure.
TEST_F(ProcessPathTest, UnreadableTableEndsTheRun) {
  hltest::TempDir folder;
  // 100 bytes of 'x' do not open as a table, so the run ends at its first table.
  hltest::WriteFile(folder / "x.ff2", std::string(100, 'x'));
  CollectingSink sink;
  ProcessResult r = ProcessPath(folder.path(), RunMode::Verify, sink);
  EXPECT_TRUE(r.failed);
  const std::string message = "\"" + (folder / "x.ff2") + "\" is not an FF2 table.";
  EXPECT_EQ(r.failure, message);
  // No summary line appears, since the table never opened and its run never began; only "Working
  // on" and the end line.
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"Working on " + (folder / "x.ff2"), "FINISHED PROCESSING ALL FILES"}));
  EXPECT_EQ(sink.messages, std::vector<std::string>{message});
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].outcome, "failed");
}

// Ends the run at the first progress report after an error line, as a block the disk cannot read
// would: the report must not claim that the run completed.
class FailingSink : public CollectingSink {
 public:
  void Line(const std::string& line, bool toLog) override {
    CollectingSink::Line(line, toLog);
    // rfind at position 0 tests for a prefix. Error lines that name a block start with "Block ",
    // while fix lines start with "..Block", so only an error sets the flag.
    errorSeen_ = errorSeen_ || line.rfind("Block ", 0) == 0;
  }
  void Progress(int, int) override {
    // A progress call comes after the error line has been reported, so the failure falls inside
    // the run, after OnComplete could not yet have come.
    if (errorSeen_) throw hlff2::Error("Cannot read the table: input/output error");
  }

 private:
  bool errorSeen_ = false;
};

// A run that a failure ends part-way through claims neither completion nor a pack: its summary
// says that it did not complete, with what it had found, and the failure follows the end line.
TEST_F(ProcessPathTest, ARunEndedByAFailureDoesNotClaimToHaveCompleted) {
  const std::string table = dir_ / "Times.ff2";
  {
    // An error of the file header, found before the failure (and mended by a repair).
    testing::TableBytes t(table);
    // A cleared sequential index flag in the file header is error 11, which is found early enough
    // to be reported before the failure.
    t.SetHeader(hlff2::format::header::HasSequentialIndex, 0);
    t.Save();
  }
  // The damage is saved once; a verify leaves the file unchanged, so the repair pass sees the same
  // error.
  for (RunMode mode : {RunMode::Verify, RunMode::Repair}) {
    SCOPED_TRACE(mode == RunMode::Verify ? "verify" : "repair");
    FailingSink sink;
    ProcessResult r = ProcessPath(table, mode, sink);
    ASSERT_TRUE(r.failed);
    ASSERT_EQ(r.files.size(), 1u);
    const FileReport& f = r.files[0];
    EXPECT_EQ(f.outcome, "failed");
    EXPECT_FALSE(f.errors.empty()) << "the fixture has errors found before the failure";
    // The expected text is built from the errors actually collected, so it does not depend on how
    // many were found before the throw.
    const std::string found = "Found " + CountText(static_cast<int64_t>(f.errors.size()), "error", "errors");
    const std::string summary =
        mode == RunMode::Verify
            ? "Verification did not complete successfully. " + found + "."
            : "Repair did not complete successfully. " + found + " and repaired " +
                  CountText(static_cast<int64_t>(f.fixes.size()), "error", "errors") + ".";
    EXPECT_EQ(f.summary, summary);
    // At least three lines are needed: "Working on", the summary and the end line.
    ASSERT_GE(sink.lines.size(), 3u);
    EXPECT_EQ(sink.lines.front(), "Working on " + table);
    // The summary comes just before the end line, because Finish writes it once the failure is
    // known.
    EXPECT_EQ(std::vector<std::string>(sink.lines.end() - 2, sink.lines.end()),
              (std::vector<std::string>{summary, "FINISHED PROCESSING ALL FILES"}));
    // A summary that claimed completion or a pack would contain one of these words.
    for (const std::string& line : sink.lines) {
      EXPECT_EQ(line.find(" complete."), std::string::npos) << line;
      EXPECT_EQ(line.find("packed"), std::string::npos) << line;
    }
    // The failure goes to the sink as a message once, after the end line.
    EXPECT_EQ(sink.messages, std::vector<std::string>{r.failure});
  }
}

// The whole report of a repair, line by line, in a folder whose name holds a percent sign.
TEST_F(ProcessPathTest, ReportLinesOfARepair) {
  // The percent sign checks that the path passes into the lines unchanged, although the lines are
  // built from %d and %s formats.
  const std::string folder = dir_ / "100% data";
  fs::create_directory(folder);
  // The copy is the only table in the new folder, so the run over the folder reports this one
  // table.
  fs::copy_file(dir_ / "Times.ff2", folder + "/Times.ff2");
  const std::string table = folder + "/Times.ff2";
  testing::TableBytes t(table);
  const uint32_t data = t.DataChain().front();
  // A record count of 3 that differs from the header's RecordsPerBlock is error 30 in that data
  // block.
  t.Set(data, hlff2::format::data::RecordCount, 3);
  t.SetHeader(hlff2::format::header::HasSequentialIndex, 0);
  t.Save();
  CollectingSink sink;
  ProcessResult r = ProcessPath(folder, RunMode::Repair, sink);
  // The expected block number and count are read from the file, not fixed, so the test holds for
  // any sample layout.
  const std::string b = std::to_string(data);
  const std::string perBlock = std::to_string(t.Get(0, hlff2::format::header::RecordsPerBlock));
  // The header error of block 0 comes before the data block's error. Each error is followed at
  // once by its fix, and no pack line appears.
  EXPECT_EQ(sink.lines,
            (std::vector<std::string>{
                "Working on " + table,
                "Block 0 (11): Invalid sequential access index flag in file header, value: 0.",
                "..Block 0 (11): Sequential index flag set to value 1.",
                "Block " + b + " (30): Header of data block " + b + " says record count is 3 but it is listed as " +
                    perBlock + " records per block in the file header",
                "..Block " + b + " (30): Record count in data block " + b + " set to " + perBlock + ".",
                "Repair complete. Found 2 errors and repaired 2 errors.",
                "FINISHED PROCESSING ALL FILES",
            }));
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].outcome, "repaired");
  EXPECT_TRUE(r.Succeeded());
  // A verify after the repair finds nothing, showing that the two fixes left the table sound.
  EXPECT_EQ(testing::RunOn(table, RunMode::Verify).summary, "Verification complete. No errors were found.");
}

}  // namespace
}  // namespace hlrepair
