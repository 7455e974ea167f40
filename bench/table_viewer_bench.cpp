// The table viewer on a table of a million rows: the time from the button press to the first
// screen painted, and from the navigator's Last to the last screen painted, beside the time of one
// ReadRows round trip of a page of rows at the start and at the end of the same table; and the
// time of scrolling up from the end, screen by screen, over ten pages of rows.
//
//   table_viewer_bench [--rows N] [--runs R]      defaults: 1000000 rows, 5 runs (medians shown)
//
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise. Never fails on a time.

#include "bench/bench_options.h"
#include "bench/server_bench.h"
#include "ff2/table.h"
#include "gui/table_viewer.h"

#include <QApplication>
#include <QHeaderView>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double TimeOf(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return hlbench::Seconds(start);
}

void MakeTable(const std::string& path, int rows) {
  hlff2::Dictionary dict;
  dict.AddField("Id", hlff2::FieldType::Int32)
      .AddField("EmployeeID", hlff2::FieldType::Int32)
      .AddField("Punch", hlff2::FieldType::DateTime)
      .AddField("Note", hlff2::FieldType::Text, 40);
  dict.Finish();
  hlff2::Table table;
  table.Create(path, dict, {21500, true});
  table.BeginBatch();
  hlff2::Record r = table.NewRecord();
  for (int i = 0; i < rows; ++i) {
    r.Set(0, hlff2::Value(int64_t{i}));
    r.Set(1, hlff2::Value(int64_t{i % 250}));
    r.Set(2, hlff2::Value(hlff2::DateTime{1458000000000 + int64_t{i} * 60000}));
    r.Set(3, hlff2::Value("punch " + std::to_string(i)));
    table.Insert(r);
  }
  table.EndBatch();
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 1000000;
  int runs = 5;
  hlbench::Options options("table_viewer_bench",
                           "the table viewer's first and last screen of a large table beside one page of rows read\n"
                           "through the server");
  options.Add("--rows", rows, "N", "rows of the table")
      .Add("--runs", runs, "R", "runs, whose medians are shown");
  options.Parse(argc, argv);
  runs = std::max(1, runs);
  options.PrintHead();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);

  hltest::TempDir state, data;
  const int port = hltest::FreePort();
  std::cout << "Writing a table of " << rows << " rows..." << std::endl;
  MakeTable(data / "Big.ff2", rows);
  hlbench::Server server(port, state.path(), {data.path()});
  hlbench::Connection connection(port, "viewer");
  connection.session.AddAlias("Current", data.path() + "/");
  const std::string session = connection.session.SessionName();

  // Baseline: one page of rows read through the client, at the start and at the end.
  hlclient::Table table;
  table.SetSessionName(session);
  table.SetDatabaseName("Current");
  table.SetTableName("Big");
  table.SetReadOnly(true);
  table.Open();
  const int page = hl::TableViewModel::kPageRows;
  std::vector<double> readFirst, readLast;
  for (int run = 0; run < runs; ++run) {
    readFirst.push_back(TimeOf([&] { table.ReadRows(0, page); }));
    readLast.push_back(TimeOf([&] { table.ReadRows(rows - page, page); }));
  }
  table.Close();

  std::vector<double> firstScreen, lastScreen, scrollUp;
  int64_t fetchedFirst = 0, fetchedLast = 0;
  for (int run = 0; run < runs; ++run) {
    hl::TBrowseFrm* viewer = nullptr;
    firstScreen.push_back(TimeOf([&] {
      viewer = hl::ShowTableViewer(session, "Current", "Big");
      viewer->grab();
    }));
    fetchedFirst = viewer->Model()->RowsFetched();
    lastScreen.push_back(TimeOf([&] {
      viewer->findChild<QToolButton*>("Last")->click();
      viewer->grab();
    }));
    fetchedLast = viewer->Model()->RowsFetched() - fetchedFirst;
    const int screen = std::max(1, viewer->Grid->viewport()->height() / viewer->Grid->verticalHeader()->defaultSectionSize());
    const int screens = std::max(1, 10 * page / screen);
    scrollUp.push_back(TimeOf([&] {
      for (int i = 1; i <= screens; ++i) {
        viewer->Grid->scrollTo(viewer->Model()->index(rows - 1 - i * screen, 0), QAbstractItemView::PositionAtTop);
        viewer->grab();
      }
    }) / screens);
    viewer->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  const double baseFirst = Median(readFirst), baseLast = Median(readLast);
  std::printf("ReadRows of %d rows at the start:   %8.2f ms\n", page, baseFirst * 1e3);
  std::printf("ReadRows of %d rows at the end:     %8.2f ms\n", page, baseLast * 1e3);
  std::printf("viewer first screen:                %8.2f ms  (%5.1fx ReadRows at the start; %lld rows read)\n",
              Median(firstScreen) * 1e3, Median(firstScreen) / baseFirst, static_cast<long long>(fetchedFirst));
  std::printf("viewer jump to the last row:        %8.2f ms  (%5.1fx ReadRows at the end; %lld rows read)\n",
              Median(lastScreen) * 1e3, Median(lastScreen) / baseLast, static_cast<long long>(fetchedLast));
  std::printf("viewer one screen up from the end:  %8.2f ms  (%5.1fx ReadRows at the end; mean over ten pages)\n",
              Median(scrollUp) * 1e3, Median(scrollUp) / baseLast);
  return 0;
}
