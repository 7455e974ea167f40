#include "platform/service_unit.h"

#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <regex>
#include <string>

namespace hl::platform {
namespace {

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// systemd's own rating of the sandbox of the units the installation ships: each must be "OK", an
// exposure level of at most 3.0 (0 is fully shut in, 10 is no sandbox at all). The figures are
// printed.
TEST(ServiceUnitTest, TheShippedUnitsRateOkWithSystemd) {
  if (!OnPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  hltest::TempDir folder;
  for (const UnitFile& unit : ShippedUnits("/opt/hourloom/bin")) {
    const std::string path = folder / unit.name;
    hltest::WriteFile(path, unit.text);
    const std::string out = Output("systemd-analyze security --offline=true --no-pager '" + path + "'");
    std::smatch level;
    ASSERT_TRUE(std::regex_search(out, level, std::regex("Overall exposure level for [^:]+: ([0-9.]+) ([A-Z]+)")))
        << out;
    std::cout << unit.name << ": exposure level " << level[1] << " " << level[2] << std::endl;
    RecordProperty(unit.name, level[1].str() + " " + level[2].str());
    EXPECT_LE(std::stod(level[1]), 3.0) << out;
    EXPECT_EQ(level[2], "OK") << out;
  }
}

// The rule lets the service account start and stop the server's unit, and nothing else; polkit
// reads it as JavaScript, so its syntax is checked where a JavaScript engine is at hand.
TEST(ServiceUnitTest, TheServerControlRuleNamesTheAccountAndTheServerUnitOnly) {
  const std::string rule = ServerControlRuleText("hourloom");
  EXPECT_NE(rule.find("subject.user == \"hourloom\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("action.lookup(\"unit\") == \"FF2Service.service\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("org.freedesktop.systemd1.manage-units"), std::string::npos) << rule;
  for (const char* engine : {"node", "nodejs"}) {
    if (!OnPath(engine)) continue;
    hltest::TempDir folder;
    hltest::WriteFile(folder / "rule.js", rule);
    EXPECT_EQ(Output(std::string(engine) + " --check '" + (folder / "rule.js") + "'"), "") << rule;
    break;
  }
}

}  // namespace
}  // namespace hl::platform
