// A settings file of any bytes: reading it keeps MaxBackups at 10 or more and never fails.
#include "core/shared_state.h"

#include <QDir>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = [] {
    setenv("HOURLOOM_APPDATA", QString("/tmp/hl-fuzz-settings-%1").arg(getpid()).toLocal8Bit().constData(), 1);
    hl::InitSharedState(hl::ProgramForm::Service, {});
    return true;
  }();
  (void)initialised;
  FILE* file = std::fopen(hl::SettingsFile.toLocal8Bit().constData(), "wb");
  if (!file) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  hl::LoadSettings();
  if (hl::MaxBackups < 10) __builtin_trap();
  return 0;
}
