// hloomctl search PATTERN [--json] [--in FOLDER]...: the file search of the search window: every
// fixed drive (or the folders given) searched for names matching PATTERN, without regard to case;
// the rows largest first, then the folder count. Ctrl+C stops the walk after the folder it lists.
// The progress line counts the folders searched and the files found.
//
// hloomctl find-data FOLDER [--yes]: adopts the tables of FOLDER as the served data, as Find Data
// does once a folder is chosen: asks when the data folder holds data, stops the server, archives
// the data, copies the tables and starts the server again.
#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/terminal.h"
#include "core/progress.h"
#include "core/shared_state.h"
#include "locate/file_search.h"
#include "locate/find_data.h"
#include "server/server_control.h"

#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

// Ctrl+C asks the walk to stop for as long as this lives.
class InterruptStops {
 public:
  InterruptStops() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_);
  }
  ~InterruptStops() { sigaction(SIGINT, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

void PrintResults(const QString& pattern, const hl::FileSearchModel& rows, int64_t folders) {
  if (hlctl::JsonOutput()) {
    QJsonArray files;
    for (int i = 0; i < rows.rowCount(); ++i) {
      const hl::FileSearchRow& row = rows.Row(i);
      files.append(QJsonObject{{"path", row.location},
                               {"lastWrite", row.lastWrite.toOffsetFromUtc(row.lastWrite.offsetFromUtc()).toString(Qt::ISODate)},
                               {"size", row.size}});
    }
    hlctl::SetJsonData({{"pattern", pattern}, {"folders", static_cast<qint64>(folders)},
                        {"totalSize", rows.TotalSize()}, {"files", files}});
    return;
  }
  std::string out;
  for (int i = 0; i < rows.rowCount(); ++i) {
    const hl::FileSearchRow& row = rows.Row(i);
    out += hlctl::Printable(row.location) + '\t' + row.lastWrite.toString("yyyy.MM.dd hh.mm.ss").toStdString() + '\t' +
           std::to_string(row.size) + '\n';
  }
  out += "Searched " + std::to_string(folders) + " Folders\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

hlctl::CommandRegistrar search([](CLI::App& app) {
  struct Options {
    std::string pattern;
    std::vector<std::string> folders;
  };
  auto options = std::make_shared<Options>();
  auto* cmd = app.add_subcommand("search", "Search the fixed drives for files whose names match a pattern (* and ?, any case)");
  cmd->add_option("pattern", options->pattern, "File name pattern, e.g. Times.FF2")->required();
  cmd->add_option("--in", options->folders, "Search this folder instead of every fixed drive (repeat for more)")
      ->allow_extra_args(false);
  hlctl::OfferJson(cmd, "Print the pattern, the folder count, the total size and each file found as JSON");
  cmd->callback([options] {
    // A folder that is not there would be "searched" as an empty one: say so instead.
    for (const std::string& folder : options->folders) {
      std::error_code error;
      if (!std::filesystem::is_directory(folder, error)) {
        hlctl::Fail("No such folder: " + folder, hlctl::kUsage);
        return;
      }
    }
    hl::SearchPlaces places;
    if (options->folders.empty()) {
      places = hl::FixedDrives();
    } else {
      places.roots = options->folders;
      places.mountPoints = hl::FixedDrives().mountPoints;
    }
    const QString pattern = QString::fromStdString(options->pattern);
    QList<hl::FileSearchRow> found;
    hl::WalkEvents events;
    events.found = [&found](const hl::FoundFile& file) { found.append(hl::ToRow(file)); };
    events.stopRequested = [] { return g_interrupted != 0; };
    events.showFolderCount = [&found](int64_t folders) {
      hl::UpdateProgress(QString("%1 folders searched, %2 found").arg(folders).arg(found.size()), static_cast<int>(folders));
    };
    bool stopped = false;
    int64_t folders = 0;
    {
      InterruptStops interrupts;
      // No total is known in advance: the line shows the counts.
      hl::ShowProgress("Search", "Searching for " + pattern, 0, 1);
      folders = hl::SearchDrives(places, pattern, std::move(events), &stopped);
      hl::EndProgress();
    }
    hl::FileSearchModel rows;
    rows.AddRows(std::move(found));
    PrintResults(pattern, rows, folders);
    if (stopped) hlctl::Fail("Search stopped.");
  });
});

hlctl::CommandRegistrar findData([](CLI::App& app) {
  auto folder = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand("find-data",
                                 "Adopt the tables of FOLDER as the served data: archive the current data, copy the "
                                 "tables over it and start the server again (asks first unless --yes)");
  cmd->add_option("folder", *folder, "Folder holding the tables, or a file in it (e.g. its Times.FF2)")->required();
  cmd->callback([folder] {
    QFileInfo chosen(QFile::decodeName(QByteArray::fromStdString(*folder)));
    if (chosen.exists() && !chosen.isDir()) chosen = QFileInfo(chosen.absolutePath());
    if (!chosen.isDir()) {
      hlctl::Fail("No such folder: " + *folder, hlctl::kUsage);
      return;
    }
    hl::ServerConnection connection;
    hl::FindDataOutcome outcome;
    try {
      outcome = hl::AdoptDataFolder(connection, hl::AddBackslash(chosen.absoluteFilePath()));
    } catch (const std::exception& e) {
      hlctl::Fail(e.what());
      return;
    }
    if (outcome == hl::FindDataOutcome::Declined) hlctl::Fail("Nothing copied.");
    else if (outcome != hl::FindDataOutcome::Copied || !connection.SessionActive()) hlctl::Fail(hlctl::TerminalLog().lastError);
  });
});

}  // namespace
