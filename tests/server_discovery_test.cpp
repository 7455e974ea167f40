// Discovery of a server on "another machine": a second ffsrvice in a network namespace of its
// own, joined to ours by a veth pair. Needs the rights to make namespaces; skipped without them.

#include "client/components.h"
#include "tests/server_process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace {

bool Run(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A namespace with one end of a veth pair at 10.213.N.2/24; our end is 10.213.N.1/24.
class OtherMachine {
 public:
  OtherMachine() {
    int n = 20 + getpid() % 200;
    ns_ = "hlsrv" + std::to_string(getpid());
    ours_ = "hlh" + std::to_string(getpid());
    theirs_ = "hln" + std::to_string(getpid());
    net_ = "10.213." + std::to_string(n);
    if (!Run("ip netns add " + ns_)) return;
    nsMade_ = true;
    ok_ = Run("ip link add " + ours_ + " type veth peer name " + theirs_) &&
          Run("ip link set " + theirs_ + " netns " + ns_) &&
          Run("ip addr add " + net_ + ".1/24 broadcast " + net_ + ".255 dev " + ours_) &&
          Run("ip link set " + ours_ + " up") &&
          Run(Exec() + "ip addr add " + net_ + ".2/24 broadcast " + net_ + ".255 dev " + theirs_) &&
          Run(Exec() + "ip link set " + theirs_ + " up") && Run(Exec() + "ip link set lo up");
  }
  ~OtherMachine() {
    Run("ip link del " + ours_);
    if (nsMade_) Run("ip netns del " + ns_);
  }
  bool Ok() const { return ok_; }
  std::string Exec() const { return "ip netns exec " + ns_ + " "; }
  const std::string& Namespace() const { return ns_; }
  const std::string& OurInterface() const { return ours_; }
  std::string TheirAddress() const { return net_ + ".2"; }
  std::string OurAddress() const { return net_ + ".1"; }

 private:
  std::string ns_, ours_, theirs_, net_;
  bool nsMade_ = false;
  bool ok_ = false;
};

TEST(ServerDiscovery, FindsAServerOnAnotherMachineBesideOurOwn) {
  OtherMachine other;
  if (!other.Ok()) GTEST_SKIP() << "network namespaces are not available here";

  int port = hltest::FreePort();
  hltest::TempDir localState, remoteState;
  hltest::ServerProcess local(port, localState.path());
  hltest::ServerProcess remote(port, remoteState.path(), {}, {"ip", "netns", "exec", other.Namespace()});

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
  // Our own server answers the broadcast on our end of the pair too, with that address, which
  // is one of this machine's addresses.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{"HourloomServer@" + other.OurAddress(), remoteName, "HourloomServer@127.0.0.1"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  // Loopback only: the other machine is not asked.
  hltest::ScopedEnv loopbackOnly("HOURLOOM_DISCOVERY_INTERFACES", "");
  EXPECT_EQ(hlclient::DiscoverServers(port, 1500), (std::vector<std::string>{"HourloomServer@127.0.0.1"}));
}

}  // namespace
