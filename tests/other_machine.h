#pragma once
// "Another machine" for tests: a network namespace of its own joined to ours by a veth pair, its
// end at 10.213.N.2/24 and ours at 10.213.N.1/24. Needs the rights to make namespaces; Ok() is
// false without them, and tests skip.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace hltest {

inline bool RunQuietly(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class OtherMachine {
 public:
  OtherMachine() {
    int n = 20 + getpid() % 200;
    ns_ = "hlsrv" + std::to_string(getpid());
    ours_ = "hlh" + std::to_string(getpid());
    theirs_ = "hln" + std::to_string(getpid());
    net_ = "10.213." + std::to_string(n);
    if (!RunQuietly("ip netns add " + ns_)) return;
    nsMade_ = true;
    ok_ = RunQuietly("ip link add " + ours_ + " type veth peer name " + theirs_) &&
          RunQuietly("ip link set " + theirs_ + " netns " + ns_) &&
          RunQuietly("ip addr add " + net_ + ".1/24 broadcast " + net_ + ".255 dev " + ours_) &&
          RunQuietly("ip link set " + ours_ + " up") &&
          RunQuietly(Exec() + "ip addr add " + net_ + ".2/24 broadcast " + net_ + ".255 dev " + theirs_) &&
          RunQuietly(Exec() + "ip link set " + theirs_ + " up") && RunQuietly(Exec() + "ip link set lo up");
  }
  ~OtherMachine() {
    RunQuietly("ip link del " + ours_);
    if (nsMade_) RunQuietly("ip netns del " + ns_);
  }
  bool Ok() const { return ok_; }
  std::string Exec() const { return "ip netns exec " + ns_ + " "; }
  const std::string& Namespace() const { return ns_; }
  const std::string& OurInterface() const { return ours_; }
  const std::string& TheirInterface() const { return theirs_; }
  std::string TheirAddress() const { return net_ + ".2"; }
  std::string OurAddress() const { return net_ + ".1"; }

 private:
  std::string ns_, ours_, theirs_, net_;
  bool nsMade_ = false;
  bool ok_ = false;
};

}  // namespace hltest
