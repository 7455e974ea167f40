// The table viewer and the "View Table Data" button on a real ffsrvice: rows read only as they come
// into sight, read-only grids, several viewers at once, and the button caption rules.

#include "core/busy_gate.h"
#include "core/shared_state.h"
#include "ff2/sample.h"
#include "ff2/table.h"
#include "gui/main_window.h"
#include "gui/table_viewer.h"
#include "tests/server_process.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

#include <cstdio>

namespace hl {
namespace {

// The window's link to the server, with the table list read from the fixture's session.
class SessionLink : public ServerLink {
 public:
  explicit SessionLink(hlclient::Session& session) : session_(session) { database_.SetSessionName(session.SessionName()); }
  bool SessionActive() const override { return session_.Active(); }
  void StartAndConnect() override {}
  void StopServer() override {}
  void RefreshStatus() override {
    std::vector<std::string> list;
    session_.GetTableNames("Current", list);
    tables.clear();
    for (const std::string& name : list) tables << QString::fromStdString(name);
    if (!tables.contains(selected)) selected = tables.value(0);
  }
  void Shutdown() override {}
  hlclient::Database& Database() override { return database_; }
  const StatusRows& Rows() const override { return rows_; }
  QStringList TableNames() const override { return tables; }
  QString SelectedTable() const override { return selected; }
  void SelectTable(const QString& name) override { selected = name; }

  QStringList tables;
  QString selected;

 private:
  hlclient::Session& session_;
  hlclient::Database database_;
  StatusRows rows_;
};

QList<TBrowseFrm*> OpenViewers() {
  QList<TBrowseFrm*> viewers;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* viewer = qobject_cast<TBrowseFrm*>(w); viewer && viewer->isVisible()) viewers << viewer;
  return viewers;
}

// Lets deferred deletions of closed viewers run.
void SettleWindows() {
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QApplication::processEvents();
}

class TableViewerTest : public hltest::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    InitSharedState(ProgramForm::Monitor, {});
    folder_ = data_.path() + "/";
    Connect();
    session_.AddAlias("Current", folder_);
  }
  void TearDown() override {
    for (TBrowseFrm* viewer : OpenViewers()) viewer->close();
    SettleWindows();
  }

  // A viewer of a table of 1000 numbered rows that reads while the session is open, shown with its
  // first row read.
  TBrowseFrm* ShowNumbersWhileConnected() {
    MakeNumbered("Numbers", 1000);
    TBrowseFrm* viewer =
        ShowTableViewer(session_.SessionName(), "Current", "Numbers", [this] { return session_.Active(); });
    viewer->grab();
    EXPECT_EQ(Cell(*viewer, 0, 1), "name 0");
    return viewer;
  }

  // A table of `records` rows: Id = the row's position, Name = "name " + Id.
  void MakeNumbered(const std::string& name, int records) {
    hlff2::Dictionary dict;
    dict.AddField("Id", hlff2::FieldType::Int32).AddField("Name", hlff2::FieldType::Text, 16);
    dict.Finish();
    hlff2::Table table;
    table.Create(folder_ + name + ".ff2", dict);
    table.BeginBatch();
    hlff2::Record r = table.NewRecord();
    for (int i = 0; i < records; ++i) {
      r.Set(0, hlff2::Value(int64_t{i}));
      r.Set(1, hlff2::Value("name " + std::to_string(i)));
      table.Insert(r);
    }
    table.EndBatch();
  }

  // Paints the viewer as the screen would and answers the text of a cell.
  static QString Cell(TBrowseFrm& viewer, int row, int column) {
    return viewer.Model()->index(row, column).data().toString();
  }

  std::string folder_;
  hltest::ScopedAppData appData_;
};

TEST_F(TableViewerTest, AMillionRowsOpenAndJumpToTheEndReadingOnlyTheRowsInSight) {
  constexpr int kRecords = 1000000;
  MakeNumbered("Big", kRecords);

  TBrowseFrm* viewer = ShowTableViewer(session_.SessionName(), "Current", "Big");
  viewer->grab();  // paints the first screen
  QApplication::processEvents();
  TableViewModel& model = *viewer->Model();
  EXPECT_EQ(viewer->windowTitle(), "Big Raw Data (read only)");
  EXPECT_TRUE(viewer->isMaximized());
  EXPECT_EQ(model.rowCount(), kRecords);
  EXPECT_EQ(model.columnCount(), 2);
  EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "Name");
  const int64_t firstScreen = model.RowsFetched();
  EXPECT_GT(firstScreen, 0);
  EXPECT_LE(firstScreen, 300) << "the first screen read more than the rows in sight";
  EXPECT_EQ(Cell(*viewer, 0, 1), "name 0");
  EXPECT_EQ(viewer->NavigatorText(), "Record 1 of " + QLocale().toString(kRecords));

  // The navigator's Last button: the grid shows the end, and reads only the rows there.
  viewer->findChild<QToolButton*>("Last")->click();
  viewer->grab();
  EXPECT_EQ(viewer->Grid->currentIndex().row(), kRecords - 1);
  EXPECT_EQ(Cell(*viewer, kRecords - 1, 0), QString::number(kRecords - 1));
  EXPECT_EQ(Cell(*viewer, kRecords - 1, 1), "name 999999");
  EXPECT_LE(model.RowsFetched() - firstScreen, 2 * TableViewModel::kPageRows);
  viewer->findChild<QToolButton*>("Prior")->click();
  EXPECT_EQ(viewer->NavigatorText(), "Record " + QLocale().toString(kRecords - 1) + " of " + QLocale().toString(kRecords));

  // Scrolling upwards from the end, a screen at a time: the server walks to a row from the start
  // of the table, so the pages above are read several at once.
  const int64_t requestsAtTheEnd = model.Requests();
  for (int screen = 1; screen <= 20; ++screen) {
    viewer->Grid->scrollTo(model.index(kRecords - 1 - screen * 50, 0), QAbstractItemView::PositionAtTop);
    viewer->grab();
  }
  EXPECT_EQ(Cell(*viewer, kRecords - 1001, 1), "name 998999");
  EXPECT_LE(model.Requests() - requestsAtTheEnd, 2);

  // Scrolling through the middle reads the pages that come into sight, not what lies between.
  const int64_t beforeScroll = model.RowsFetched();
  viewer->Grid->scrollTo(model.index(kRecords / 2, 0), QAbstractItemView::PositionAtTop);
  viewer->grab();
  EXPECT_EQ(Cell(*viewer, kRecords / 2, 1), "name 500000");
  EXPECT_LE(model.RowsFetched() - beforeScroll, 2 * TableViewModel::kPageRows);
}

TEST_F(TableViewerTest, TheGridChangesNothing) {
  MakeNumbered("Small", 5);
  TBrowseFrm* viewer = ShowTableViewer(session_.SessionName(), "Current", "Small");
  viewer->grab();
  QTableView& grid = *viewer->Grid;
  TableViewModel& model = *viewer->Model();
  const QModelIndex cell = model.index(2, 1);

  EXPECT_FALSE(model.flags(cell) & Qt::ItemIsEditable);
  EXPECT_FALSE(model.setData(cell, "changed"));
  EXPECT_FALSE(model.insertRows(0, 1));
  EXPECT_FALSE(model.removeRows(0, 1));
  // What a user would try: typing over a cell, F2, Delete, Insert.
  grid.setCurrentIndex(cell);
  grid.setFocus();
  QTest::keyClicks(&grid, "xyz");
  for (Qt::Key key : {Qt::Key_F2, Qt::Key_Delete, Qt::Key_Insert, Qt::Key_Return}) QTest::keyClick(&grid, key);
  QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, grid.visualRect(cell).center());
  // An editor would be a child of the viewport.
  for (QWidget* child : grid.viewport()->findChildren<QWidget*>()) EXPECT_FALSE(child->isVisible()) << "an editor opened";

  viewer->findChild<QToolButton*>("Refresh")->click();
  EXPECT_EQ(model.rowCount(), 5);
  EXPECT_EQ(Cell(*viewer, 2, 1), "name 2");
  EXPECT_TRUE(viewer->ffTable().ReadOnly());
  EXPECT_THROW(viewer->ffTable().Delete(viewer->ffTable().ReadRows(0, 1).at(0).ref), hlclient::ClientError);
  hlclient::Table check;
  check.SetSessionName(session_.SessionName());
  check.SetDatabaseName("Current");
  check.SetTableName("Small");
  check.Open();
  EXPECT_EQ(check.RecordCount(), 5);
  EXPECT_EQ(check.ReadRows(2, 1).at(0).values.at(1), "name 2");
}

// Starting and connecting the server again (as after a pack) opens the connection anew, and with it
// every table on it is closed: a viewer opens its table again when it next needs rows, but does
// not connect by itself while the connection is closed.
TEST_F(TableViewerTest, AViewerReadsOnAfterTheConnectionIsOpenedAgain) {
  TBrowseFrm* viewer = ShowNumbersWhileConnected();

  session_.Close();
  EXPECT_TRUE(Cell(*viewer, 500, 1).isEmpty());
  EXPECT_FALSE(session_.Active()) << "the viewer connected by itself";
  QApplication::processEvents();  // the navigator says why the rows are missing
  EXPECT_NE(viewer->NavigatorText(), "Record 1 of " + QLocale().toString(1000));
  // It goes on saying so when the user moves: empty rows must not pass for empty records.
  viewer->findChild<QToolButton*>("Next")->click();
  QApplication::processEvents();
  EXPECT_TRUE(viewer->NavigatorText().startsWith("Record 2 of " + QLocale().toString(1000) + ". Rows could not be read: "))
      << viewer->NavigatorText().toStdString();
  viewer->findChild<QToolButton*>("First")->click();

  Connect();
  EXPECT_EQ(Cell(*viewer, 900, 1), "name 900") << "rows not read before are read after";
  EXPECT_EQ(Cell(*viewer, 500, 1), "name 500") << "rows that could not be read are read again without a refresh";
  QApplication::processEvents();
  EXPECT_EQ(viewer->NavigatorText(), "Record 1 of " + QLocale().toString(1000));
  viewer->findChild<QToolButton*>("Refresh")->click();
  QApplication::processEvents();
  EXPECT_EQ(viewer->Model()->rowCount(), 1000);
  EXPECT_EQ(Cell(*viewer, 500, 1), "name 500");
  EXPECT_EQ(viewer->NavigatorText(), "Record 1 of " + QLocale().toString(1000));

  // Closing it closes the table it opened again: the table is free for a pack.
  viewer->close();
  SettleWindows();
  hlclient::Database current;
  current.SetSessionName(session_.SessionName());
  current.SetDatabaseName("Current");
  current.Open();
  hlclient::RebuildStatus status;
  const uint32_t pack = current.PackTable("Numbers");
  do status = session_.GetRebuildStatus(pack);
  while (!status.finished);
  EXPECT_EQ(status.errorCode, 0) << status.errorMessage;
}

// A table that cannot be opened again on a sound connection (its folder moved while the connection
// was down) is not asked for with every cell of every paint: each ask is a wait on the server.
TEST_F(TableViewerTest, ATableThatCannotBeOpenedAgainIsNotAskedForWithEveryCell) {
  TBrowseFrm* viewer = ShowNumbersWhileConnected();
  session_.Close();
  Connect();
  std::filesystem::create_directory(folder_ + "other");
  session_.ModifyAlias("Current", "Current", folder_ + "other/");
  EXPECT_TRUE(Cell(*viewer, 500, 1).isEmpty());
  const int64_t asked = viewer->Model()->Requests();
  QElapsedTimer painting;
  painting.start();
  for (int paint = 0; paint < 20; ++paint)
    for (int row = 500; row < 520; ++row) EXPECT_TRUE(Cell(*viewer, row, 1).isEmpty());
  // Once for each retry interval the paints took at most, however slow the machine; 400 before.
  EXPECT_LE(viewer->Model()->Requests() - asked, 1 + painting.elapsed() / TableViewModel::kRetryFailedAfterMs);
}

// The window with its table list: the button's caption follows the user's pick only, each press
// opens a viewer of its own, and closing the main window closes them all.
TEST_F(TableViewerTest, ViewButtonCaptionAndViewersOfTheMainWindow) {
  hlff2::MakeSample(folder_, {3, 40, 7, 4096});
  IdleCount = 0;
  SessionLink link(session_);
  auto* window = new ThlServerMainForm(link);
  auto* list = window->findChild<QComboBox*>("cbTables");
  auto* button = window->findChild<QPushButton*>("btnViewTable");
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(button->text(), "View Table Data");
  // The refresh at creation chose the first table; that was not the user's pick.
  ASSERT_EQ(list->count(), 3);
  EXPECT_EQ(button->text(), "View Table Data");

  list->setCurrentIndex(list->findText("Times"));  // the user picks Times
  EXPECT_EQ(button->text(), "View Times Data");
  link.selected = "log";  // a refresh that selects another name leaves the caption
  window->RefreshStatus();
  EXPECT_EQ(list->currentText(), "log");
  EXPECT_EQ(button->text(), "View Times Data");

  list->setCurrentIndex(list->findText("Times"));
  button->click();
  button->click();
  QList<TBrowseFrm*> viewers = OpenViewers();
  ASSERT_EQ(viewers.size(), 2);
  for (TBrowseFrm* viewer : viewers) {
    EXPECT_EQ(viewer->windowTitle(), "Times Raw Data (read only)");
    EXPECT_EQ(viewer->Model()->rowCount(), 40);
  }
  // Independent: one moves, the other stays; one closes, the other still reads.
  viewers[0]->findChild<QToolButton*>("Last")->click();
  EXPECT_EQ(viewers[0]->Grid->currentIndex().row(), 39);
  EXPECT_EQ(viewers[1]->Grid->currentIndex().row(), 0);
  viewers[0]->close();
  SettleWindows();
  ASSERT_EQ(OpenViewers().size(), 1);
  EXPECT_FALSE(viewers[1]->Model()->index(39, 0).data().toString().isEmpty());

  // A table that cannot be opened: the error box, and no viewer.
  std::remove((folder_ + "log.ff2").c_str());
  list->setCurrentIndex(list->findText("log"));
  QString shown;
  QTimer::singleShot(0, [&shown] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shown = box->text();
      box->accept();
    }
  });
  button->click();
  EXPECT_FALSE(shown.isEmpty());
  EXPECT_EQ(OpenViewers().size(), 1);

  list->setCurrentIndex(list->findText("Employees"));
  button->click();
  EXPECT_EQ(OpenViewers().size(), 2);
  window->close();
  EXPECT_TRUE(OpenViewers().isEmpty());
  delete window;
  SettleWindows();
  IdleCount = 0;
}

TEST_F(TableViewerTest, BeforeTheFirstConnectionTheButtonDoesNothing) {
  IdleCount = 0;
  session_.Close();
  SessionLink link(session_);
  ThlServerMainForm window(link);
  auto* list = window.findChild<QComboBox*>("cbTables");
  EXPECT_EQ(list->count(), 0);
  window.findChild<QPushButton*>("btnViewTable")->click();
  EXPECT_TRUE(OpenViewers().isEmpty());
  window.close();
  IdleCount = 0;
}

}  // namespace
}  // namespace hl
