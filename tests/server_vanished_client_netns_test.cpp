// A client on "another machine" (a network namespace joined to ours by a veth pair) that goes
// away without a word: switched off, or its network gone. Needs the rights to make namespaces;
// skipped without them.

#include "tests/other_machine.h"
#include "tests/server_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Whether the TCP connections that process `pid` sees in its network namespace include one with
// `peer`, in any state.
bool HasConnectionWith(pid_t pid, const std::string& peer) {
  in_addr address{};
  inet_pton(AF_INET, peer.c_str(), &address);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", address.s_addr);  // as /proc lists it: in memory order
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the column heads
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote;
    fields >> slot >> local >> remote;
    if (remote.compare(0, 8, hex) == 0) return true;
  }
  return false;
}

// The server is not told that the client has gone, so it must find out for itself: otherwise the
// connection, its thread and whatever it opened (a cursor keeps its table from being packed) stay
// for as long as the server runs, and each such client takes one of its connections for good.
TEST(ServerVanishedClient, ItsConnectionIsLetGo) {
  hltest::OtherMachine other;
  if (!other.Ok()) GTEST_SKIP() << "network namespaces are not available here";
  const int port = hltest::FreePort();
  hltest::TempDir state;
  hltest::ScopedEnv stateEnv("HOURLOOM_SERVER_STATE", state.path());
  // The server on the other machine; we are its client.
  hltest::ServerProcess server(port, state.path(), {"--listen", "0.0.0.0"}, {"ip", "netns", "exec", other.Namespace()});
  ASSERT_TRUE(hltest::WaitUntil([&] { return hltest::PortAccepts(port, other.TheirAddress()); }));

  {
    hltest::RawConnection client(port, other.TheirAddress());
    ASSERT_TRUE(client.HelloWithOurKey());
    // Nothing of ours reaches the other machine any more; then the client goes, and its last words
    // do not get through either. (The server's probes still go out, as to a machine that is off.)
    ASSERT_TRUE(hltest::RunQuietly(other.Exec() + "nft add table ip vanish"));
    ASSERT_TRUE(hltest::RunQuietly(other.Exec() + "nft 'add chain ip vanish in { type filter hook input priority 0; }'"));
    ASSERT_TRUE(hltest::RunQuietly(other.Exec() + "nft add rule ip vanish in ip saddr " + other.OurAddress() + " drop"));
  }
  ASSERT_TRUE(HasConnectionWith(server.Pid(), other.OurAddress())) << "the server saw the client go";
  EXPECT_TRUE(hltest::WaitUntil([&] { return !HasConnectionWith(server.Pid(), other.OurAddress()); },
                                std::chrono::minutes(3), std::chrono::seconds(1)))
      << "the server still holds the connection of a client that went away without a word";
}

}  // namespace
