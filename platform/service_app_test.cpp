#include "platform/service_app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hl::platform {
namespace {

ServiceSwitches Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "hlmonitor");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return ParseServiceSwitches(static_cast<int>(argv.size()), argv.data());
}

TEST(ServiceSwitchesTest, SlashOrDashInAnyCase) {
  struct Case {
    std::vector<std::string> args;
    bool install, uninstall, silent;
  } cases[] = {
      {{}, false, false, false},
      {{"/INSTALL"}, true, false, false},
      {{"-install", "/Silent"}, true, false, true},
      {{"-UnInstall", "-SILENT"}, false, true, true},
      {{"install"}, false, false, false},     // no switch without its sign
      {{"--install"}, false, false, false},   // nor with two
      {{"/installx", "/sil"}, false, false, false},
  };
  for (const Case& c : cases) {
    ServiceSwitches s = Parse(c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(s.install, c.install) << shown;
    EXPECT_EQ(s.uninstall, c.uninstall) << shown;
    EXPECT_EQ(s.silent, c.silent) << shown;
  }
}

}  // namespace
}  // namespace hl::platform
