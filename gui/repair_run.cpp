#include "gui/repair_run.h"

#include <QMetaObject>

#include <chrono>
#include <utility>

namespace hl {
namespace {

// A batch goes to the window when it holds this many items or is this old, whichever comes
// first: the window takes a few batches a second, however fast the engine reports.
constexpr int kBatchItems = 500;
constexpr auto kBatchAge = std::chrono::milliseconds(40);

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Runs on the run's thread: collects what ProcessPath reports into batches.
class RepairRun::Sink final : public hlrepair::ReportSink {
 public:
  explicit Sink(RepairRun& run) : run_(run), flushed_(std::chrono::steady_clock::now()) {}

  void Line(const std::string& line, bool toLog) override {
    if (line == hlrepair::kEndOfRunLine) ended_ = true;
    RepairRunItem item;
    item.kind = RepairRunItem::Line;
    item.text = Q(line);
    item.toLog = toLog;
    Add(std::move(item));
  }

  void Progress(int position, int total) override {
    // Only the latest position counts until something else is reported.
    if (!pending_.isEmpty() && pending_.last().kind == RepairRunItem::Progress) {
      pending_.last().position = position;
      pending_.last().total = total;
      FlushWhenDue();
      return;
    }
    RepairRunItem item;
    item.kind = RepairRunItem::Progress;
    item.position = position;
    item.total = total;
    Add(std::move(item));
  }

  void FileDone(const hlrepair::FileReport&) override {
    RepairRunItem item;
    item.kind = RepairRunItem::FileDone;
    Add(std::move(item));
  }

  void Message(const std::string& text) override {
    // The failure that ended the run arrives with Finished, once the window is idle again.
    if (ended_) return;
    RepairRunItem item;
    item.kind = RepairRunItem::Message;
    item.text = Q(text);
    pending_.append(std::move(item));
    int64_t asked;
    {
      std::lock_guard<std::mutex> lock(run_.mutex_);
      asked = ++run_.asked_;
    }
    Flush();
    run_.WaitForAnswer(asked);
  }

  void Flush() {
    flushed_ = std::chrono::steady_clock::now();
    if (pending_.isEmpty()) return;
    run_.Post(std::exchange(pending_, {}));
  }

 private:
  void Add(RepairRunItem item) {
    pending_.append(std::move(item));
    FlushWhenDue();
  }
  void FlushWhenDue() {
    if (pending_.size() >= kBatchItems || std::chrono::steady_clock::now() - flushed_ >= kBatchAge) Flush();
  }

  RepairRun& run_;
  QList<RepairRunItem> pending_;
  std::chrono::steady_clock::time_point flushed_;
  bool ended_ = false;
};

RepairRun::RepairRun(QObject* parent) : QObject(parent) {}

RepairRun::~RepairRun() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
  }
  answered_.notify_all();
  Join();
}

void RepairRun::Start(const QString& path, hlrepair::RunMode mode, const hlrepair::ProcessOptions& options) {
  Start([path = path.toStdString(), mode, options](hlrepair::ReportSink& sink) {
    return hlrepair::ProcessPath(path, mode, sink, options);
  });
}

void RepairRun::Start(Work work) {
  running_ = true;
  thread_ = std::thread([this, work = std::move(work)] {
    Sink sink(*this);
    hlrepair::ProcessResult result;
    try {
      result = work(sink);
    } catch (const std::exception& e) {
      // ProcessPath reports its own failures; this is a last guard for the thread.
      result.failed = true;
      result.failure = e.what();
    }
    sink.Flush();
    QMetaObject::invokeMethod(
        this,
        [this, failed = result.failed, failure = Q(result.failure)] {
          Join();
          running_ = false;
          emit Finished(failed, failure);
        },
        Qt::QueuedConnection);
  });
}

void RepairRun::MessageAnswered() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++answers_;
  }
  answered_.notify_all();
}

void RepairRun::Post(QList<RepairRunItem> items) {
  QMetaObject::invokeMethod(
      this, [this, items = std::move(items)] { emit Report(items); }, Qt::QueuedConnection);
}

void RepairRun::WaitForAnswer(int64_t asked) {
  std::unique_lock<std::mutex> lock(mutex_);
  answered_.wait(lock, [&] { return answers_ >= asked || abandoned_; });
}

void RepairRun::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace hl
