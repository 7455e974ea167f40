#include "tableserver/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hlsrv {
namespace {

// A heartbeat is taken only as a whole number of milliseconds in its range; anything else is left
// out with a problem line, and the server keeps its own.
TEST(ServerSettings, AHeartbeatIsTakenOnlyInItsRange) {
  const struct {
    const char* value;
    std::optional<int> taken;
  } cases[] = {
      {"100", 100}, {"60000", 60000}, {" 250 ", 250}, {"99", std::nullopt}, {"60001", std::nullopt},
      {"", std::nullopt}, {"1s", std::nullopt}, {"-500", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    const ServerSettings s = ParseServerSettings(std::string("[server]\nheartbeatms=") + c.value + "\n");
    EXPECT_EQ(s.heartbeatMs, c.taken) << '"' << c.value << '"';
    EXPECT_EQ(s.problems.size(), c.taken ? 0u : 1u) << '"' << c.value << '"';
  }
  EXPECT_FALSE(ParseServerSettings("[Other]\nHeartbeatMs=200\n").heartbeatMs) << "only the [Server] section";
}

}  // namespace
}  // namespace hlsrv
