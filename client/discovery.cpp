// Finding the servers that answer on the network: one query datagram to every broadcast address
// we can reach, and every answer that arrives within the wait.

#include "client/components.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

namespace hlclient {

namespace {

// The interfaces named by HOURLOOM_DISCOVERY_INTERFACES, or nothing when it is not set.
bool InterfaceAllowed(const std::string& name) {
  const char* env = std::getenv("HOURLOOM_DISCOVERY_INTERFACES");
  // When the variable is unset, every interface is allowed. When it is set but empty, no name
  // matches, so only loopback is queried.
  if (!env) return true;
  std::stringstream list(env);
  std::string item;
  // Names must match exactly: items are not trimmed, so " eth1" never matches "eth1".
  while (std::getline(list, item, ','))
    if (item == name) return true;
  return false;
}

// The loopback broadcast address always comes first, and it alone is answered if getifaddrs fails.
// After it come the up, broadcast-capable, non-loopback IPv4 interfaces, each broadcast address
// kept once.
std::vector<in_addr> BroadcastAddresses() {
  std::vector<in_addr> out;
  in_addr loop{};
  ::inet_pton(AF_INET, "127.255.255.255", &loop);
  out.push_back(loop);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_BROADCAST) || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (!i->ifa_broadaddr || !InterfaceAllowed(i->ifa_name)) continue;
    in_addr b = reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr;
    bool seen = std::any_of(out.begin(), out.end(), [&](const in_addr& a) { return a.s_addr == b.s_addr; });
    if (!seen) out.push_back(b);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::optional<std::string> ParseDiscoveryAnswer(const char* data, size_t size) {
  const std::string_view prefix = hlproto::kDiscoveryReplyPrefix;
  const std::string_view answer(data, size);
  // The "<=" check rejects a datagram that is only the prefix, with no name after it.
  if (answer.size() <= prefix.size() || answer.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string name(answer.substr(prefix.size()));
  // A single byte outside 0x20 to 0x7e, such as a NUL or a high byte, rejects the whole answer.
  bool printable = std::all_of(name.begin(), name.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
  if (!printable || name.find('@') == std::string::npos) return std::nullopt;
  return name;
}

std::vector<std::string> DiscoverServers(int port, int waitMs) {
  std::vector<std::string> names;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A socket failure yields an empty list instead of throwing.
  if (fd < 0) return names;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  const std::string query = hlproto::kDiscoveryQuery;
  for (const in_addr& address : BroadcastAddresses()) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr = address;
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (true) {
    // The remaining time is recomputed on every pass, so the whole loop stays within waitMs. For
    // example, with waitMs 1500 and an answer after 400 ms, the next poll waits about 1100 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char data[512];
    ssize_t n = ::recv(fd, data, sizeof data, 0);
    if (n <= 0) continue;
    std::optional<std::string> name = ParseDiscoveryAnswer(data, static_cast<size_t>(n));
    // One server reached through several broadcast addresses answers more than once. It is listed
    // at its first arrival only.
    if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
  }
  ::close(fd);
  return names;
}

}  // namespace hlclient
