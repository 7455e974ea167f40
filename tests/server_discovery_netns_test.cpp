// Discovery of a server on "another machine": a second ffsrvice in a network namespace of its
// own, joined to ours by a veth pair. Needs the rights to make namespaces; skipped without them.
// A server answers on the addresses it accepts connections on, and only there.

#include "client/components.h"
#include "tests/other_machine.h"
#include "tests/server_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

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
  // The remote server may still be starting.
  std::vector<std::string> names = hltest::DiscoverUntilFound(port, {remoteName, "HourloomServer@127.0.0.1"});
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
  EXPECT_EQ(hltest::DiscoverUntilFound(port, {"HourloomServer@127.0.0.1"}),
            (std::vector<std::string>{"HourloomServer@127.0.0.1"}));
}

// A server that listens on an address that is not its interface's first (here a second loopback
// address) is found there, under that address.
TEST(ServerDiscovery, AServerListeningOnOneAddressIsFoundUnderThatAddress) {
  const int port = hltest::FreePort();
  hltest::TempDir state;
  hltest::ServerProcess server(port, state.path(), {"--listen", "127.0.0.2"}, {}, "127.0.0.2");
  hltest::ScopedEnv loopbackOnly("HOURLOOM_DISCOVERY_INTERFACES", "");
  EXPECT_EQ(hltest::DiscoverUntilFound(port, {"HourloomServer@127.0.0.2"}),
            (std::vector<std::string>{"HourloomServer@127.0.0.2"}));
}

// A server on the other machine that listens on one address of its end of the pair answers our
// query there when we can reach that address: a second address of the pair's network is found
// under that address, an address of another network on the same interface is not named to us.
TEST(ServerDiscovery, AServerOnAnotherMachineIsFoundOnlyUnderAnAddressWeReach) {
  hltest::OtherMachine other;
  if (!other.Ok()) GTEST_SKIP() << "network namespaces are not available here";
  const std::string theirNet = other.TheirAddress().substr(0, other.TheirAddress().rfind('.'));
  const std::string second = theirNet + ".3", elsewhere = "198.51.100.2";
  ASSERT_TRUE(hltest::RunQuietly(other.Exec() + "ip addr add " + second + "/24 dev " + other.TheirInterface()));
  ASSERT_TRUE(hltest::RunQuietly(other.Exec() + "ip addr add " + elsewhere + "/24 dev " + other.TheirInterface()));
  hltest::ScopedEnv interfaces("HOURLOOM_DISCOVERY_INTERFACES", other.OurInterface());
  for (const auto& [address, found] : {std::pair{second, true}, std::pair{elsewhere, false}}) {
    const int port = hltest::FreePort();
    hltest::TempDir state;
    hltest::ServerProcess remote(port, state.path(), {"--listen", address}, {"ip", "netns", "exec", other.Namespace()});
    // Queries are answered once the server accepts connections.
    const std::string accepts =
        other.Exec() + "bash -c 'echo > /dev/tcp/" + address + "/" + std::to_string(port) + "'";
    hltest::WaitUntil([&] { return hltest::RunQuietly(accepts); });
    ASSERT_TRUE(hltest::RunQuietly(accepts)) << address;
    const std::vector<std::string> expected =
        found ? std::vector<std::string>{"HourloomServer@" + address} : std::vector<std::string>{};
    EXPECT_EQ(hltest::DiscoverUntilFound(port, expected), expected) << address;
  }
}

}  // namespace
