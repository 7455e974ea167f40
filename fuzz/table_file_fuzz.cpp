// A table file of any bytes: opening, reading the dictionary and scanning every record must end
// with an answer or an hlff2::Error, never a crash or a hang.
//
// HOURLOOM_FUZZ_SEEDS=FOLDER writes sample tables whose slots carry a trailer into FOLDER and exits.
#include "ff2/error.h"
#include "ff2/table.h"
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hlfuzz::WriteSeedsWhenAsked(hlfuzz::WriteWideSlotSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/hl-fuzz-table-" + std::to_string(getpid()) + ".ff2";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  try {
    hlff2::Table table;
    table.Open(path, hlff2::OpenMode::kReadOnly);
    table.RecordCount();
    table.Scan([](hlff2::RefNum, const hlff2::Record&) { return true; });
    table.ReadWindow(0, 50);
  } catch (const hlff2::Error&) {
  }
  return 0;
}
