// A table file of any bytes: a verify and then a repair (with its pack) must end with a report or
// an hlff2::Error, never a crash or a hang.
//
// HOURLOOM_FUZZ_SEEDS=FOLDER writes sample tables whose slots carry a trailer into FOLDER and exits.
#include "fuzz/fuzz_support.h"
#include "repair/repair_report.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

class NoReport final : public hlrepair::ReportSink {
 public:
  void Line(const std::string&, bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hlfuzz::WriteSeedsWhenAsked(hlfuzz::WriteWideSlotSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/hl-fuzz-repair-" + std::to_string(getpid()) + ".ff2";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  NoReport sink;
  hlrepair::ProcessPath(path, hlrepair::RunMode::Verify, sink);
  hlrepair::ProcessPath(path, hlrepair::RunMode::Repair, sink);
  std::remove((path + ".rebuild").c_str());
  return 0;
}
