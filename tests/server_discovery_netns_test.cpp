// Discovery of a server on "another machine": a second ffsrvice in a network namespace of its
// own, joined to ours by a veth pair. Needs the rights to make namespaces; skipped without them.
// A server answers on the addresses it accepts connections on, and only there.

#include "client/components.h"
#include "tests/other_machine.h"
#include "tests/server_process.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(ServerDiscovery, FindsAServerOnAnotherMachineBesideOurOwn) {
  hltest::OtherMachine other;
  if (!other.Ok()) GTEST_SKIP() << "network namespaces are not available here";

  int port = hltest::FreePort();
  hltest::TempDir localState, remoteState;
  hltest::ServerProcess local(port, localState.path());
  hltest::ServerProcess remote(port, remoteState.path(), {"--listen", "0.0.0.0"}, {"ip", "netns", "exec", other.Namespace()});

  // Broadcast on loopback and on our end of the pair only.
  hltest::ScopedEnv interfaces("HOURLOOM_DISCOVERY_INTERFACES", other.OurInterface());
  const std::string remoteName = "HourloomServer@" + other.TheirAddress();
  std::vector<std::string> names;
  for (int attempt = 0; attempt < 10; ++attempt) {  // the remote server may still be starting
    names = hlclient::DiscoverServers(port, 1500);
    if (std::find(names.begin(), names.end(), remoteName) != names.end()) break;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), remoteName), names.end()) << ::testing::PrintToString(names);
  EXPECT_NE(std::find(names.begin(), names.end(), "HourloomServer@127.0.0.1"), names.end())
      << ::testing::PrintToString(names);
  // Our own server listens on loopback only: it does not answer on our end of the pair, where
  // it would name an address that refuses the connection.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{remoteName, "HourloomServer@127.0.0.1"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  // Loopback only: the other machine is not asked.
  hltest::ScopedEnv loopbackOnly("HOURLOOM_DISCOVERY_INTERFACES", "");
  EXPECT_EQ(hlclient::DiscoverServers(port, 1500), (std::vector<std::string>{"HourloomServer@127.0.0.1"}));
}

}  // namespace
