// An archive of any bytes: extraction answers 0 or -1, writes nothing outside its folder, changes
// nothing in it when it fails, and leaves no staging folder behind.
#include "backup/archive.h"
#include "core/shared_state.h"

#include <QCoreApplication>
#include <QDir>

#include <unistd.h>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const QString root = QString("/tmp/hl-fuzz-zip-%1/").arg(getpid());
  static const QString archive = root + "archive.zip";
  static const QString target = root + "target/";
  QDir(target).removeRecursively();
  QDir().mkpath(target);
  FILE* file = std::fopen(archive.toLocal8Bit().constData(), "wb");
  if (!file) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  const int result = hl::ExtractArchive(archive, target);
  if (result != 0 && result != -1) __builtin_trap();
  // Nothing may have reached the folder above the target but the archive itself.
  if (QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size() != 2) __builtin_trap();
  const QStringList extracted = QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  if (result == -1 && !extracted.isEmpty()) __builtin_trap();
  for (const QString& name : extracted)
    if (name.startsWith(".hlrestore-")) __builtin_trap();
  return 0;
}
