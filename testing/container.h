#pragma once
// A container that boots this machine's own installed system with systemd as PID 1, for tests of
// what runs under a real service manager:
//
//   systemd-nspawn -D / --volatile=yes --private-network --register=no --keep-unit -M <unique name>
//                  [--bind-ro=... --bind=... --overlay=...] -b
//
// The root is a throwaway tmpfs with the host's /usr read-only in it, so nothing the container
// does reaches the host except through the folders a test binds into it; the private network gives
// it a loopback of its own, so its servers meet no test on the host. systemd-nspawn starts in a
// cgroup of the container's own (named as the machine, below the test's cgroup, removed when the
// container has ended), so containers booted at the same time keep their units apart. Commands
// run inside through nsenter with a clean environment.
//
// Every wait is bounded here: the boot, each command (its process group is killed when it has not
// ended within its limit), and the power-off, which falls back to killing the container's PID 1
// (and with it everything inside) and then systemd-nspawn. The container is powered off when the
// object is destroyed, so also when a test fails. When the test process itself dies (interrupted,
// killed, crashed) or the thread that booted the container ends, systemd-nspawn gets SIGTERM from
// the kernel (parent-death signal) and halts the container on its own.
//
// Needs root, systemd-nspawn (package systemd-container), nsenter and an installed systemd. Where
// one of them is missing, CannotBootReason() says which; where the kernel or the machine refuses
// the boot, failure() says why, with the end of the console output.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace hltest {

// What one command inside printed, and how it ended.
struct ContainerRun {
  int exitCode = -1;  // -1 when it did not end by itself (killed, or past its limit)
  bool timedOut = false;
  std::string out;
  std::string err;
  bool ok() const { return exitCode == 0; }
  // "exit 3", the output and the errors, for assertion messages.
  std::string Describe() const;
};

// A host folder shown inside the container.
struct ContainerMount {
  enum Kind {
    ReadOnly,  // --bind-ro
    Writable,  // --bind: changes land in the host folder and outlive the container
    Overlay,   // --overlay with a throwaway upper layer: writable inside, the host folder unchanged
    Tmpfs,     // --tmpfs: an empty folder in memory at `inside` (host unused), e.g. to hold the
               // mount point of an overlay whose parent the volatile root lacks
  };
  std::string host;
  std::string inside;  // path inside the container; the host path when empty
  Kind kind = ReadOnly;
};

class BootedContainer {
 public:
  struct Options {
    std::vector<ContainerMount> mounts;
    std::chrono::seconds bootLimit{60};
  };

  // Why no container can boot on this machine, or "" when one may.
  static std::string CannotBootReason();

  // Boots and waits until systemd reports the system running ("degraded" counts: a unit of the
  // host's own that fails in a container is no concern of the tests). Never throws; see failure().
  explicit BootedContainer(Options options);
  ~BootedContainer();
  BootedContainer(const BootedContainer&) = delete;
  BootedContainer& operator=(const BootedContainer&) = delete;

  // "" once booted; otherwise why not. A container that did not boot is powered off already.
  const std::string& failure() const { return failure_; }
  bool booted() const { return failure_.empty(); }
  const std::string& machineName() const { return name_; }
  // The host's pid of the container's PID 1 (its systemd).
  pid_t leader() const { return leader_; }

  // Runs a program inside (argv[0] looked up on the container's PATH) as root, with only PATH,
  // HOME and LANG set plus `environment` ("NAME=value" each). Ended after `limit`.
  ContainerRun Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(120),
                   const std::vector<std::string>& environment = {}) const;
  // Runs `script` with sh -c.
  ContainerRun Shell(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(120)) const;
  // Runs `script` until it succeeds, every `interval`, for at most `limit`; returns the last run.
  ContainerRun ShellUntil(const std::string& script, std::chrono::milliseconds limit,
                          std::chrono::milliseconds interval = std::chrono::milliseconds(500)) const;

  // Ends the container and waits until it is gone (bounded, as above). Safe to call again.
  void PowerOff();
  // What the container wrote on its console so far.
  std::string ConsoleLog() const;

 private:
  void Boot(const Options& options);
  bool Reap(std::chrono::milliseconds limit);
  void RemoveCgroups();

  std::string name_;
  std::string folder_;  // holds the console log; removed on destruction
  std::vector<std::string> cgroups_;  // the container's own cgroup in each hierarchy; removed once it ended
  pid_t nspawn_ = -1;
  pid_t leader_ = -1;
  std::string failure_;
};

}  // namespace hltest
