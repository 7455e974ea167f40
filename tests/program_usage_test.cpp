// What the programs answer when asked how to run them.

#include "testing/test_env.h"

#include <QProcess>
#include <QRegularExpression>

#include <filesystem>

#include <gtest/gtest.h>

namespace {

TEST(ProgramUsage, ServerPrintsItsUsageWhenAskedAndRefusesUnknownOptions) {
  const QString program = QString::fromStdString(hltest::BinFolder() + "/ffsrvice");
  // Both help spellings must exit 0 with the usage on stdout, and stderr must not report them as
  // unknown options.
  for (const QString& asked : QStringList{"--help", "-h"}) {
    QProcess process;
    process.start(program, {asked});
    process.waitForFinished(-1);
    EXPECT_EQ(process.exitCode(), 0) << asked.toStdString();
    EXPECT_TRUE(process.readAllStandardOutput().startsWith("usage: ffsrvice ")) << asked.toStdString();
    EXPECT_FALSE(process.readAllStandardError().contains("unknown option")) << asked.toStdString();
  }
  // An unknown option must exit with code 2, and stderr must start with the complaint naming it,
  // followed by the usage.
  QProcess process;
  process.start(program, {"--no-such-option"});
  process.waitForFinished(-1);
  EXPECT_EQ(process.exitCode(), 2);
  EXPECT_TRUE(process.readAllStandardError().startsWith("ffsrvice: unknown option --no-such-option\nusage: "));
}

// An option's value that reads like the question is the value: here a data root, refused as such.
TEST(ProgramUsage, ServerTakesAnOptionsValueAsItsValue) {
  const QString program = QString::fromStdString(hltest::BinFolder() + "/ffsrvice");
  // Each help spelling is given as the value of --data-root. The expected exit code 2 and the "not
  // an absolute path" message show it is taken as the data root, not as a request for usage.
  for (const QString& value : QStringList{"--help", "-h"}) {
    QProcess process;
    process.start(program, {"--data-root", value});
    process.waitForFinished(-1);
    EXPECT_EQ(process.exitCode(), 2) << value.toStdString();
    EXPECT_TRUE(process.readAllStandardError().startsWith(
        ("ffsrvice: the data root " + value + " is not an absolute path\n").toUtf8()))
        << value.toStdString();
  }
}

// The service switches, spelled as the usage spells them, register the service and remove it.
TEST(ProgramUsage, ServerTakesItsServiceSwitchesAsTheUsageShowsThem) {
  const QString program = QString::fromStdString(hltest::BinFolder() + "/ffsrvice");
  hltest::ScopedAppData appData;
  hltest::ScopedEnv scm("HOURLOOM_SCM", "local");
  QProcess help;
  // The usage text is read first, so the switches below are spelled as the program itself shows
  // them.
  help.start(program, {"--help"});
  help.waitForFinished(-1);
  const QString usage = QString::fromUtf8(help.readAllStandardOutput());
  // The local service manager's registration file under the scoped app data; whether it exists is
  // how each switch is judged.
  const std::string registration = appData.root() + "/Hourloom/services/ff2service.service";
  // INSTALL must come first so that UNINSTALL has a registration to remove.
  for (const auto& [name, registered] : {std::pair{"INSTALL", true}, std::pair{"UNINSTALL", false}}) {
    // The word boundary before the name keeps INSTALL from matching inside UNINSTALL. The leading
    // \S* keeps any prefix of the token, so a shown "/INSTALL" is captured whole.
    const QRegularExpressionMatch shown = QRegularExpression(QString(R"((?:^|\s)(\S*\b%1)\b)").arg(name)).match(usage);
    ASSERT_TRUE(shown.hasMatch()) << name << " in " << usage.toStdString();
    QProcess process;
    process.start(program, {shown.captured(1)});
    process.waitForFinished(-1);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_EQ(std::filesystem::exists(registration), registered) << name;
  }
}

}  // namespace
