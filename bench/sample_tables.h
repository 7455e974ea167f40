#pragma once
// Shared by the benchmarks that time whole tables: sample time-clock tables of the size asked for,
// their size, and the shell commands of the baselines.

#include "ff2/sample.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace hlbench {

// The size of the tables (*.ff2) in `folder`, in MB.
inline double FolderMegabytes(const QString& folder) {
  double bytes = 0;
  for (const QFileInfo& info : QDir(folder).entryInfoList({"*.ff2"}, QDir::Files)) bytes += info.size();
  return bytes / (1024.0 * 1024.0);
}

// Runs a shell command; says so on standard error when it fails.
inline bool Run(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", command.c_str());
  return false;
}

struct SampleSize {
  int punches = 0;        // the punches the sample was made with
  double megabytes = 0;   // the size of its tables
};

// Sample tables of about `megabytes` in `folder` (ending in "/"), of the first seed: two small
// samples made there first tell the size of a punch.
inline SampleSize MakeSampleOfSize(const QString& folder, int megabytes) {
  const std::string path = folder.toStdString();
  hlff2::MakeSample(path, {200, 0, 1, 4096});
  const double fixedMb = FolderMegabytes(folder);
  hlff2::MakeSample(path, {200, 20000, 1, 4096});
  const double perPunchMb = std::max((FolderMegabytes(folder) - fixedMb) / 20000.0, 1e-6);
  SampleSize size;
  size.punches = static_cast<int>(std::max(megabytes - fixedMb, 1.0) / perPunchMb);
  hlff2::MakeSample(path, {200, size.punches, 1, 4096});
  size.megabytes = FolderMegabytes(folder);
  return size;
}

}  // namespace hlbench
