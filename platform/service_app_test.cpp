/*
 * Checks that INSTALL, UNINSTALL and SILENT are recognized only with exactly one leading "/" or
 * "-", in any case, and that every other argument is counted in `others`.
 */
#include "platform/service_app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hl::platform {
namespace {

// The program name is put in front because parsing skips argv[0]. The pointers refer to `args`,
// which outlives the call.
ServiceSwitches Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "hlmonitor");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return ParseServiceSwitches(static_cast<int>(argv.size()), argv.data());
}

// In each case the arguments are either all switches or all non-switches, so IsServiceSwitch can
// be checked against others == 0.
TEST(ServiceSwitchesTest, SlashOrDashInAnyCase) {
  struct Case {
    std::vector<std::string> args;
    bool install, uninstall, silent;
    size_t others;
  } cases[] = {
      {{}, false, false, false, 0},
      {{"/INSTALL"}, true, false, false, 0},
      {{"-install", "/Silent"}, true, false, true, 0},
      {{"-UnInstall", "-SILENT"}, false, true, true, 0},
      {{"install"}, false, false, false, 1},     // no switch without its sign
      {{"--install"}, false, false, false, 1},   // nor with two
      {{"/installx", "/sil"}, false, false, false, 2},
      {{"/", "-"}, false, false, false, 2},
  };
  for (const Case& c : cases) {
    ServiceSwitches s = Parse(c.args);
    // The first argument labels a failing case.
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(s.install, c.install) << shown;
    EXPECT_EQ(s.uninstall, c.uninstall) << shown;
    EXPECT_EQ(s.silent, c.silent) << shown;
    EXPECT_EQ(s.others.size(), c.others) << shown;
    for (const std::string& arg : c.args) EXPECT_EQ(IsServiceSwitch(arg), c.others == 0) << arg;
  }
}

}  // namespace
}  // namespace hl::platform
