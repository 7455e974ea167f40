#pragma once
// Sample time-clock data: a set of tables like a time-clock installation keeps, deterministic for a
// given seed, for the demo, the tests, the benchmarks and the corruption fixtures.
//
//   "Employees.ff2"  employees: unique index "EmployeeKey" on EmployeeID, a photo BLOB and notes
//   "Times.ff2"      punches: in/out times per employee, index "ByEmployee" (duplicates allowed)
//   "log.ff2"        the time clock's own log lines
//
// Existing files of these names are replaced.

#include <cstdint>
#include <string>
#include <vector>

namespace hlff2 {

struct SampleOptions {
  int employees = 25;
  int punches = 2000;
  uint64_t seed = 1;
  uint32_t blockSize = 4096;
};

// Writes the tables into folder (which must exist) and answers the paths written.
std::vector<std::string> MakeSample(const std::string& folder, const SampleOptions& options = {});

}  // namespace hlff2
