#pragma once
// The kernel firewall (nftables) through libnftables and its JSON interface.
//
// The library is loaded when a session opens, not when the program starts, so a host without it
// still runs every program; the session then fails with a FirewallError saying so. Commands and
// answers are nftables JSON documents; what they mean is left to the caller (the firewall check
// of the monitor).

#include <stdexcept>
#include <string>

namespace hl::platform {

// A failure of the firewall interface: the library missing, no rights, no nftables in the kernel,
// a command the kernel refused. The message is the library's own text where it gave one.
class FirewallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The shared library the sessions load, by its run-time name.
inline constexpr const char* kNftablesLibrary = "libnftables.so.1";

// One libnftables context in the network namespace of the calling thread. Not thread-safe: one
// thread uses a session.
class NftablesSession {
 public:
  // Loads the library and makes a context whose output is JSON with numeric protocols.
  // Throws FirewallError when the library or one of its functions is missing.
  explicit NftablesSession(const std::string& library = kNftablesLibrary);
  ~NftablesSession();
  NftablesSession(const NftablesSession&) = delete;
  NftablesSession& operator=(const NftablesSession&) = delete;

  // Runs a JSON document of commands ({"nftables": [...]}); the commands of one document form
  // one transaction, applied whole or not at all. Returns what the commands print (JSON; empty
  // for commands that print nothing). Throws FirewallError with the library's error text.
  std::string Run(const std::string& json);

 private:
  struct Api;
  Api* api_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace hl::platform
