// What the programs answer when asked how to run them.

#include "testing/test_env.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace {

TEST(ProgramUsage, ServerPrintsItsUsageWhenAskedAndRefusesUnknownOptions) {
  const QString program = QString::fromStdString(hltest::BinFolder() + "/ffsrvice");
  for (const QString& asked : QStringList{"--help", "-h"}) {
    QProcess process;
    process.start(program, {asked});
    process.waitForFinished(-1);
    EXPECT_EQ(process.exitCode(), 0) << asked.toStdString();
    EXPECT_TRUE(process.readAllStandardOutput().startsWith("usage: ffsrvice ")) << asked.toStdString();
    EXPECT_FALSE(process.readAllStandardError().contains("unknown option")) << asked.toStdString();
  }
  QProcess process;
  process.start(program, {"--no-such-option"});
  process.waitForFinished(-1);
  EXPECT_EQ(process.exitCode(), 2);
  EXPECT_TRUE(process.readAllStandardError().startsWith("ffsrvice: unknown option --no-such-option\nusage: "));
}

}  // namespace
