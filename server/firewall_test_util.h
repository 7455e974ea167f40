#pragma once
// A host firewall of the test's own: a network namespace made for the test, with nftables in it.
// The test loads a ruleset there, enters the namespace with its own thread to run the check, and
// reads the ruleset back; the machine's own ruleset is never touched. Needs the rights to make
// namespaces and nftables in the kernel; SkipReason() says what is missing, and tests skip.

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace hltest {

inline bool RunShell(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string ReadCommand(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

class FirewallNamespace {
 public:
  FirewallNamespace() {
    static std::atomic<int> serial{0};
    name_ = "hlfw" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    if (!RunShell("ip netns add " + name_)) {
      skip_ = "network namespaces cannot be made here (needs root and iproute2)";
      return;
    }
    made_ = true;
    RunShell(Exec() + "ip link set lo up");
    if (!RunShell("command -v nft") || !Load("table inet hlprobe {}\n") || !RunShell(Exec() + "nft delete table inet hlprobe"))
      skip_ = "nftables is not available here (no nft program, or no nf_tables in the kernel)";
  }
  ~FirewallNamespace() {
    if (made_) RunShell("ip netns del " + name_);
  }
  FirewallNamespace(const FirewallNamespace&) = delete;
  FirewallNamespace& operator=(const FirewallNamespace&) = delete;

  const std::string& SkipReason() const { return skip_; }
  const std::string& Name() const { return name_; }
  std::string Exec() const { return "ip netns exec " + name_ + " "; }

  // Loads a ruleset in nft's own syntax into the namespace.
  bool Load(const std::string& ruleset) const {
    FILE* pipe = ::popen((Exec() + "nft -f - >/dev/null 2>&1").c_str(), "w");
    if (!pipe) return false;
    bool written = std::fwrite(ruleset.data(), 1, ruleset.size(), pipe) == ruleset.size();
    int status = ::pclose(pipe);
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The namespace's ruleset as nft lists it: the entries of its "nftables" array.
  QJsonArray Ruleset() const {
    const std::string json = ReadCommand(Exec() + "nft -j list ruleset");
    return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object().value("nftables").toArray();
  }

  // The calling thread works in the namespace while this lives.
  class Inside {
   public:
    explicit Inside(const FirewallNamespace& ns) {
      home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      int target = ::open(("/var/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
      if (home_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
        if (target >= 0) ::close(target);
        if (home_ >= 0) ::close(home_);
        throw std::runtime_error("cannot enter network namespace " + ns.Name());
      }
      ::close(target);
    }
    ~Inside() {
      // A thread left in the test's namespace would run every later test there.
      if (::setns(home_, CLONE_NEWNET) != 0) std::abort();
      ::close(home_);
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    int home_ = -1;
  };

 private:
  std::string name_;
  std::string skip_;
  bool made_ = false;
};

// The calling thread works without the right to change the network (CAP_NET_ADMIN) while this
// lives; it keeps the right in reserve and takes it back at the end.
class WithoutNetAdmin {
 public:
  WithoutNetAdmin() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget failed");
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
    if (::syscall(SYS_capset, &header_, lowered) != 0) throw std::runtime_error("capset failed");
  }
  ~WithoutNetAdmin() {
    if (::syscall(SYS_capset, &header_, saved_) != 0) std::abort();
  }
  WithoutNetAdmin(const WithoutNetAdmin&) = delete;
  WithoutNetAdmin& operator=(const WithoutNetAdmin&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
};

}  // namespace hltest
