/*
 * Writes three sample tables (employees, their clock punches and a log) into a folder from one
 * seeded generator, so the same options give byte-identical files. Each table takes the same
 * steps: a dictionary built and finished here, Table::Create over any file of that name, one batch
 * of inserts, EndBatch, then Close. Every value comes from one draw sequence shared by all three
 * tables, so adding, removing or reordering any draw changes every value after it, and the files
 * the tests and fixtures compare with it.
 */
#include "ff2/sample.h"

#include "ff2/error.h"
#include "ff2/table.h"

#include <array>

namespace hlff2 {

namespace {

// A small generator of our own, so that the data is the same on every platform for a seed.
class Random {
 public:
  // The seed is scrambled with wrapping 64-bit arithmetic, so neighbouring seeds start far apart;
  // nothing here rests on the platform's own generators.
  explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
  uint64_t Next() {
    // Each call moves the state a fixed step and mixes it with shifts and multiplies; the output
    // depends on the state alone.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // In [lo, hi].
  int64_t Between(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1)); }
  // Between(1, 100) gives one of 100 values, so Chance(92) is true for 92 of them.
  bool Chance(int percent) { return Between(1, 100) <= percent; }
  template <typename T, size_t N>
  const T& Pick(const std::array<T, N>& a) { return a[Next() % N]; }

 private:
  uint64_t state_;
};

// Each Pick spends one draw whatever the list, but the lists' lengths and order decide which entry
// a draw gives, so editing them changes the sample files.
constexpr std::array<const char*, 24> kFirstNames = {
    "Anna", "Ben", "Carla", "David", "Elena", "Frank", "Grace", "Hugo", "Ines", "Jonas", "Karin", "Leo",
    "Maria", "Nils", "Olga", "Paul", "Quinn", "Rosa", "Sven", "Tara", "Umar", "Vera", "Walter", "Yusuf"};
constexpr std::array<const char*, 24> kLastNames = {
    "Adler", "Brandt", "Costa", "Dietz", "Engel", "Fischer", "Garcia", "Hansen", "Ivanova", "Jensen", "Klein", "Lang",
    "Moreno", "Novak", "Ortiz", "Peters", "Quist", "Richter", "Schulz", "Torres", "Ulrich", "Vogel", "Weber", "Young"};
constexpr std::array<const char*, 6> kDepartments = {"Assembly", "Packing", "Shipping", "Office", "Maintenance",
                                                     "Quality"};
constexpr std::array<const char*, 5> kJobs = {"Line 1", "Line 2", "Warehouse", "Front desk", "Training"};
constexpr std::array<const char*, 6> kNotes = {
    "Works nights in the busy season.", "Forklift licence renewed.", "Prefers early shifts.",
    "First aid trained.", "Key holder for the side entrance.", "Part-time since last spring."};
constexpr std::array<const char*, 6> kLogSources = {"Clock 1", "Clock 2", "Server", "Payroll", "Backup", "Admin"};

// EmployeeKey refuses duplicate IDs (its last argument false) while ByName lets namesakes share a
// key; Finish lays out offsets and key lengths before Create takes the dictionary.
Dictionary EmployeesDict(uint32_t blockSize) {
  Dictionary d(blockSize);
  d.AddField("EmployeeID", FieldType::Int32, 0, true)
      .AddField("FirstName", FieldType::Text, 30)
      .AddField("LastName", FieldType::Text, 30, true)
      .AddField("Department", FieldType::Text, 30)
      .AddField("BadgeNumber", FieldType::Text, 12)
      .AddField("HourlyRate", FieldType::Double)
      .AddField("HireDate", FieldType::DateTime)
      .AddField("Active", FieldType::Boolean)
      .AddField("Photo", FieldType::BlobGraphic)
      .AddField("Notes", FieldType::BlobMemo);
  d.AddIndex("EmployeeKey", {"EmployeeID"}, false);
  d.AddIndex("ByName", {"LastName", "FirstName"}, true);
  d.Finish();
  return d;
}

Dictionary TimesDict(uint32_t blockSize) {
  Dictionary d(blockSize);
  // PunchID is an automatic increment field and is never set below: each insert fills it with the
  // value after the header's last one, so PunchKey, which refuses duplicates, never sees two
  // alike.
  d.AddField("PunchID", FieldType::AutoInc)
      .AddField("EmployeeID", FieldType::Int32, 0, true)
      .AddField("PunchIn", FieldType::DateTime, 0, true)
      .AddField("PunchOut", FieldType::DateTime)
      .AddField("Hours", FieldType::Double)
      .AddField("Job", FieldType::Text, 20)
      .AddField("Edited", FieldType::Boolean)
      .AddField("Note", FieldType::Text, 60);
  d.AddIndex("PunchKey", {"PunchID"}, false);
  d.AddIndex("ByEmployee", {"EmployeeID", "PunchIn"}, true);
  d.Finish();
  return d;
}

Dictionary LogDict(uint32_t blockSize) {
  Dictionary d(blockSize);
  // LogID is filled on insert like PunchID but has no index; ByStamp allows duplicates, though the
  // stamps written below always rise.
  d.AddField("LogID", FieldType::AutoInc)
      .AddField("Stamp", FieldType::DateTime, 0, true)
      .AddField("Level", FieldType::Int16)
      .AddField("Source", FieldType::Text, 20)
      .AddField("Message", FieldType::Text, 100);
  d.AddIndex("ByStamp", {"Stamp"}, true);
  d.Finish();
  return d;
}

Bytes FakePhoto(Random& rnd) {
  // Starts with the eight-byte PNG signature and is filled with the low byte of each draw up to
  // 2000 to 40000 bytes in all.
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  size_t n = static_cast<size_t>(rnd.Between(2000, 40000));
  b.reserve(n);
  while (b.size() < n) b.push_back(static_cast<uint8_t>(rnd.Next()));
  return b;
}

}  // namespace

std::vector<std::string> MakeSample(const std::string& folderIn, const SampleOptions& o) {
  // With no employees the punch loop below would never make a punch and would not end for a
  // positive count.
  if (o.employees < 1) throw Error("A sample needs at least one employee.");
  if (o.punches < 0) throw Error("The number of punches cannot be negative.");
  std::string folder = folderIn;
  // One trailing slash is dropped so the paths below get a single separator; an empty folder means
  // the current one.
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  if (folder.empty()) folder = ".";
  Random rnd(o.seed);
  CreateOptions create;
  // Existing files are replaced; Create still refuses a table that another holder has locked.
  create.overwrite = true;
  std::vector<std::string> written;
  // A fixed start keeps the data apart from the clock; the constants are milliseconds, the unit of
  // msSinceEpoch.
  const DateTime start = MakeDateTime(2026, 1, 5);
  constexpr int64_t kMinute = 60000, kHour = 60 * kMinute, kDay = 24 * kHour;

  // Employees.
  {
    std::string path = folder + "/Employees.ff2";
    Table t;
    t.Create(path, EmployeesDict(o.blockSize), create);
    // The inserts share one transaction and their index keys are held back; EndBatch flushes the
    // keys and commits.
    t.BeginBatch();
    for (int i = 0; i < o.employees; ++i) {
      Record r = t.NewRecord();
      // IDs run 1001, 1002, ... without gaps, so EmployeeKey never refuses one and the punches can
      // name employee e as 1001 + e.
      r.Set("EmployeeID", int64_t{1001 + i});
      r.Set("FirstName", std::string(rnd.Pick(kFirstNames)));
      r.Set("LastName", std::string(rnd.Pick(kLastNames)));
      r.Set("Department", std::string(rnd.Pick(kDepartments)));
      r.Set("BadgeNumber", "B" + std::to_string(50000 + rnd.Between(0, 49999)));
      // Whole cents: Between(1200, 3800) / 100 gives 12.00 to 38.00.
      r.Set("HourlyRate", static_cast<double>(rnd.Between(1200, 3800)) / 100.0);
      r.Set("HireDate", DateTime{start.msSinceEpoch - rnd.Between(30, 3650) * kDay});
      r.Set("Active", int64_t{rnd.Chance(92) ? 1 : 0});
      if (rnd.Chance(70)) r.Set("Photo", FakePhoto(rnd));
      // About half get a note; of the rest, one in five gets an empty text, written as an empty
      // BLOB rather than left null, and the others keep Notes null.
      if (rnd.Chance(50)) r.Set("Notes", std::string(rnd.Pick(kNotes)));
      else if (rnd.Chance(20)) r.Set("Notes", std::string());
      t.Insert(r);
    }
    t.EndBatch();
    t.Close();
    written.push_back(path);
  }

  // Punches: day by day, each employee clocks in in the morning and out some hours later.
  int logLines = 0;
  {
    std::string path = folder + "/Times.ff2";
    Table t;
    t.Create(path, TimesDict(o.blockSize), create);
    t.BeginBatch();
    int made = 0;
    // Days run on until exactly o.punches records exist; with zero punches the body never runs and
    // the table stays empty.
    for (int day = 0; made < o.punches; ++day) {
      int64_t dayStart = start.msSinceEpoch + day * kDay;
      for (int e = 0; e < o.employees && made < o.punches; ++e) {
        if (rnd.Chance(12)) continue;  // day off
        Record r = t.NewRecord();
        // Clock-in falls between 06:00 and 09:00 of the day in whole minutes, and a shift lasts 4
        // to 10 hours.
        int64_t in = dayStart + 6 * kHour + rnd.Between(0, 180) * kMinute;
        int64_t worked = rnd.Between(240, 600) * kMinute;
        r.Set("EmployeeID", int64_t{1001 + e});
        r.Set("PunchIn", DateTime{in});
        // Only the last o.employees punches may stay open: with 500 punches and 30 employees,
        // punches 0 to 469 always get a PunchOut, those from 470 on about four in five times.
        if (made + o.employees < o.punches || rnd.Chance(80)) {
          r.Set("PunchOut", DateTime{in + worked});
          // worked is whole minutes, so 270 minutes gives 4.5 hours exactly.
          r.Set("Hours", static_cast<double>(worked / kMinute) / 60.0);
        }
        r.Set("Job", std::string(rnd.Pick(kJobs)));
        bool edited = rnd.Chance(5);
        r.Set("Edited", int64_t{edited ? 1 : 0});
        if (edited) r.Set("Note", std::string("Corrected by supervisor"));
        t.Insert(r);
        ++made;
      }
    }
    // made equals o.punches here, so 2000 punches give 510 log lines and zero punches still give
    // 10.
    logLines = made / 4 + 10;
    t.EndBatch();
    t.Close();
    written.push_back(path);
  }

  // The time clock's own log.
  {
    std::string path = folder + "/log.ff2";
    Table t;
    t.Create(path, LogDict(o.blockSize), create);
    t.BeginBatch();
    // Stamps rise 1 to 240 minutes per line from the start, so no two are alike.
    int64_t stamp = start.msSinceEpoch;
    for (int i = 0; i < logLines; ++i) {
      stamp += rnd.Between(1, 240) * kMinute;
      Record r = t.NewRecord();
      // Levels come out about 85 in 100 at 0, 10.5 at 1 and 4.5 at 2; the second chance is drawn
      // only when the first fails.
      int level = rnd.Chance(85) ? 0 : rnd.Chance(70) ? 1 : 2;
      const char* source = rnd.Pick(kLogSources);
      std::string message;
      switch (level) {
        // Only level 0 draws a badge number, from the same range as the employee badges but tied
        // to no employee.
        case 0: message = "Punch accepted from badge B" + std::to_string(50000 + rnd.Between(0, 49999)); break;
        case 1: message = "Badge read twice within one minute; second read ignored"; break;
        default: message = "Connection to the server lost; punches kept on the clock"; break;
      }
      r.Set("Stamp", DateTime{stamp});
      r.Set("Level", int64_t{level});
      r.Set("Source", std::string(source));
      r.Set("Message", message);
      t.Insert(r);
    }
    t.EndBatch();
    t.Close();
    written.push_back(path);
  }
  // Paths in the order written: Employees, Times, log.
  return written;
}

}  // namespace hlff2
