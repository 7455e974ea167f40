#pragma once
// A verify or repair run over the tables of a folder on a thread of its own, so the repair window
// stays responsive while the engine works. What the run reports reaches the thread that started
// it in the order the run produced it: report lines, the engine's progress, the tables done and
// the messages a message box shows, in batches, then the end of the run.
//
// A message (a block repair that failed) holds the run until the window has shown it and called
// MessageAnswered, as a message box shown by the engine itself would.

#include "repair/repair_report.h"

#include <QList>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace hl {

// One thing a run reported.
struct RepairRunItem {
  enum Kind { Line, Progress, FileDone, Message };
  Kind kind = Line;
  QString text;        // Line, Message
  bool toLog = false;  // Line: the line also goes to the event log
  int position = 0;    // Progress
  int total = 0;
};

class RepairRun : public QObject {
  Q_OBJECT
 public:
  explicit RepairRun(QObject* parent = nullptr);
  // A message still waiting for its answer is answered; then the run is waited for.
  ~RepairRun() override;

  // What runs on the run's thread: ProcessPath, reporting to the sink it is given.
  using Work = std::function<hlrepair::ProcessResult(hlrepair::ReportSink& sink)>;

  // Runs `work` on a thread of its own. REQUIRES: !Running().
  void Start(Work work);
  // Runs ProcessPath over `path`.
  void Start(const QString& path, hlrepair::RunMode mode, const hlrepair::ProcessOptions& options);
  // From Start until Finished has been emitted.
  bool Running() const { return running_; }
  // The message last reported has been shown; the run goes on.
  void MessageAnswered();

 signals:
  // What the run reported since the last batch, in its order. A Message is always the last item
  // of its batch.
  void Report(const QList<hl::RepairRunItem>& items);
  // The run has ended; every batch has arrived before. `failure` is the message of the failure
  // that ended it early (failed is then true); it was not reported as a Message.
  void Finished(bool failed, const QString& failure);

 private:
  class Sink;
  void Post(QList<RepairRunItem> items);
  // On the run's thread: waits until the message `asked` is answered or nobody waits for it.
  void WaitForAnswer(int64_t asked);
  void Join();

  std::thread thread_;
  bool running_ = false;
  std::mutex mutex_;
  std::condition_variable answered_;
  int64_t asked_ = 0;      // messages posted (guarded by mutex_)
  int64_t answers_ = 0;    // messages answered (guarded by mutex_)
  bool abandoned_ = false; // the window is gone: nobody answers (guarded by mutex_)
};

}  // namespace hl
